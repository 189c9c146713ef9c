// Joint sliders with live read-back, the control-mode selector, and the
// hand-wide operations the model offers (enable, clear errors, speed,
// torque). Targets go out through a latest-wins sender; positions come back
// from the controller by polling while this panel is shown.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorText } from '../../api/client';
import type { Descriptor, HandSettings, Joint } from '../../api/types';
import { hasCapability, joints, toRaw } from '../../model';
import { api, cloudDrivers, danceStatus, deviceByIface, estop, localGestures, notify } from '../../state';
import { clearFaults } from '../../faultWatch';
import { Button, Card, ErrorBox, LatchedNote, percent, useAction } from '../../ui/components';
import { useNow, usePoll } from './hooks';
import { isAbort } from './poller';
import { groupJoints, initialTargets, jointsOfMode, jointsRequestValues, readBackStatus, type ReadBack } from './joints';
import { LatestSender } from '../../api/latestSender';
import { danceDriver, DriveTracker, driverText, type Driver } from './drive';
import { byIndex, byJointId, HandSchematic } from '../../ui/HandSchematic';
import { directionLabels, sliderValue } from '../../ui/handShape';

/** A dance, a gesture this browser started or a cloud user that drives the hand, or null. */
function externalDriver(iface: string): Driver | null {
  const d = danceDriver(danceStatus.value, iface);
  if (d) return d;
  const g = localGestures.value.get(iface);
  if (g && Date.now() < g.until) return { kind: 'gesture', name: g.name };
  const c = cloudDrivers.value.get(iface);
  if (c && Date.now() < c.until) return { kind: 'cloud', name: c.user };
  return null;
}

/** Targets at most 20 times a second. */
const SEND_INTERVAL_MS = 50;
const READBACK_INTERVAL_MS = 200;
/** Other consoles may change a hand's settings: look again now and then. */
const SETTINGS_INTERVAL_MS = 3000;

const STATUS_TEXT = {
  waiting: '正在等待读回…',
  live: '实时读回',
  stale: '读回数据已过时',
  failed: '读回失败',
} as const;

