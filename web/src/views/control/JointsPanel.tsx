// Joint sliders with live read-back, the control-mode selector, and the
// hand-wide operations the model offers (enable, clear errors, speed,
// torque). Targets go out through a latest-wins sender; positions come back
// from the controller by polling while this panel is shown.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorText } from '../../api/client';
import type { Descriptor, Joint } from '../../api/types';
import { hasCapability, joints, toRaw } from '../../model';
import { api, notify } from '../../state';
import { Button, Card, ErrorBox, percent, useAction } from '../../ui/components';
import { useNow, usePoll } from './hooks';
import { isAbort } from './poller';
import { groupJoints, initialTargets, jointsOfMode, jointsRequestValues, readBackStatus, type ReadBack } from './joints';
import { LatestSender } from '../../api/latestSender';

/** Targets at most 20 times a second. */
const SEND_INTERVAL_MS = 50;
const READBACK_INTERVAL_MS = 200;

const STATUS_TEXT = {
  waiting: '正在等待读回…',
  live: '实时读回',
  stale: '读回数据已过时',
  failed: '读回失败',
} as const;

export function JointsPanel({ iface, desc, enabled }: { iface: string; desc: Descriptor; enabled: boolean }) {
  const canMove = enabled && hasCapability(desc, 'setJoints');
  const [mode, setMode] = useState('');
  const [rb, setRb] = useState<ReadBack>({ values: null, at: null, error: null });
  const [targets, setTargets] = useState<Record<string, number> | null>(null);
  const [sent, setSent] = useState(false);
  const [sendError, setSendError] = useState<string | null>(null);
  const now = useNow(500);
  const active = useMemo(() => jointsOfMode(desc, mode), [desc, mode]);

  usePoll(async (signal) => {
    try {
      const r = await api.readState(iface, 'position', signal);
      if (signal.aborted) return;
      setRb({ values: r.values ?? [], at: Date.now(), error: null });
    } catch (err) {
      if (isAbort(err) || signal.aborted) return;
      setRb((prev) => ({ ...prev, error: errorText(err) }));
    }
  }, READBACK_INTERVAL_MS, enabled, iface);

  // Sliders start where the hand is; with no read-back at all, at the defaults.
  useEffect(() => {
    if (targets) return;
    if (rb.values) setTargets(initialTargets(desc, rb.values));
    else if (rb.error) setTargets(initialTargets(desc, null));
  }, [rb, targets, desc]);

  const senderRef = useRef<LatestSender<{ mode: string; values: number[] }> | null>(null);
  useEffect(() => {
    const s = new LatestSender<{ mode: string; values: number[] }>({
      send: (req, signal) => api.setJoints(iface, req.mode, req.values, signal),
      minIntervalMs: SEND_INTERVAL_MS,
      onResult: (err) => setSendError(err && !isAbort(err) ? errorText(err) : null),
    });
    senderRef.current = s;
    return () => s.dispose();
  }, [iface]);

  const pushTargets = (next: Record<string, number>) => {
    setTargets(next);
    setSent(true);
    senderRef.current?.push({ mode, values: jointsRequestValues(desc, mode, next) });
  };

  const move = (id: string, v: number) => {
    if (!targets) return;
    pushTargets({ ...targets, [id]: v });
  };

  const status = readBackStatus(rb, now);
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
        {!hasCapability(desc, 'setJoints') && <p class="hint">此型号不支持写入关节目标，只显示读回位置。</p>}
        <div class="ct-legend hint">
          <span><span class="ct-swatch ct-swatch-target" /> 目标（滑块）</span>
          <span><span class="ct-swatch ct-swatch-rb" /> 读回位置</span>
          {!sent && <span>尚未发送任何目标</span>}
        </div>
        <div class="ct-joint-header" aria-hidden="true"><span>关节</span><span /><span><span>目标</span><span>读回</span></span></div>
        {groups.map((g) => (
          <div class="ct-group" key={g.name}>
            {g.name && groups.length > 1 && <h4 class="ct-group-title">{g.name}</h4>}
            {g.joints.map(({ joint, index }) => (
              <JointSlider
                key={joint.id}
                joint={joint}
                target={targets?.[joint.id] ?? null}
                readBack={rb.values?.[index] ?? null}
                stale={status !== 'live'}
                disabled={!canMove || !targets || !active.has(joint.id)}
                inMode={active.has(joint.id)}
                onInput={(v) => move(joint.id, v)}
              />
            ))}
          </div>
        ))}
        {hasCapability(desc, 'setJoints') && (
          <div class="row ct-joint-actions">
            <Button disabled={!canMove || !targets} onClick={() => pushTargets(initialTargets(desc, null))} title="所有关节回到描述中的默认位置">回到默认位置</Button>
            <Button disabled={!canMove || !rb.values || status !== 'live'} onClick={() => setTargets(initialTargets(desc, rb.values))} title="滑块跳到手的当前位置（不发送）">滑块对齐读回</Button>
          </div>
        )}
      </Card>
      <HandActions iface={iface} desc={desc} enabled={enabled} />
    </div>
  );
}

