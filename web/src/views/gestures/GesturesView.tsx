// Gestures: the stored list, playing a gesture on a hand that its models
// cover, and an editor that records poses per model as timed steps.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { Descriptor, Gesture, GestureStep } from '../../api/types';
import { errorText } from '../../api/client';
import { api, devices, estop, models, noteGestureStarted, noteGestureStopped, notify } from '../../state';
import { Button, Card, Empty, ErrorBox, LATCHED_TEXT, LatchedNote, ModelBadge, confirmDialog, sideText, useAction } from '../../ui/components';
import { StoredListStatus, useDeleteRecord, useStoredList } from '../../ui/storedList';
import { PoseEditor } from './PoseEditor';
import { completePose, defaultPose, type PoseValues } from './pose';
import { StepTable } from './StepTable';
import { AddModelPicker, IssueList, StepAddBar, useDraftGuard } from './EditorParts';
import {
  draftFromGesture, droppedModels, emptyGestureDraft, gestureFromDraft, gestureIssues, parseMs, playableDevices,
  type GestureDraft,
} from './gestureLogic';
import './gestures.css';

export function GesturesView() {
  const stored = useStoredList(() => api.gestures());
  const { list, load } = stored;
  // A new key per opened draft: reopening the same gesture reloads it, while
  // saving keeps the editor (and its poses) as it is.
  const [editing, setEditing] = useState<{ key: number; draft: GestureDraft } | null>(null);
  const edit = (draft: GestureDraft) => setEditing((e) => ({ key: (e?.key ?? 0) + 1, draft }));

  const [deleting, remove] = useDeleteRecord({
    kind: '手势',
    question: (name) => `删除手势“${name}”及其所有型号的步骤？此操作不能撤销。`,
    remove: (name) => api.deleteGesture(name),
    onDeleted: (name) => {
      if (editing?.draft.loadedFrom === name) setEditing(null);
    },
    reload: load,
  });

  const [opening, open] = useAction(async (name: string) => {
    edit(draftFromGesture(await api.gesture(name)));
  }, '读取手势失败：');

  return (
    <div class="view gestures-view">
      <h2>手势</h2>
      <Card
        title="手势列表"
        actions={<>
          <Button variant="ghost" onClick={() => void load()}>刷新</Button>
          <Button variant="primary" onClick={() => edit(emptyGestureDraft())}>新建手势</Button>
        </>}
      >
        <StoredListStatus state={stored} emptyText="还没有手势" />
        {list && list.length > 0 && <LatchedNote />}
        {list && list.length > 0 && (
          <table class="table gesture-table" data-testid="gesture-list">
            <thead><tr><th>名称</th><th>覆盖型号</th><th>播放</th><th /></tr></thead>
            <tbody>
              {list.map((g) => (
                <tr key={g.name} data-gesture={g.name}>
                  <td class="gesture-name">{g.name}</td>
                  <td><ModelList gesture={g} /></td>
                  <td><PlayControls gesture={g} /></td>
                  <td class="row-actions">
                    <Button busy={opening} onClick={() => void open(g.name)}>编辑</Button>
                    <Button variant="danger" busy={deleting} onClick={() => void remove(g.name)}>删除</Button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Card>
      {editing && (
        <GestureEditor
          key={editing.key}
          initial={editing.draft}
          stored={list ?? []}
          onClose={() => setEditing(null)}
          onSaved={() => void load()}
        />
      )}
    </div>
  );
}

function ModelList({ gesture }: { gesture: Gesture }) {
  const names = Object.keys(gesture.models ?? {}).sort();
  if (!names.length) return <span class="hint">无</span>;
  return (
    <span class="badge-list">
      {names.map((m) => {
        const d = models.value.get(m);
        return <ModelBadge key={m} model={m} name={d?.displayName} color={d?.color} />;
      })}
    </span>
  );
}

function PlayControls({ gesture }: { gesture: Gesture }) {
  const options = playableDevices(gesture, devices.value);
  const [iface, setIface] = useState('');
  const chosen = options.some((d) => d.iface === iface) ? iface : options[0]?.iface ?? '';
  const [playing, play] = useAction(async () => {
    await api.playGesture(chosen, gesture.name);
    const dev = options.find((d) => d.iface === chosen);
    if (dev) noteGestureStarted(chosen, gesture, dev.model);
    notify('info', `已在 ${chosen} 上开始播放手势“${gesture.name}”`);
  }, '播放失败：');
  const [stopping, stop] = useAction(async () => {
    await api.stopGesture(chosen);
    noteGestureStopped(chosen);
    notify('info', `已停止 ${chosen} 上的手势`);
  }, '停止失败：');
  if (!options.length) return <span class="hint">没有可播放的在线设备</span>;
  return (
    <div class="row play-controls">
      <select value={chosen} onChange={(e) => setIface(e.currentTarget.value)} aria-label="播放设备">
        {options.map((d) => <option key={d.iface} value={d.iface}>{d.iface} · {d.model} · {sideText(d.side)}</option>)}
      </select>
      <Button variant="primary" busy={playing} disabled={estop.value} title={estop.value ? LATCHED_TEXT : undefined} onClick={() => void play()} data-testid="gesture-play">播放</Button>
      <Button busy={stopping} onClick={() => void stop()}>停止</Button>
    </div>
  );
}

interface PoseState { mode: string; values: PoseValues }

function GestureEditor({ initial, stored, onClose, onSaved }: {
  initial: GestureDraft;
  stored: Gesture[];
  onClose(): void;
  onSaved(): void;
}) {
  const [draft, setDraft] = useState<GestureDraft>(initial);
  const [current, setCurrent] = useState<string>(initial.models[0]?.model ?? '');
  const [poses, setPoses] = useState<Record<string, PoseState>>({});
  const [holdText, setHoldText] = useState('500');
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
  const pose: PoseState | undefined = desc ? poses[current] ?? { mode: '', values: defaultPose(desc, '') } : undefined;
  const hold = parseMs(holdText);
  const issues = gestureIssues(draft, registry);
  const available = [...registry.keys()].filter((m) => !draft.models.some((x) => x.model === m));

  const setSteps = (steps: GestureStep[]) =>
    setDraft((d) => ({ ...d, models: d.models.map((m) => (m.model === current ? { ...m, steps } : m)) }));
  const setPose = (mode: string, values: PoseValues) => setPoses((p) => ({ ...p, [current]: { mode, values } }));
  const stepFromPose = (holdMs: number): GestureStep => ({ ...(pose!.mode ? { mode: pose!.mode } : {}), values: completePose(desc!, pose!.mode, pose!.values), holdMs });

  const addModelEntry = (m: string) => {
    setDraft((d) => ({ ...d, models: [...d.models, { model: m, steps: [] }] }));
    setCurrent(m);
    setSelected(null);
  };
  const removeModel = async () => {
    if (!entry) return;
    if (entry.steps.length && !(await confirmDialog('移除型号', `从编辑器中移除型号 ${current} 及其 ${entry.steps.length} 个步骤？`, { confirmText: '移除', danger: true }))) return;
    const rest = draft.models.filter((m) => m.model !== current);
    setDraft((d) => ({ ...d, models: rest }));
    setCurrent(rest[0]?.model ?? '');
    setSelected(null);
  };

  const save = async () => {
    setSaveError(null);
    guard.noteSaveAttempt();
    const g = gestureFromDraft(draft);
    const existing = stored.find((x) => x.name === g.name);
    const dropped = draft.loadedFrom === g.name ? droppedModels(existing, draft.models.map((m) => m.model)) : [];
    if (existing && draft.loadedFrom !== g.name) {
      if (!(await confirmDialog('同名手势已存在', `已有名为“${g.name}”的手势。保存会用编辑器中的型号替换它的同名型号，其余型号保留。`, { confirmText: '保存' }))) return;
    }
    if (dropped.length) {
      const ok = await confirmDialog(
        '移除已保存的型号',
        `已保存的手势“${g.name}”还包含型号 ${dropped.join('、')}。保存只更新提交的型号，要移除它们需要先删除整个手势，再按编辑器内容重新保存。`,
        { confirmText: '删除后重新保存', danger: true },
      );
      if (!ok) return;
    }
    setSaving(true);
    try {
      if (dropped.length) await api.deleteGesture(g.name);
      const saved = await api.saveGesture(g);
      notify('success', `已保存手势“${saved.name}”`);
      // The answer is the stored gesture (merged with models kept on the controller).
      const storedDraft = draftFromGesture(saved);
      setDraft(storedDraft);
      guard.noteSaved(storedDraft);
      onSaved();
    } catch (err) {
      setSaveError(errorText(err));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div ref={root}>
      <Card
        class="gesture-editor"
        title={draft.loadedFrom ? `编辑手势：${draft.loadedFrom}` : '新建手势'}
        actions={<>
          <Button onClick={() => void guard.close()} data-testid="gesture-close">关闭</Button>
          <Button variant="primary" busy={saving} onClick={() => void save()} data-testid="gesture-save">保存</Button>
        </>}
      >
        <div class="editor-head">
          <label>
            手势名称
            <input value={draft.name} maxLength={128} onInput={(e) => setDraft({ ...draft, name: e.currentTarget.value })} data-testid="gesture-name" />
          </label>
          <div class="model-tabs" role="tablist" aria-label="型号">
            {draft.models.map((m) => (
              <button key={m.model} role="tab" aria-selected={m.model === current} class={`model-tab ${m.model === current ? 'active' : ''}`}
                onClick={() => { setCurrent(m.model); setSelected(null); }}>
                {m.model} <span class="tab-count">{m.steps.length} 步</span>
              </button>
            ))}
            <AddModelPicker available={available} registry={registry} onAdd={addModelEntry} testId="gesture-add-model" />
          </div>
        </div>
        <ErrorBox text={saveError} />
        <IssueList issues={guard.showIssues ? issues : []} testId="gesture-issues" />
        {!entry && <Empty>{draft.models.length ? '请选择型号' : '先添加一个型号，再为它录制姿态步骤'}</Empty>}
        {entry && !desc && <ErrorBox text={`控制器不认识型号 ${current}，无法编辑它的姿态（保存时会原样提交）`} />}
        {entry && desc && pose && (
          <div class="editor-body">
            <div class="editor-pose">
              <div class="editor-sub">
                <h4>{desc.displayName || desc.model} 姿态</h4>
                <Button variant="ghost" onClick={() => void removeModel()}>移除型号 {current}</Button>
              </div>
              <PoseEditor key={current} descriptor={desc} mode={pose.mode} values={pose.values} onChange={setPose} />
            </div>
            <div class="editor-steps">
              <StepAddBar label="保持时间（ms）" text={holdText} onText={setHoldText} ms={hold}
                stepCount={entry.steps.length} selected={selected}
                onAdd={(ms) => { setSteps([...entry.steps, stepFromPose(ms)]); setSelected(entry.steps.length); }}
                onReplace={(at, ms) => setSteps(entry.steps.map((s, i) => (i === at ? stepFromPose(ms) : s)))}
                inputTestId="gesture-hold" addTestId="gesture-add-step" />
              <StepTable
                desc={desc}
                steps={entry.steps}
                timeKey="holdMs"
                timeLabel="保持（ms）"
                selected={selected}
                onSelect={(i) => {
                  const s = entry.steps[i];
                  setSelected(i);
                  setPose(s.mode ?? '', completePose(desc, s.mode ?? '', s.values));
                  setHoldText(String(s.holdMs ?? 0));
                }}
                onChange={(steps, sel) => { setSteps(steps); setSelected(sel); }}
              />
            </div>
          </div>
        )}
      </Card>
    </div>
  );
}
