// Teleoperation: the camera tracks the user's hand and the selected robot
// hand follows it, joint by joint, through the model's retargeting table.
import { byJointId, HandSchematic } from '../../ui/HandSchematic';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Descriptor, Device } from '../../api/types';
import { errorText } from '../../api/client';
import { descriptorOf, devices, devicesLoaded, estop } from '../../state';
import { hasCapability, joints } from '../../model';
import { Button, Card, Empty, ErrorBox, ModelBadge, percent, sideText } from '../../ui/components';
import { cameraAvailability } from './camera';
import { FEATURE_TEXT, type Features } from './features';
import { SMOOTHING_TEXT, type Smoothing } from './filter';
import { FOLLOW_TEXT, HAND_SIDE_TEXT, type FollowPolicy } from './handedness';
import { jointRequestShape, tableFor, type MapRow } from './retarget';
import { DEFAULT_OPTIONS, MAX_RATE, TeleopSession, type TeleopOptions } from './session';
import './teleop.css';

const OPTIONS_KEY = 'zelvix.teleop.options';
const DEVICE_KEY = 'zelvix.teleop.device';

function loadOptions(): TeleopOptions {
  try {
    const saved = JSON.parse(localStorage.getItem(OPTIONS_KEY) ?? 'null') as Partial<TeleopOptions> | null;
    const o = { ...DEFAULT_OPTIONS, ...(saved ?? {}) };
    // Anything unexpected falls back to the default rather than reaching the tracker.
    if (o.complexity !== 0 && o.complexity !== 1) o.complexity = DEFAULT_OPTIONS.complexity;
    if (!(o.smoothing in SMOOTHING_TEXT)) o.smoothing = DEFAULT_OPTIONS.smoothing;
    if (!(o.follow in FOLLOW_TEXT)) o.follow = DEFAULT_OPTIONS.follow;
    for (const k of ['minDetection', 'minTracking'] as const) {
      if (typeof o[k] !== 'number' || !(o[k] >= 0.1 && o[k] <= 0.95)) o[k] = DEFAULT_OPTIONS[k];
    }
    return o;
  } catch {
    return { ...DEFAULT_OPTIONS };
  }
}

function remember(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    /* private mode: the choice lasts for this page only */
  }
}

function drivable(d: Device): boolean {
  return d.online && hasCapability(descriptorOf(d.model), 'setJoints');
}

export function TeleopView() {
  const [options, setOptionsState] = useState<TeleopOptions>(loadOptions);
  const session = useMemo(() => new TeleopSession(options), []);
  const videoRef = useRef<HTMLVideoElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [iface, setIface] = useState(() => {
    try {
      return localStorage.getItem(DEVICE_KEY) ?? '';
    } catch {
      return '';
    }
  });

  const availability = cameraAvailability({
    secure: window.isSecureContext,
    hasMediaDevices: !!navigator.mediaDevices?.getUserMedia,
    host: window.location.hostname,
  });

  const candidates = devices.value.filter(drivable);
  const device = candidates.find((d) => d.iface === iface) ?? candidates[0];
  const desc = descriptorOf(device?.model);
  const table = tableFor(desc?.model);

  useEffect(() => {
    session.attach(videoRef.current, canvasRef.current);
    return () => session.dispose();
  }, []);

  useEffect(() => {
    session.setTarget(device && desc && table ? { iface: device.iface, side: device.side, descriptor: desc, table } : null);
  }, [device?.iface, device?.side, desc, table]);

  const setOptions = (patch: Partial<TeleopOptions>) => {
    const next = { ...options, ...patch };
    setOptionsState(next);
    session.setOptions(next);
    remember(OPTIONS_KEY, JSON.stringify(next));
  };

  // The latched stop ends sending at once; it is started again by hand.
  const latched = estop.value;
  useEffect(() => {
    if (latched) session.stopSending();
  }, [latched]);

  const phase = session.phase.value;
  const running = phase !== 'idle';
  const sending = session.sending.value;

  return (
    <div class="view teleop-view">
      <h2>遥操作</h2>
      {!availability.ok && (
        <div class="banner banner-warn teleop-banner" role="alert" data-testid="teleop-unavailable">{availability.text}</div>
      )}
      <div class="teleop-grid">
        <Card
          title="摄像头与手部追踪"
          actions={running ? (
            <Button variant="danger" onClick={() => session.stop()} data-testid="teleop-stop">停止</Button>
          ) : (
            <Button variant="primary" disabled={!availability.ok} onClick={() => void session.start()} data-testid="teleop-start">启动摄像头</Button>
          )}
        >
          <div class={`teleop-stage ${running ? 'is-live' : ''}`}>
            <video ref={videoRef} class="teleop-video" muted playsInline autoPlay />
            <canvas ref={canvasRef} class="teleop-overlay" aria-hidden="true" />
            {!running && <div class="teleop-stage-hint">摄像头未启动</div>}
          </div>
          <ErrorBox text={session.error.value} />
          <TrackingStatus session={session} robotSide={device?.side} />
          <OptionsForm options={options} onChange={setOptions} />
        </Card>
        <Card
          title="机械手"
          actions={sending ? (
            <Button variant="danger" onClick={() => session.stopSending()} data-testid="teleop-send-stop">停止发送</Button>
          ) : (
            <Button variant="primary" disabled={!running || !table || !device || latched} title={latched ? '急停已触发，解除后才能发送' : undefined} onClick={() => session.startSending()} data-testid="teleop-send">
              开始发送
            </Button>
          )}
        >
          <DevicePicker candidates={candidates} device={device} onPick={(i) => {
            setIface(i);
            remember(DEVICE_KEY, i);
          }} />
          {device && desc && !table && <ErrorBox text={`型号 ${desc.model} 没有重定向表，无法遥操作。`} />}
          {device && desc && table && (
            <>
              <SendStatus session={session} desc={desc} iface={device.iface} />
              <TeleopHand desc={desc} side={device.side} targets={session.targets.value} />
              <RetargetTable desc={desc} table={table} features={session.features.value} targets={session.targets.value} />
            </>
          )}
        </Card>
      </div>
    </div>
  );
}