export function JointsPanel({ iface, desc, enabled, side }: { iface: string; desc: Descriptor; enabled: boolean; side?: string }) {
  const canMove = enabled && hasCapability(desc, 'setJoints');
  const [mode, setMode] = useState('');
  const [rb, setRb] = useState<ReadBack>({ values: null, at: null, error: null });
  const [targets, setTargets] = useState<Record<string, number> | null>(null);
  const [sent, setSent] = useState(false);
  const [sendError, setSendError] = useState<string | null>(null);
  const now = useNow(500);
  const active = useMemo(() => jointsOfMode(desc, mode), [desc, mode]);

  // Who drives the hand decides whether the sliders hold this page's targets
  // or follow the read-back (see drive.ts).
  const trackerRef = useRef(new DriveTracker());
  const [driver, setDriver] = useState<Driver | null>(null);
  const rbRef = useRef<number[] | null>(null);
  const activeRef = useRef<number[]>([]);
  activeRef.current = useMemo(() => joints(desc).flatMap((j, i) => (active.has(j.id) ? [i] : [])), [desc, active]);

  const senderRef = useRef<LatestSender<{ mode: string; values: number[] }> | null>(null);

  // Sliders start where the hand is and, while this page does not drive it,
  // keep following it; without any read-back they stay unusable.
  usePoll(async (signal) => {
    try {
      const r = await api.readState(iface, 'position', signal);
      if (signal.aborted) return;
      const values = r.values ?? [];
      rbRef.current = values;
      // While latched nothing of this page's drives the hand.
      if (estop.value) trackerRef.current.release();
      const res = trackerRef.current.onReadBack(values, Date.now(), activeRef.current, externalDriver(iface));
      if (res.follow) {
        // Nothing of this page's may still go out once it no longer drives.
        senderRef.current?.cancel();
        setTargets(initialTargets(desc, values));
      }
      setDriver(res.driver);
      setRb({ values, at: Date.now(), error: null });
    } catch (err) {
      if (isAbort(err) || signal.aborted) return;
      setRb((prev) => ({ ...prev, error: errorText(err) }));
    }
  }, READBACK_INTERVAL_MS, enabled, iface);

  useEffect(() => {
    const s = new LatestSender<{ mode: string; values: number[] }>({
      send: (req, signal) => api.setJoints(iface, req.mode, req.values, signal),
      minIntervalMs: SEND_INTERVAL_MS,
      onResult: (err) => {
        const failed = !!err && !isAbort(err);
        setSendError(failed ? errorText(err) : null);
        if (failed) {
          // The hand never got these targets: start again from where it is.
          s.cancel();
          trackerRef.current.onSendFailed();
          setDriver({ kind: 'failed' });
          if (rbRef.current) setTargets(initialTargets(desc, rbRef.current));
        }
      },
    });
    senderRef.current = s;
    return () => s.dispose();
  }, [iface]);

  const pushTargets = (next: Record<string, number>) => {
    setTargets(next);
    setSent(true);
    setDriver(null);
    trackerRef.current.onSend(joints(desc).map((j) => next[j.id]), rbRef.current);
    senderRef.current?.push({ mode, values: jointsRequestValues(desc, mode, next) });
  };

  const move = (id: string, v: number) => {
    if (!targets) return;
    pushTargets({ ...targets, [id]: v });
  };

  const status = readBackStatus(rb, now);
  // Without a live read-back the page knows only its own targets: touching a
  // slider is allowed only while those are what the hand is following.
  const canTouch = canMove && !!targets && !estop.value && (status === 'live' || trackerRef.current.isDriving);
  const groups = groupJoints(desc);
  const modes = desc.controlModes ?? [];

  return (
    <div class="ct-joints">
      <Card
        title="关节控制"
        actions={
          <span class={`ct-rb-status ct-rb-${status}`} data-testid="readback-status" data-status={status} title={rb.error ?? undefined}>
            <span class="dot" />{STATUS_TEXT[status]}
          </span>
        }
      >
        {modes.length > 0 && (
          <div class="ct-mode row">
            <label class="ct-inline">
              控制模式
              <select value={mode} disabled={!canMove} onChange={(e) => setMode(e.currentTarget.value)} data-testid="control-mode">
                <option value="">全部关节</option>
                {modes.map((m) => <option key={m.id} value={m.id}>{m.name}</option>)}
              </select>
            </label>
            <span class="hint">
              {active.size < joints(desc).length
                ? `此模式的关节请求只包含 ${active.size} 个关节；其余滑块不可用。`
                : `关节请求包含全部 ${active.size} 个关节。`}
            </span>
          </div>
        )}
        {rb.error && <ErrorBox text={`读取关节位置失败：${rb.error}`} />}
        {sendError && <ErrorBox text={`发送关节目标失败：${sendError}`} />}
        {driver && (
          <div class="banner banner-info ct-drive" role="status" data-testid="drive-banner" data-driver={driver.kind}>
            {driverText(driver)}。滑块跟随读回位置，再次拖动将从手的当前位置开始。
          </div>
        )}
        {canMove && estop.value && <LatchedNote />}
        {canMove && !canTouch && !estop.value && <p class="hint" data-testid="wait-readback">等待实时读回：滑块要从手的当前位置开始，读回恢复前不可拖动。</p>}
        {!hasCapability(desc, 'setJoints') && <p class="hint">此型号不支持写入关节目标，只显示读回位置。</p>}
        <div class="ct-legend hint">
          <span><span class="ct-swatch ct-swatch-target" /> 目标（滑块）</span>
          <span><span class="ct-swatch ct-swatch-rb" /> 读回位置</span>
          {!sent && <span>尚未发送任何目标</span>}
          {trackerRef.current.isDriving && <span data-testid="page-driving">本页正在驱动这只手</span>}
        </div>
        <div class="ct-joint-header" aria-hidden="true"><span>关节</span><span /><span><span>目标</span><span>读回</span></span></div>
        {groups.map((g) => (
          <div class="ct-group" key={g.name}>
            {g.name && groups.length > 1 && <h4 class="ct-group-title">{g.name}</h4>}
            {g.joints.map(({ joint, index }) => (
              <JointSlider
                key={joint.id}
                desc={desc}
                joint={joint}
                target={targets?.[joint.id] ?? null}
                readBack={rb.values?.[index] ?? null}
                stale={status !== 'live'}
                disabled={!canTouch || !active.has(joint.id)}
                inMode={active.has(joint.id)}
                onInput={(v) => move(joint.id, v)}
              />
            ))}
          </div>
        ))}
        {hasCapability(desc, 'setJoints') && (
          <div class="row ct-joint-actions">
            <Button disabled={!canTouch} onClick={() => pushTargets(initialTargets(desc, null))} title="所有关节回到描述中的默认位置">回到默认位置</Button>
            <Button disabled={!canMove || !rb.values || status !== 'live' || estop.value} onClick={() => { senderRef.current?.cancel(); trackerRef.current.release(); setTargets(initialTargets(desc, rb.values)); }} title="滑块跳到手的当前位置（不发送）">滑块对齐读回</Button>
          </div>
        )}
      </Card>
      <div class="ct-side">
        <Card title="手部示意" class="ct-hand-card">
          <HandSchematic desc={desc} side={side} target={byJointId(targets)} readBack={status === 'live' || status === 'stale' ? byIndex(rb.values) : null} testid="hand-schematic" />
          <p class="hint">实线：读回位置{status === 'live' ? '' : '（未实时）'}；虚线：目标。由型号的关节描述绘出，只示意各指的弯曲、侧摆与拇指内收。</p>
        </Card>
        <HandActions iface={iface} desc={desc} enabled={enabled} />
      </div>
    </div>
  );
}

