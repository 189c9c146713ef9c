// One tab per declared state kind: the latest values with labels and units,
// a short time plot, and for kinds the hand accepts, a raw write form.
import { openEnd } from '../../ui/handShape';
import { useState } from 'preact/hooks';
import { errorText } from '../../api/client';
import type { Descriptor, ReadSpec } from '../../api/types';
import { STATE_KIND_TEXT, joints, stateReads } from '../../model';
import { api, estop, notify } from '../../state';
import { TimePlot, PLOT_COLORS } from '../../ui/TimePlot';
import { Button, Card, Empty, ErrorBox, LatchedNote, confirmDialog, percent } from '../../ui/components';
import { useNow, usePoll, useWidth } from './hooks';
import { isAbort } from './poller';
import { READBACK_STALE_MS } from './joints';
import { appendSample, describeStateWrite, faultText, parseRawValues, valueLabel } from './stateSeries';

const STATE_INTERVAL_MS = 400;
const HISTORY = 75;

export function kindTitle(r: ReadSpec): string {
  return r.label || STATE_KIND_TEXT[r.kind] || r.kind;
}

export function StatePanel({ iface, desc, enabled }: { iface: string; desc: Descriptor; enabled: boolean }) {
  const reads = stateReads(desc);
  const [kind, setKind] = useState(reads[0]?.kind ?? '');
  const spec = reads.find((r) => r.kind === kind);
  if (!spec) return <Empty>此型号没有声明可读取的状态。</Empty>;
  return (
    <div class="ct-state">
      <div class="ct-subtabs" role="tablist">
        {reads.map((r) => (
          <button key={r.kind} role="tab" aria-selected={r.kind === kind} class={`ct-subtab ${r.kind === kind ? 'active' : ''}`} onClick={() => setKind(r.kind)} data-testid={`state-tab-${r.kind}`}>
            {kindTitle(r)}
          </button>
        ))}
      </div>
      <KindView key={spec.kind} iface={iface} desc={desc} spec={spec} enabled={enabled} />
    </div>
  );
}

function KindView({ iface, desc, spec, enabled }: { iface: string; desc: Descriptor; spec: ReadSpec; enabled: boolean }) {
  const [values, setValues] = useState<number[] | null>(null);
  const [at, setAt] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [series, setSeries] = useState<number[][]>([]);
  const [plotRef, width] = useWidth<HTMLDivElement>(480);
  const now = useNow(1000);

  usePoll(async (signal) => {
    try {
      const r = await api.readState(iface, spec.kind, signal);
      if (signal.aborted) return;
      const vals = r.values ?? [];
      setValues(vals);
      setAt(Date.now());
      setError(null);
      setSeries((s) => appendSample(s, vals, HISTORY));
    } catch (err) {
      if (isAbort(err) || signal.aborted) return;
      setError(errorText(err));
    }
  }, STATE_INTERVAL_MS, enabled, spec.kind);

  const isPosition = spec.kind === 'position';
  // Fault codes are flags, not quantities: a plot of them says nothing.
  const isFault = spec.kind === 'error';
  const stale = at !== null && now - at > READBACK_STALE_MS;
  const fmt = (v: number) => (isPosition ? percent(v) : `${Math.round(v * 100) / 100}`);
  const unit = isPosition ? '' : spec.unit ?? '';

  return (
    <div class="ct-kind" data-testid={`state-${spec.kind}`}>
      <Card
        title={<>{kindTitle(spec)}{unit && <span class="hint">（{unit}）</span>}</>}
        actions={<span class="hint">{error ? '读取失败' : at === null ? '正在读取…' : stale ? '数据已过时' : `每 ${STATE_INTERVAL_MS} ms 读取一次`}</span>}
      >
        {!enabled && <p class="hint">设备离线，无法读取。</p>}
        <ErrorBox text={error && `读取“${kindTitle(spec)}”失败：${error}`} />
        {!isFault && series.length > 0 && series[0].length > 1 && (
          <div class="hint ct-plot-range">
            纵轴 {isPosition ? positionAxisText(desc) : `${fmt(Math.min(...series.flat()))} ~ ${fmt(Math.max(...series.flat()))}`}，最近 {series[0].length} 次读数
          </div>
        )}
        {isFault && values && (
          <p class="hint" data-testid="fault-summary">
            {values.every((v) => v === 0) ? '所有关节无故障。' : `${values.filter((v) => v !== 0).length} 个关节报告故障；可在“关节控制”中清除故障后在此核对。`}
          </p>
        )}
        <div class="ct-plot" ref={plotRef} hidden={isFault}>
          {series.length > 0 && series[0].length > 1 ? (
            <TimePlot series={series} width={width} height={140} min={isPosition ? 0 : undefined} max={isPosition ? 1 : undefined} />
          ) : (
            <div class="ct-plot-empty hint" style={{ height: '140px' }}>{values ? '正在积累数据…' : '尚无数据'}</div>
          )}
        </div>
        {values && (
          <div class={`ct-values ${stale ? 'is-stale' : ''}`}>
            {values.map((v, i) => (
              <div class="ct-value" key={i}>
                <span class="ct-value-swatch" style={{ background: PLOT_COLORS[i % PLOT_COLORS.length] }} />
                <span class="ct-value-label">{valueLabel(desc, spec, i, values.length)}</span>
                {isFault ? (
                  <span class={`ct-value-num ${v !== 0 ? 'is-fault' : ''}`} data-testid="fault-code" data-code={v}>{faultText(v)}</span>
                ) : (
                  <span class="ct-value-num"><span class="mono">{fmt(v)}</span>{unit && <span class="ct-value-unit"> {unit}</span>}</span>
                )}
              </div>
            ))}
          </div>
        )}
      </Card>
      {spec.writable && <StateWriteForm iface={iface} desc={desc} spec={spec} enabled={enabled} />}
    </div>
  );
}

