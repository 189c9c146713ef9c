// Dances: the stored list, an editor for per-model and per-side pose
// sequences (saved against the revision it was loaded with), playing a dance
// on several hands in parallel or model by model, and the engine's live status.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { Dance, DanceStatus, DanceStep, Descriptor } from '../../api/types';
import { ApiError, errorText } from '../../api/client';
import { api, danceStatus, devices, estop, models, notify, refreshDanceStatus } from '../../state';
import { Button, Card, Empty, ErrorBox, LatchedNote, ModelBadge, confirmDialog, sideText, useAction } from '../../ui/components';
import { PoseEditor } from '../gestures/PoseEditor';
import { useNow, usePoll } from '../control/hooks';
import { StepTable } from '../gestures/StepTable';
import { AddModelPicker, IssueList, StepAddBar, useDraftGuard } from '../gestures/EditorParts';
import { parseMs } from '../gestures/gestureLogic';
import { completePose, defaultPose, moveItem, type PoseValues } from '../gestures/pose';
import {
  MAX_DURATION_MS, SHARED, buildParamsRequest, buildPlayRequest, danceFromDraft, danceIssues, draftFromDance, droppedModels,
  emptyDanceDraft, hasSteps, loopText, newModelDraft, normaliseAfterRound, paramsFromStatus, progressText, rollingModelOrder, stepProgressLines,
  elapsedText, scheduleText, seqText, sequenceKeys, sequenceOf, startedAtText, stepIntervalMatters, targetFit, validDuration, withSequence,
  type DanceDraft, type ParamsForm, type SeqKey,
} from './danceLogic';
import { StoredListStatus, useDeleteRecord, useStoredList } from '../../ui/storedList';
import '../gestures/gestures.css';
import './dances.css';