function JointSlider({ desc, joint, target, readBack, stale, disabled, inMode, onInput }: {
  desc: Descriptor; joint: Joint; target: number | null; readBack: number | null; stale: boolean; disabled: boolean; inMode: boolean; onInput: (v: number) => void;
}) {
  const unit = joint.unit ? ` ${joint.unit}` : '';
  const fmtRaw = (v: number) => `${Math.round(toRaw(joint, v) * 10) / 10}${unit}`;
  const ends = directionLabels(desc, joint);
  // Positions on the slider (the same direction for every model); targets
  // and read-back stay wire values.
  const shown = (v: number) => sliderValue(desc, joint, v);
  return (
    <div class={`ct-joint ${inMode ? '' : 'is-out'}`} data-testid={`joint-${joint.id}`}>
      <div class="ct-joint-name" title={joint.id}>
        {joint.name || joint.id}
        {joint.unit && <span class="hint"> （{joint.unit}）</span>}
      </div>
      <div class="ct-slider">
        <input
          type="range"
          min={0}
          max={1}
          step={0.005}
          value={target === null ? 0 : shown(target)}
          disabled={disabled}
          aria-label={`${joint.name || joint.id} 目标`}
          onInput={(e) => onInput(shown(Number(e.currentTarget.value)))}
          data-testid="joint-slider"
        />
        {readBack !== null && (
          <span class={`ct-marker ${stale ? 'is-stale' : ''}`} style={{ left: `calc(8px + (100% - 16px) * ${Math.max(0, Math.min(1, shown(readBack)))})` }} aria-hidden="true" />
        )}
        {ends && (
          <span class="ct-ends" data-testid="joint-ends">
            <span>{ends.low} {fmtRaw(shown(0))}</span><span>{fmtRaw(shown(1))} {ends.high}</span>
          </span>
        )}
      </div>
      <div class="ct-joint-values">
        <span class="ct-target" title={target === null ? '' : fmtRaw(target)}>{target === null ? '—' : percent(shown(target))}</span>
        <span class={`ct-rb ${stale ? 'is-stale' : ''}`} data-testid="joint-readback" data-value={readBack ?? ''} title={readBack === null ? '尚无读回' : `读回 ${fmtRaw(readBack)}`}>
          {readBack === null ? '—' : percent(shown(readBack))}
        </span>
      </div>
    </div>
  );
}

/** A controller time as local clock time. */
function clock(iso: string): string {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : d.toLocaleTimeString('zh-CN', { hour12: false });
}