/** The position plot's axis, with the way the bending joints go. */
function positionAxisText(desc: Descriptor): string {
  return openEnd(desc) === 1 ? '0%（弯曲）~100%（张开）' : '0%（张开）~100%（弯曲）';
}

function StateWriteForm({ iface, desc, spec, enabled }: { iface: string; desc: Descriptor; spec: ReadSpec; enabled: boolean }) {
  const js = joints(desc);
  const [offset, setOffset] = useState(0);
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async (e: Event) => {
    e.preventDefault();
    const parsed = parseRawValues(text);
    if (!parsed.ok) {
      setError(parsed.error);
      return;
    }
    if (offset + parsed.values.length > js.length) {
      setError(`从偏移 ${offset} 起最多可写 ${js.length - offset} 个值`);
      return;
    }
    setError(null);
    // A raw write can move the hand or change its force: ask, as for
    // dangerous CAN commands, showing what goes where.
    const ok = await confirmDialog(`确认写入：${kindTitle(spec)}`, describeStateWrite(desc, kindTitle(spec), offset, parsed.values), { confirmText: '确认写入', danger: true });
    if (!ok) return;
    setBusy(true);
    setError(null);
    try {
      await api.writeState(iface, spec.kind, offset, parsed.values);
      notify('success', `已写入${kindTitle(spec)}（${parsed.values.length} 个值）`);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Card title={`写入${kindTitle(spec)}`}>
      <form class="ct-write" onSubmit={submit} data-testid={`state-write-${spec.kind}`}>
        <label>
          起始偏移 offset
          <select value={offset} disabled={!enabled} onChange={(e) => setOffset(Number(e.currentTarget.value))}>
            {js.map((_, i) => <option key={i} value={i}>{i}</option>)}
          </select>
        </label>
        <label class="ct-write-values">
          原始值（0~255，用逗号或空格分隔，从偏移处起依次写入）
          <input value={text} disabled={!enabled} placeholder="例如 60, 60, 60" onInput={(e) => setText(e.currentTarget.value)} />
        </label>
        <div><Button type="submit" variant="primary" busy={busy} disabled={!enabled || estop.value}>写入</Button></div>
        <LatchedNote />
      </form>
      <ErrorBox text={error} />
      <p class="hint">数值按原样写入手的状态块，不做单位换算；写入后可在上方读数中核对结果。</p>
    </Card>
  );
}