export function DancesView() {
  const stored = useStoredList(() => api.dances());
  const { list, load } = stored;
  const [editing, setEditing] = useState<{ key: number; draft: DanceDraft } | null>(null);
  const [playName, setPlayName] = useState('');
  const edit = (draft: DanceDraft) => setEditing((e) => ({ key: (e?.key ?? 0) + 1, draft }));

  const [deleting, remove] = useDeleteRecord({
    kind: '手势舞',
    question: (name) => `删除手势舞“${name}”？此操作不能撤销。`,
    remove: (name) => api.deleteDance(name),
    onDeleted: (name) => {
      if (editing?.draft.loadedFrom === name) setEditing(null);
    },
    reload: load,
  });
  const [opening, open] = useAction(async (name: string) => {
    edit(draftFromDance(await api.dance(name)));
  }, '读取手势舞失败：');

  return (
    <div class="view dances-view">
      <h2>手势舞</h2>
      <div class="grid-2">
        <PlayPanel list={list ?? []} name={playName} onName={setPlayName} />
        <StatusCard list={list ?? []} />
      </div>
      <Card
        title="手势舞列表"
        actions={<>
          <Button variant="ghost" onClick={() => void load()}>刷新</Button>
          <Button variant="primary" onClick={() => edit(emptyDanceDraft())}>新建手势舞</Button>
        </>}
      >
        <StoredListStatus state={stored} emptyText="还没有手势舞" />
        {list && list.length > 0 && (
          <table class="table dance-table" data-testid="dance-list">
            <thead><tr><th>名称</th><th>版本</th><th>型号与序列</th><th /></tr></thead>
            <tbody>
              {list.map((d) => (
                <tr key={d.name} data-dance={d.name}>
                  <td class="dance-name">{d.name}</td>
                  <td>{d.revision ?? 0}</td>
                  <td><DanceModels dance={d} /></td>
                  <td class="row-actions">
                    <Button onClick={() => setPlayName(d.name)}>选择播放</Button>
                    <Button busy={opening} onClick={() => void open(d.name)}>编辑</Button>
                    <Button variant="danger" busy={deleting} onClick={() => void remove(d.name)}>删除</Button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Card>
      {editing && (
        <DanceEditor key={editing.key} initial={editing.draft} stored={list ?? []} onClose={() => setEditing(null)} onSaved={() => void load()} />
      )}
    </div>
  );
}

function DanceModels({ dance }: { dance: Dance }) {
  const entries = Object.entries(dance.models ?? {}).sort(([a], [b]) => (a < b ? -1 : 1));
  return (
    <span class="badge-list">
      {entries.map(([m, data]) => {
        const d = models.value.get(m);
        const sides = Object.entries(data.stepsBySide ?? {}).filter(([, s]) => s?.length).map(([k]) => seqText(k));
        const shared = data.steps?.length ?? 0;
        const empty = !shared && !sides.length;
        return (
          <span key={m} class={`dance-model ${empty ? 'is-empty' : ''}`} title={empty ? '没有步骤' : undefined}>
            <ModelBadge model={m} name={d?.displayName} color={d?.color} />
            {sides.length > 0 && <span class="hint">{sides.join('/')}</span>}
          </span>
        );
      })}
    </span>
  );
}

// Playing.

interface TargetChoice { on: boolean; stepInterval: number }

function PlayPanel({ list, name, onName }: { list: Dance[]; name: string; onName(n: string): void }) {
  const dance = list.find((d) => d.name === name);
  const [choices, setChoices] = useState<Record<string, TargetChoice>>({});
  const [mode, setMode] = useState<'parallel' | 'rolling'>('parallel');
  const [gapMs, setGapMs] = useState(500);
  const [order, setOrder] = useState<string[]>([]);
  const [loopCount, setLoopCount] = useState(1);
  const [loopInterval, setLoopInterval] = useState(1000);
  const [error, setError] = useState<string | null>(null);

  const rows = devices.value.map((dev) => {
    const fit = targetFit(dance, dev);
    const c = choices[dev.iface];
    return { dev, fit, on: fit.ok && (c?.on ?? true), stepInterval: c?.stepInterval ?? 300 };
  });
  const present = rows.filter((r) => r.on).map((r) => r.dev.model);
  const modelOrder = rollingModelOrder(order, present);
  const { request, problems } = buildPlayRequest({
    targets: rows.map((r) => ({ iface: r.dev.iface, on: r.on, stepInterval: r.stepInterval })),
    mode, gapMs, modelOrder, loopCount, loopInterval,
  });
  const setChoice = (iface: string, patch: Partial<TargetChoice>, base: TargetChoice) =>
    setChoices((c) => ({ ...c, [iface]: { ...base, ...c[iface], ...patch } }));

  const current = danceStatus.value;
  const running = current?.state === 'playing';
  const [playing, play] = useAction(async () => {
    setError(null);
    if (running) {
      const ok = await confirmDialog('重新开始播放？', `手势舞“${current?.name ?? ''}”正在播放。开始播放会先停止它，再按本表单从头播放“${name}”。`, { confirmText: '停止并重新播放', danger: true });
      if (!ok) return;
    }
    try {
      // The status shown comes from the controller's events, never from here.
      await api.playDance(name, request!);
      notify('info', `已开始播放手势舞“${name}”`);
    } catch (err) {
      setError(errorText(err));
    }
  });
  const [stopping, stop] = useAction(async () => {
    await api.stopDance();
  }, '停止失败：');

  return (
    <Card title="播放手势舞" class="play-card">
      <div class="form-row">
        <label>
          手势舞
          <select value={name} onChange={(e) => onName(e.currentTarget.value)} data-testid="dance-play-select">
            <option value="">请选择…</option>
            {list.map((d) => <option key={d.name} value={d.name}>{d.name}</option>)}
          </select>
        </label>
      </div>
      {running && (
        <div class="banner banner-info" role="status" data-testid="dance-form-locked">
          正在播放“{current?.name}”：下面的播放设置已锁定，不会影响正在进行的播放。运行中可在“播放状态”里调整间隔与循环；其余设置需停止后重新播放。
        </div>
      )}
      <fieldset class="plain-fieldset" disabled={running} data-testid="dance-play-form">
      <table class="table target-table" data-testid="dance-targets">
        <thead><tr><th>参与</th><th>设备</th><th>步进间隔（ms）</th></tr></thead>
        <tbody>
          {rows.length === 0 && <tr><td colSpan={3} class="hint">没有设备</td></tr>}
          {rows.map(({ dev, fit, on, stepInterval }) => (
            <tr key={dev.iface} class={fit.ok ? '' : 'is-disabled'}>
              <td><input type="checkbox" checked={on} disabled={!fit.ok} aria-label={`${dev.iface} 参与`} data-iface={dev.iface}
                onChange={(e) => setChoice(dev.iface, { on: e.currentTarget.checked }, { on, stepInterval })} /></td>
              <td>
                <span class="mono">{dev.iface}</span> <ModelBadge model={dev.model} color={models.value.get(dev.model)?.color} /> {sideText(dev.side)}
                {!fit.ok && <div class="hint">{fit.reason}</div>}
                {fit.ok && fit.seq && <div class="hint">使用{seqText(fit.seq)}序列</div>}
              </td>
              <td><input type="number" min={0} step={50} class="ms-input" value={Number.isFinite(stepInterval) ? stepInterval : ''} disabled={!fit.ok}
                aria-label={`${dev.iface} 步进间隔`} onInput={(e) => setChoice(dev.iface, { stepInterval: e.currentTarget.valueAsNumber }, { on, stepInterval })} /></td>
            </tr>
          ))}
        </tbody>
      </table>
      <p class="hint">步进间隔：未设时长（0）的步骤之间的间隔，也是这些步骤的时长。</p>
      <div class="form-row">
        <label>
          执行方式
          <select value={mode} onChange={(e) => setMode(e.currentTarget.value as 'parallel' | 'rolling')} data-testid="dance-mode">
            <option value="parallel">并行：所有设备同时</option>
            <option value="rolling">轮流：按型号依次</option>
          </select>
        </label>
        {mode === 'rolling' && (
          <label>
            型号间隔（ms）
            <input type="number" min={0} max={60000} step={100} value={Number.isFinite(gapMs) ? gapMs : ''} onInput={(e) => setGapMs(e.currentTarget.valueAsNumber)} />
          </label>
        )}
        <label>
          循环次数
          <input type="number" min={0} step={1} value={Number.isFinite(loopCount) ? loopCount : ''} onInput={(e) => setLoopCount(e.currentTarget.valueAsNumber)} data-testid="dance-loop-count" />
        </label>
        <label>
          循环间隔（ms）
          <input type="number" min={0} step={100} value={Number.isFinite(loopInterval) ? loopInterval : ''} onInput={(e) => setLoopInterval(e.currentTarget.valueAsNumber)} />
        </label>
      </div>
      <p class="hint">循环次数 0 = 无限循环（直到停止）。</p>
      {mode === 'rolling' && modelOrder.length > 0 && (
        <div class="model-order">
          <span class="hint">型号顺序：</span>
          {modelOrder.map((m, i) => (
            <span key={m} class="order-item">
              <ModelBadge model={m} color={models.value.get(m)?.color} />
              <Button variant="ghost" disabled={i === 0} onClick={() => setOrder(moveItem(modelOrder, i, -1))} aria-label={`${m} 提前`}>←</Button>
              <Button variant="ghost" disabled={i === modelOrder.length - 1} onClick={() => setOrder(moveItem(modelOrder, i, 1))} aria-label={`${m} 推后`}>→</Button>
            </span>
          ))}
        </div>
      )}
      </fieldset>
      {name && problems.length > 0 && <ul class="issues">{problems.map((p) => <li key={p}>{p}</li>)}</ul>}
      <ErrorBox text={error} />
      <LatchedNote />
      <div class="row">
        <Button variant="primary" busy={playing} disabled={!name || !request || estop.value} onClick={() => void play()} data-testid="dance-play">开始播放</Button>
        <Button busy={stopping} onClick={() => void stop()}>停止</Button>
      </div>
    </Card>
  );
}

const STATE_TEXT: Record<string, string> = { playing: '播放中', stopped: '已停止' };

const PROGRESS_POLL_MS = 500;

function StatusCard({ list }: { list: Dance[] }) {
  const s = danceStatus.value;
  const now = useNow(1000);
  // Steps are not announced as events: while a dance plays, its progress is
  // fetched.
  usePoll(async () => { try { await refreshDanceStatus(); } catch { /* shown by the next answer */ } }, PROGRESS_POLL_MS, s?.state === 'playing');
  const [stopping, stop] = useAction(async () => {
    await api.stopDance();
  }, '停止失败：');
  return (
    <Card title="播放状态" class="status-card" actions={<Button variant="danger" busy={stopping} disabled={s?.state !== 'playing'} onClick={() => void stop()} data-testid="dance-stop">停止播放</Button>}>
      {!s ? <Empty>尚未收到控制器的播放状态</Empty> : (
        <div data-testid="dance-status">
          <dl class="kv">
            <dt>状态</dt>
            <dd><span class={`badge ${s.state === 'playing' ? 'badge-ok' : ''}`} data-testid="dance-state">{STATE_TEXT[s.state] ?? s.state}</span></dd>
            {s.state === 'playing' && <>
              <dt>手势舞</dt><dd data-testid="dance-status-name">{s.name || '—'}</dd>
              <dt>设备</dt>
              <dd>{(s.targets ?? []).map((t) => <span key={t} class="target-chip">{t}<span class="hint"> · {s.perModelStepInterval?.[t] ?? 0} ms</span></span>)}</dd>
              <dt>执行方式</dt><dd>{scheduleText(s.schedule)}</dd>
              {s.groups && s.groups.length > 0 && <><dt>分组</dt><dd>{s.groups.map((g) => `${g.model}（${g.targets.join('、')}）`).join(' → ')}</dd></>}
              {progressText(s) && <><dt>进度</dt><dd data-testid="dance-progress">{progressText(s)}</dd></>}
              {stepProgressLines(s).length > 0 && <><dt>步骤</dt><dd data-testid="dance-step-progress">{stepProgressLines(s).map((l) => <div key={l}>{l}</div>)}</dd></>}
              <dt>循环</dt><dd>{loopText(s.params.loopCount)}，间隔 {s.params.loopInterval} ms</dd>
              <dt>开始时间</dt><dd>{startedAtText(s.startedAt)}{elapsedText(s, now) && <span class="hint" data-testid="dance-elapsed">（已运行 {elapsedText(s, now)}）</span>}</dd>
            </>}
          </dl>
          {s.state === 'playing' && <ParamsEditor key={`${s.name}@${s.startedAt}`} status={s} dance={list.find((d) => d.name === s.name)} />}
        </div>
      )}
    </Card>
  );
}

function ParamsEditor({ status, dance }: { status: DanceStatus; dance: Dance | undefined }) {
  const [form, setForm] = useState<ParamsForm>(() => paramsFromStatus(status));
  const initial = paramsFromStatus(status);
  // Targets whose sequence times every step itself: their step interval does nothing.
  const inert = new Set((status.targets ?? []).filter((t) => !stepIntervalMatters(dance, devices.value.find((d) => d.iface === t))));
  const changes: string[] = [];
  for (const t of status.targets ?? []) {
    if (form.stepIntervals[t] !== initial.stepIntervals[t] && !inert.has(t)) changes.push(`${t} 步进间隔 ${form.stepIntervals[t]} ms`);
  }
  if (form.loopCount !== initial.loopCount) changes.push(`循环 ${loopText(form.loopCount)}`);
  if (form.loopInterval !== initial.loopInterval) changes.push(`循环间隔 ${form.loopInterval} ms`);
  if (status.schedule?.mode === 'rolling' && form.gapMs !== initial.gapMs) changes.push(`型号间隔 ${form.gapMs} ms`);
  const [error, setError] = useState<string | null>(null);
  const { request, problems } = buildParamsRequest(status, form);
  const [applying, apply] = useAction(async () => {
    setError(null);
    try {
      await api.updateDanceParams(request!);
      // Say what takes effect, and when: the hands pick new values up at
      // their next round or group.
      notify('success', `已更新播放参数：${changes.join('，')}（下一轮起生效）`);
    } catch (err) {
      setError(errorText(err));
    }
  });
  const num = (v: number) => (Number.isFinite(v) ? v : '');
  return (
    <details class="params-editor" open>
      <summary>调整运行参数</summary>
      <div class="form-row">
        {(status.targets ?? []).map((t) => (
          <label key={t}>
            {t} 步进间隔（ms）
            <input type="number" min={0} step={50} value={num(form.stepIntervals[t])} disabled={inert.has(t)}
              title={inert.has(t) ? '此设备的序列每一步都有自己的时长，步进间隔不起作用' : undefined}
              onInput={(e) => setForm({ ...form, stepIntervals: { ...form.stepIntervals, [t]: e.currentTarget.valueAsNumber } })} />
          </label>
        ))}
        <label>
          循环次数
          <input type="number" min={0} value={num(form.loopCount)} onInput={(e) => setForm({ ...form, loopCount: e.currentTarget.valueAsNumber })} />
        </label>
        <label>
          循环间隔（ms）
          <input type="number" min={0} step={100} value={num(form.loopInterval)} onInput={(e) => setForm({ ...form, loopInterval: e.currentTarget.valueAsNumber })} />
        </label>
        {status.schedule?.mode === 'rolling' && (
          <label>
            型号间隔（ms）
            <input type="number" min={0} max={60000} step={100} value={num(form.gapMs)} onInput={(e) => setForm({ ...form, gapMs: e.currentTarget.valueAsNumber })} />
          </label>
        )}
      </div>
      <p class="hint">播放中只能调整间隔与循环；设备、执行方式和型号顺序需停止后重新播放。</p>
      {inert.size > 0 && <p class="hint" data-testid="params-inert">{[...inert].join('、')} 的序列每一步都自带时长，步进间隔对它不起作用。</p>}
      {changes.length === 0 && <p class="hint" data-testid="params-nochange">没有会生效的改动。</p>}
      {problems.length > 0 && <ul class="issues">{problems.map((p) => <li key={p}>{p}</li>)}</ul>}
      <ErrorBox text={error} />
      <Button busy={applying} disabled={!request || changes.length === 0} onClick={() => void apply()} data-testid="params-apply">应用参数</Button>
    </details>
  );
}

// Editing.

interface PoseState { mode: string; values: PoseValues }

function DanceEditor({ initial, stored, onClose, onSaved }: {
  initial: DanceDraft;
  stored: Dance[];
  onClose(): void;
  onSaved(): void;
}) {
  const [draft, setDraft] = useState<DanceDraft>(initial);
  const [current, setCurrent] = useState(initial.models.find(hasSteps)?.model ?? initial.models[0]?.model ?? '');
  const [seq, setSeq] = useState<SeqKey>(SHARED);
  const [poses, setPoses] = useState<Record<string, PoseState>>({});
  const [durText, setDurText] = useState('0');
  const [selected, setSelected] = useState<number | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const guard = useDraftGuard(draft, onClose);

  // Bring a freshly opened editor into view (the list above can be long).
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => root.current?.scrollIntoView({ block: 'start' }), []);
  const registry = models.value;
  const desc: Descriptor | undefined = registry.get(current);
  const entry = draft.models.find((m) => m.model === current);
  const steps = entry ? sequenceOf(entry, seq) : [];
  const pose: PoseState | undefined = desc ? poses[current] ?? { mode: '', values: defaultPose(desc, '') } : undefined;
  const dur = parseMs(durText);
  const durOk = dur !== null && validDuration(dur);
  const issues = danceIssues(draft, registry);
  const available = [...registry.keys()].filter((m) => !draft.models.some((x) => x.model === m));

  const updateEntry = (fn: (m: NonNullable<typeof entry>) => NonNullable<typeof entry>) =>
    setDraft((d) => ({ ...d, models: d.models.map((m) => (m.model === current ? fn(m) : m)) }));
  const setSteps = (next: DanceStep[]) => updateEntry((m) => withSequence(m, seq, next));
  const stepFromPose = (durationMs: number): DanceStep => ({
    ...(pose!.mode ? { mode: pose!.mode } : {}),
    values: completePose(desc!, pose!.mode, pose!.values),
    ...(durationMs ? { durationMs } : {}),
  });
  const pick = (model: string, key: SeqKey = SHARED) => {
    setCurrent(model);
    setSeq(key);
    setSelected(null);
  };

  const addModelEntry = (m: string) => {
    setDraft((d) => ({ ...d, models: [...d.models, newModelDraft(m)] }));
    pick(m);
  };
  const removeModel = async () => {
    if (!entry) return;
    if (hasSteps(entry) && !(await confirmDialog('移除型号', `从编辑器中移除型号 ${current} 及其全部序列？`, { confirmText: '移除', danger: true }))) return;
    const rest = draft.models.filter((m) => m.model !== current);
    setDraft((d) => ({ ...d, models: rest }));
    pick(rest[0]?.model ?? '');
  };

  const reload = async (name: string) => {
    try {
      const fresh = draftFromDance(await api.dance(name));
      setDraft(fresh);
      guard.noteSaved(fresh);
      setSelected(null);
      setSaveError(null);
      notify('info', `已重新加载手势舞“${name}”`);
    } catch (err) {
      if (err instanceof ApiError && err.status === 404) {
        // Deleted meanwhile: what is in the editor can only be saved as a new dance.
        setDraft((d) => ({ ...d, revision: 0, loadedFrom: null }));
        setSaveError(`${err.message}：它已被删除，编辑器中的内容可作为新手势舞保存。`);
      } else {
        setSaveError(errorText(err));
      }
    }
  };

  const conflict = async (message: string, name: string) => {
    setSaveError(message);
    const ok = await confirmDialog(
      '版本冲突：手势舞已被其他人修改',
      `${message}\n\n另一处的修改已经保存，以控制器上的版本为准；你的修改不会覆盖它。\n重新加载会载入控制器上的最新版本，并丢弃编辑器中未保存的修改。`,
      { confirmText: '重新加载' },
    );
    if (ok) await reload(name);
  };

  const save = async () => {
    setSaveError(null);
    guard.noteSaveAttempt();
    const dance = danceFromDraft(draft);
    const existing = stored.find((x) => x.name === dance.name);
    const sameName = draft.loadedFrom === dance.name;
    if (!sameName && existing) {
      setSaveError(`已有名为“${dance.name}”的手势舞，请换一个名称，或先在列表中编辑那一个。`);
      return;
    }
    const dropped = sameName ? droppedModels(existing, draft.models.map((m) => m.model)) : [];
    if (dropped.length) {
      const ok = await confirmDialog(
        '移除已保存的型号',
        `已保存的手势舞“${dance.name}”还包含型号 ${dropped.join('、')}。保存只更新提交的型号，要移除它们需要先删除整个手势舞，再按编辑器内容重新保存（版本号将重新从 1 开始）。`,
        { confirmText: '删除后重新保存', danger: true },
      );
      if (!ok) return;
    }
    setSaving(true);
    try {
      if (dropped.length) {
        // Deleting skips the revision check, so check it first by hand.
        const now = await api.dance(dance.name);
        if ((now.revision ?? 0) !== dance.revision) {
          throw new ApiError(409, `手势舞版本冲突: "${dance.name}" 当前版本=${now.revision ?? 0}，提交版本=${dance.revision}，请重新加载后再保存`);
        }
        await api.deleteDance(dance.name);
        dance.revision = 0;
      }
      const saved = await api.saveDance(dance);
      notify('success', `已保存手势舞“${saved.name}”（版本 ${saved.revision ?? 0}）`);
      const storedDraft = draftFromDance(saved);
      setDraft(storedDraft);
      guard.noteSaved(storedDraft);
      onSaved();
    } catch (err) {
      if (err instanceof ApiError && err.status === 409) {
        setSaving(false);
        await conflict(err.message, dance.name);
        return;
      }
      setSaveError(errorText(err));
    } finally {
      setSaving(false);
    }
  };

  const afterRoundValid = entry ? normaliseAfterRound(entry.afterRound) !== null : true;
  return (
    <div ref={root}>
      <Card
        class="dance-editor"
        title={draft.loadedFrom ? `编辑手势舞：${draft.loadedFrom}` : '新建手势舞'}
        actions={<>
          <span class="hint" data-testid="dance-revision">{draft.revision ? `版本 ${draft.revision}` : '未保存过'}</span>
          <Button onClick={() => void guard.close()} data-testid="dance-close">关闭</Button>
          <Button variant="primary" busy={saving} onClick={() => void save()} data-testid="dance-save">保存</Button>
        </>}
      >
        <div class="editor-head">
          <label>
            手势舞名称
            <input value={draft.name} maxLength={128} onInput={(e) => setDraft({ ...draft, name: e.currentTarget.value })} data-testid="dance-name" />
          </label>
          <div class="model-tabs" role="tablist" aria-label="型号">
            {draft.models.map((m) => (
              <button key={m.model} role="tab" aria-selected={m.model === current} class={`model-tab ${m.model === current ? 'active' : ''}`} onClick={() => pick(m.model)}>
                {m.model} {!hasSteps(m) && <span class="tab-count">空</span>}
              </button>
            ))}
            <AddModelPicker available={available} registry={registry} onAdd={addModelEntry} testId="dance-add-model" />
          </div>
        </div>
        <ErrorBox text={saveError} />
        <IssueList issues={guard.showIssues ? issues : []} testId="dance-issues" />
        {!entry && <Empty>{draft.models.length ? '请选择型号' : '先添加一个型号，再为它编排姿态序列'}</Empty>}
        {entry && (
          <div class="seq-bar">
            <div class="seq-tabs" role="tablist" aria-label="序列">
              {sequenceKeys(entry).map((k) => (
                <button key={k} role="tab" aria-selected={k === seq} class={`model-tab ${k === seq ? 'active' : ''}`} onClick={() => { setSeq(k); setSelected(null); }}>
                  {seqText(k)} <span class="tab-count">{sequenceOf(entry, k).length} 步</span>
                </button>
              ))}
            </div>
            <label>
              每轮结束后
              <select value={entry.afterRound} class={afterRoundValid ? '' : 'invalid'} onChange={(e) => updateEntry((m) => ({ ...m, afterRound: e.currentTarget.value }))} data-testid="dance-after-round">
                <option value="">默认：做安全手势“5”</option>
                <option value="safety">做安全手势“5”（safety）</option>
                <option value="hold">保持最后的姿态（hold）</option>
                {!['', 'safety', 'hold'].includes(entry.afterRound) && <option value={entry.afterRound}>“{entry.afterRound}”</option>}
              </select>
            </label>
            <Button variant="ghost" onClick={() => void removeModel()}>移除型号 {current}</Button>
          </div>
        )}
        {entry && <p class="hint">左手/右手序列优先用于对应手别的设备；没有时使用通用序列。手别未知的设备只使用通用序列。</p>}
        {entry && !desc && <ErrorBox text={`控制器不认识型号 ${current}，无法编辑它的姿态（保存时会原样提交）`} />}
        {entry && desc && pose && (
          <div class="editor-body">
            <div class="editor-pose">
              <PoseEditor key={current} descriptor={desc} mode={pose.mode} values={pose.values} onChange={(mode, values) => setPoses((p) => ({ ...p, [current]: { mode, values } }))} />
            </div>
            <div class="editor-steps">
              <StepAddBar label="时长（ms，0 = 用步进间隔）" text={durText} onText={setDurText} ms={durOk ? dur : null}
                stepCount={steps.length} selected={selected}
                onAdd={(ms) => { setSteps([...steps, stepFromPose(ms)]); setSelected(steps.length); }}
                onReplace={(at, ms) => setSteps(steps.map((s, i) => (i === at ? stepFromPose(ms) : s)))}
                inputTestId="dance-duration" addTestId="dance-add-step" />
              <StepTable
                desc={desc}
                steps={steps}
                selected={selected}
                timeKey="durationMs"
                timeLabel="时长（ms）"
                timeIssue={(ms) => (validDuration(ms) ? null : `时长必须在 0~${MAX_DURATION_MS} ms`)}
                onSelect={(i) => {
                  const s = steps[i];
                  setSelected(i);
                  setPoses((p) => ({ ...p, [current]: { mode: s.mode ?? '', values: completePose(desc, s.mode ?? '', s.values) } }));
                  setDurText(String(s.durationMs ?? 0));
                }}
                onChange={(next, sel) => { setSteps(next); setSelected(sel); }}
              />
            </div>
          </div>
        )}
      </Card>
    </div>
  );
}