function DevicePicker({ candidates, device, onPick }: { candidates: Device[]; device: Device | undefined; onPick: (iface: string) => void }) {
  if (!devicesLoaded.value) return <Empty>正在读取设备…</Empty>;
  if (!candidates.length) return <Empty>没有可以控制关节的在线设备。</Empty>;
  const d = descriptorOf(device?.model);
  return (
    <div class="row teleop-device">
      <label>
        设备
        <select value={device?.iface} onChange={(e) => onPick(e.currentTarget.value)} data-testid="teleop-device">
          {candidates.map((c) => <option key={c.iface} value={c.iface}>{c.iface} · {c.model} · {sideText(c.side)}</option>)}
        </select>
      </label>
      {device && <ModelBadge model={device.model} name={d?.displayName} color={d?.color} />}
      {device && <span class="hint">{d?.displayName ?? device.model}，{sideText(device.side)}</span>}
    </div>
  );
}

function trackingText(session: TeleopSession, robotSide: string | undefined): { text: string; tone: 'idle' | 'ok' | 'warn' } {
  const phase = session.phase.value;
  if (phase === 'idle') return { text: '未启动', tone: 'idle' };
  if (phase === 'starting') return { text: session.loadingModel.value ? '正在加载手部追踪模型…' : '正在打开摄像头…', tone: 'idle' };
  const hand = session.hand.value;
  if (hand === null) return { text: '等待画面…', tone: 'idle' };
  if (hand === false) return { text: '未检测到手', tone: 'warn' };
  const who = HAND_SIDE_TEXT[hand.side];
  if (!hand.follow) return { text: `检测到${who}，未跟随（当前设置只跟随${robotSide === hand.side ? '对侧' : '同侧'}的手）`, tone: 'warn' };
  const robot = robotSide === 'left' || robotSide === 'right' ? sideText(robotSide) : '';
  return { text: `正在追踪${who}${hand.mirrored && robot ? `（镜像驱动${robot}机械手）` : ''}`, tone: 'ok' };
}

function TrackingStatus({ session, robotSide }: { session: TeleopSession; robotSide: string | undefined }) {
  const t = trackingText(session, robotSide);
  return (
    <dl class="kv teleop-status">
      <dt>追踪</dt>
      <dd><span class={`teleop-dot tone-${t.tone}`} /> <span data-testid="teleop-tracking">{t.text}</span></dd>
      <dt>追踪帧率</dt>
      <dd>{session.phase.value === 'running' ? `${session.fps.value} 帧/秒` : '—'}</dd>
    </dl>
  );
}

function SendStatus({ session, desc, iface }: { session: TeleopSession; desc: Descriptor; iface: string }) {
  const shape = jointRequestShape(desc);
  const s = session.stats.value;
  const sending = session.sending.value;
  return (
    <>
      <dl class="kv teleop-status">
        <dt>发送</dt>
        <dd data-testid="teleop-sending">
          <span class={`teleop-dot tone-${sending ? (s?.failing ? 'warn' : 'ok') : 'idle'}`} />{' '}
          {sending ? `发送中 → ${iface}${s?.inFlight ? '（请求进行中）' : ''}` : '未发送'}
        </dd>
        <dt>发送频率</dt>
        <dd>{sending && s ? `${s.rate} 次/秒（上限 ${MAX_RATE}）` : '—'}</dd>
        <dt>已发送</dt>
        <dd>{s ? `${s.sent} 次成功，${s.failed} 次失败` : '—'}</dd>
        <dt>最近错误</dt>
        <dd class={s?.lastError ? 'teleop-error-text' : ''} data-testid="teleop-last-error">{s?.lastError ? errorText(s.lastError) : '无'}</dd>
        <dt>请求</dt>
        <dd class="hint" data-testid="teleop-request">
          {shape.mode ? <>模式 <code>{shape.mode}</code></> : '不指定控制模式（全部关节）'}，每次带全部 {shape.ids.length} 个关节的目标（归一化 0~1）
        </dd>
      </dl>
      <p class="hint">只在检测到手时发送；每次最多一个请求在途，新目标替换未发出的旧目标。开始发送后，此设备上正在播放的手势或手势舞会被停止。</p>
    </>
  );
}