function HandActions({ iface, desc, enabled }: { iface: string; desc: Descriptor; enabled: boolean }) {
  const canEnable = hasCapability(desc, 'enable');
  const canClear = hasCapability(desc, 'clearErrors');
  const canSpeed = hasCapability(desc, 'setSpeed');
  const canTorque = hasCapability(desc, 'setTorque');
  // What the controller last set on this hand, from any console.
  const [settings, setSettings] = useState<HandSettings | null>(null);
  const refresh = async (signal?: AbortSignal) => {
    try {
      const st = await api.settings(iface, signal);
      if (!signal?.aborted) setSettings(st ?? {});
    } catch {
      /* an older controller: nothing known */
    }
  };
  usePoll((signal) => refresh(signal), SETTINGS_INTERVAL_MS, enabled && (canEnable || canSpeed || canTorque), iface);
  const [enBusy, doEnable] = useAction(async () => { await api.enable(iface); notify('success', '已使能'); await refresh(); }, '使能失败：');
  const [disBusy, doDisable] = useAction(async () => { await api.disable(iface); notify('success', '已失能'); await refresh(); }, '失能失败：');
  const [clrBusy, doClear] = useAction(async () => {
    const dev = deviceByIface(iface);
    if (dev) await clearFaults(dev);
  });
  if (!canEnable && !canClear && !canSpeed && !canTorque) return null;
  const en = settings?.enabled;
  const latched = estop.value;
  return (
    <Card title="整手操作">
      {(canEnable || canClear) && (
        <div class="row ct-hand-buttons">
          {canEnable && (
            <span class={`badge ${en?.value ? 'badge-ok' : 'badge-off'}`} data-testid="enable-state" data-state={en ? (en.value ? 'enabled' : 'disabled') : 'unknown'}
              title={en ? `控制器于 ${clock(en.at)} ${en.value ? '使能' : '失能'}` : '控制器启动以来没有使能或失能过这只手'}>
              {en ? (en.value ? '已使能' : '已失能') : '使能状态未知'}
            </span>
          )}
          {canEnable && <Button variant="primary" busy={enBusy} disabled={!enabled || latched} onClick={() => void doEnable()}>使能</Button>}
          {canEnable && <Button busy={disBusy} disabled={!enabled} onClick={() => void doDisable()}>失能</Button>}
          {canClear && <Button busy={clrBusy} disabled={!enabled || latched} title={latched ? '急停已触发：清除故障会让故障关节重新出力，解除急停后才能清除' : undefined} onClick={() => void doClear()} data-testid="clear-errors">清除故障</Button>}
        </div>
      )}
      {latched && <LatchedNote testid="latched-note-hand" />}
      {canSpeed && <LevelControl label="速度" testid="speed" enabled={enabled && !latched} known={settings?.speed} send={async (v) => { await api.setSpeed(iface, [v]); await refresh(); }} />}
      {canTorque && <LevelControl label="扭矩限制" testid="torque" enabled={enabled && !latched} known={settings?.torque} send={async (v) => { await api.setTorque(iface, [v]); await refresh(); }} />}
      {(canSpeed || canTorque) && <p class="hint">数值以满量程百分比下发，同一数值作用于全部通道。手不回报这些设置：显示的是控制器最近一次下发的值。</p>}
    </Card>
  );
}

const LEVEL_DEFAULT = 0.5;

function LevelControl({ label, testid, enabled, known, send }: {
  label: string; testid: string; enabled: boolean; known: { values: number[]; at: string } | undefined; send: (v: number) => Promise<void>;
}) {
  const knownValue = known?.values?.[0];
  // The slider shows what the controller set until the person moves it.
  const [draft, setDraft] = useState<number | null>(null);
  const v = draft ?? (typeof knownValue === 'number' ? knownValue : LEVEL_DEFAULT);
  const [busy, apply] = useAction(async () => {
    const sent = v;
    await send(sent);
    // A value moved to while this one was on its way stays an edit.
    setDraft((d) => (d === sent ? null : d));
  }, `设置${label}失败：`);
  const mixed = !!known && known.values.some((x) => x !== knownValue);
  return (
    <div class="ct-level" data-testid={`level-${testid}`}>
      <span class="ct-level-label">{label}</span>
      <input type="range" min={0} max={1} step={0.01} value={v} disabled={!enabled} onInput={(e) => setDraft(Number(e.currentTarget.value))} aria-label={label} />
      <span class="ct-level-value">{percent(v)}</span>
      <Button busy={busy} disabled={!enabled} onClick={() => void apply()}>应用</Button>
      <span class={`hint ct-level-sent ${known ? '' : 'is-default'}`} data-testid={`level-${testid}-source`} data-source={draft !== null ? 'edited' : known ? 'controller' : 'default'}>
        {draft !== null
          ? '已修改，尚未应用'
          : known
            ? `控制器于 ${clock(known.at)} 设置为 ${mixed ? known.values.map(percent).join('/') : percent(knownValue!)}`
            : `默认值 ${percent(LEVEL_DEFAULT)}：控制器启动以来没有设置过`}
      </span>
    </div>
  );
}