function JointSlider({ joint, target, readBack, stale, disabled, inMode, onInput }: {
  joint: Joint; target: number | null; readBack: number | null; stale: boolean; disabled: boolean; inMode: boolean; onInput: (v: number) => void;
}) {
  const unit = joint.unit ? ` ${joint.unit}` : '';
  const fmtRaw = (v: number) => `${Math.round(toRaw(joint, v) * 10) / 10}${unit}`;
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
          value={target ?? 0}
          disabled={disabled}
          aria-label={`${joint.name || joint.id} 目标`}
          onInput={(e) => onInput(Number(e.currentTarget.value))}
          data-testid="joint-slider"
        />
        {readBack !== null && (
          <span class={`ct-marker ${stale ? 'is-stale' : ''}`} style={{ left: `calc(8px + (100% - 16px) * ${Math.max(0, Math.min(1, readBack))})` }} aria-hidden="true" />
        )}
      </div>
      <div class="ct-joint-values">
        <span class="ct-target" title={target === null ? '' : fmtRaw(target)}>{target === null ? '—' : percent(target)}</span>
        <span class={`ct-rb ${stale ? 'is-stale' : ''}`} data-testid="joint-readback" data-value={readBack ?? ''} title={readBack === null ? '尚无读回' : `读回 ${fmtRaw(readBack)}`}>
          {readBack === null ? '—' : percent(readBack)}
        </span>
      </div>
    </div>
  );
}

function HandActions({ iface, desc, enabled }: { iface: string; desc: Descriptor; enabled: boolean }) {
  const canEnable = hasCapability(desc, 'enable');
  const canClear = hasCapability(desc, 'clearErrors');
  const canSpeed = hasCapability(desc, 'setSpeed');
  const canTorque = hasCapability(desc, 'setTorque');
  const [enBusy, doEnable] = useAction(async () => { await api.enable(iface); notify('success', '已使能'); }, '使能失败：');
  const [disBusy, doDisable] = useAction(async () => { await api.disable(iface); notify('success', '已失能'); }, '失能失败：');
  const [clrBusy, doClear] = useAction(async () => { await api.clearErrors(iface); notify('success', '已清除故障'); }, '清除故障失败：');
  if (!canEnable && !canClear && !canSpeed && !canTorque) return null;
  return (
    <Card title="整手操作">
      {(canEnable || canClear) && (
        <div class="row ct-hand-buttons">
          {canEnable && <Button variant="primary" busy={enBusy} disabled={!enabled} onClick={() => void doEnable()}>使能</Button>}
          {canEnable && <Button busy={disBusy} disabled={!enabled} onClick={() => void doDisable()}>失能</Button>}
          {canClear && <Button busy={clrBusy} disabled={!enabled} onClick={() => void doClear()} data-testid="clear-errors">清除故障</Button>}
        </div>
      )}
      {canSpeed && <LevelControl label="速度" testid="speed" enabled={enabled} send={(v) => api.setSpeed(iface, [v])} />}
      {canTorque && <LevelControl label="扭矩限制" testid="torque" enabled={enabled} send={(v) => api.setTorque(iface, [v])} />}
      {(canSpeed || canTorque) && <p class="hint">数值以满量程百分比下发，同一数值作用于全部通道。</p>}
    </Card>
  );
}

function LevelControl({ label, testid, enabled, send }: { label: string; testid: string; enabled: boolean; send: (v: number) => Promise<void> }) {
  const [v, setV] = useState(0.5);
  const [lastSent, setLastSent] = useState<number | null>(null);
  const [busy, apply] = useAction(async () => {
    await send(v);
    setLastSent(v);
  }, `设置${label}失败：`);
  return (
    <div class="ct-level" data-testid={`level-${testid}`}>
      <span class="ct-level-label">{label}</span>
      <input type="range" min={0} max={1} step={0.01} value={v} disabled={!enabled} onInput={(e) => setV(Number(e.currentTarget.value))} aria-label={label} />
      <span class="ct-level-value">{percent(v)}</span>
      <Button busy={busy} disabled={!enabled} onClick={() => void apply()}>应用</Button>
      <span class="hint ct-level-sent">{lastSent === null ? '本页尚未设置' : `已设置 ${percent(lastSent)}`}</span>
    </div>
  );
}