function OptionsForm({ options, onChange }: { options: TeleopOptions; onChange: (p: Partial<TeleopOptions>) => void }) {
  return (
    <div class="teleop-options">
      <label>
        追踪模型
        <select value={String(options.complexity)} onChange={(e) => onChange({ complexity: e.currentTarget.value === '1' ? 1 : 0 })} data-testid="teleop-complexity">
          <option value="0">精简（lite，更快）</option>
          <option value="1">完整（full，更准）</option>
        </select>
      </label>
      <label>
        跟随
        <select value={options.follow} onChange={(e) => onChange({ follow: e.currentTarget.value as FollowPolicy })}>
          {(Object.keys(FOLLOW_TEXT) as FollowPolicy[]).map((k) => <option key={k} value={k}>{FOLLOW_TEXT[k]}</option>)}
        </select>
      </label>
      <label>
        平滑
        <select value={options.smoothing} onChange={(e) => onChange({ smoothing: e.currentTarget.value as Smoothing })}>
          {(Object.keys(SMOOTHING_TEXT) as Smoothing[]).map((k) => <option key={k} value={k}>{SMOOTHING_TEXT[k]}</option>)}
        </select>
      </label>
      <label>
        最小检测置信度 {options.minDetection.toFixed(2)}
        <input type="range" min={0.1} max={0.95} step={0.05} value={options.minDetection} onChange={(e) => onChange({ minDetection: Number(e.currentTarget.value) })} />
      </label>
      <label>
        最小追踪置信度 {options.minTracking.toFixed(2)}
        <input type="range" min={0.1} max={0.95} step={0.05} value={options.minTracking} onChange={(e) => onChange({ minTracking: Number(e.currentTarget.value) })} />
      </label>
    </div>
  );
}

function mappingText(r: MapRow): string {
  return `${percent(r.at0)} → ${percent(r.at1)}`;
}

/** The pose the tracked hand asks of the robot hand, drawn. */
function TeleopHand({ desc, side, targets }: { desc: Descriptor; side: string; targets: number[] | null }) {
  const ids = jointRequestShape(desc).ids;
  const byId = targets ? Object.fromEntries(ids.map((id, i) => [id, targets[i]])) : null;
  return (
    <div class="teleop-hand">
      <HandSchematic desc={desc} side={side} target={byJointId(byId)} size={150} testid="teleop-hand" title="遥操作目标手势" />
      <span class="hint">{byId ? '正在计算的目标手势（不是读回）' : '开始追踪后在此显示目标手势'}</span>
    </div>
  );
}

function RetargetTable({ desc, table, features, targets }: { desc: Descriptor; table: MapRow[]; features: Features | null; targets: number[] | null }) {
  const shape = jointRequestShape(desc);
  const rows = new Map(table.map((r) => [r.joint, r]));
  const names = new Map(joints(desc).map((j) => [j.id, j.name]));
  return (
    <div class="teleop-table-wrap">
      <p class="hint">
        重定向表（{desc.model}）：手部特征从 0（伸直、并拢、拇指收拢）变到 1（完全弯曲、张开、拇指对掌）时，关节目标按“映射”从左值线性变到右值；左值大于右值即反向。目标是计算值，不是从机械手读回的状态。
      </p>
      <table class="table teleop-table" data-testid="teleop-table">
        <thead>
          <tr><th>关节</th><th>驱动特征</th><th>映射</th><th class="num nowrap">特征值</th><th>目标</th></tr>
        </thead>
        <tbody>
          {shape.ids.map((id, i) => {
            const r = rows.get(id);
            const f = r?.feature && features ? features[r.feature] : null;
            const v = targets?.[i];
            return (
              <tr key={id}>
                <td class="nowrap"><span class="mono">{id}</span> <span class="hint">{names.get(id)}</span></td>
                <td>{r?.feature ? FEATURE_TEXT[r.feature] : <span class="hint">不跟随（保持默认值）</span>}</td>
                <td class="mono nowrap">{r?.feature ? mappingText(r) : '—'}{r?.feature && r.at0 > r.at1 && <span class="badge teleop-inv">反向</span>}</td>
                <td class="num mono">{f === null ? '—' : f.toFixed(2)}</td>
                <td>
                  <div class="teleop-bar-cell">
                    <div class="teleop-bar" role="meter" aria-valuemin={0} aria-valuemax={1} aria-valuenow={v ?? undefined} aria-label={`${id} 目标`}>
                      <div class="teleop-bar-fill" style={{ width: v === undefined ? '0%' : percent(v) }} />
                    </div>
                    <span class="mono teleop-bar-value">{v === undefined ? '—' : percent(v)}</span>
                  </div>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}
