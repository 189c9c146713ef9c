// Tactile heatmaps, one per declared pad, read one after another while the
// tab is shown. Colours use a fixed scale per model family (see heat.ts).
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../../api/client';
import type { Descriptor, Tactile } from '../../api/types';
import { api } from '../../state';
import { Card, Empty, ErrorBox } from '../../ui/components';
import { usePoll } from './hooks';
import { isAbort } from './poller';
import { heatColor, heatGradientCSS, nonZeroCells, tactileGrid, tactilePads, tactileRange, type Grid, type TactilePad } from './heat';

const TACTILE_INTERVAL_MS = 250;

interface PadState { reading: Tactile | null; error: string | null }

export function TactilePanel({ iface, desc, enabled }: { iface: string; desc: Descriptor; enabled: boolean }) {
  const pads = tactilePads(desc);
  const range = tactileRange(desc);
  const [state, setState] = useState<Record<number, PadState>>({});

  usePoll(async (signal) => {
    for (const pad of pads) {
      if (signal.aborted) return;
      try {
        const t = await api.tactile(iface, pad.finger, signal);
        if (signal.aborted) return;
        setState((s) => ({ ...s, [pad.finger]: { reading: t, error: null } }));
      } catch (err) {
        if (isAbort(err) || signal.aborted) return;
        setState((s) => ({ ...s, [pad.finger]: { reading: s[pad.finger]?.reading ?? null, error: errorText(err) } }));
      }
    }
  }, TACTILE_INTERVAL_MS, enabled, iface);

  if (pads.length === 0) return <Empty>此型号没有声明触觉传感器。</Empty>;
  return (
    <Card
      title="触觉传感器"
      actions={<Legend min={range.min} max={range.max} />}
    >
      {!enabled && <p class="hint">设备离线，无法读取触觉数据。</p>}
      <div class="ct-tactile-grid">
        {pads.map((pad) => <PadView key={pad.finger} pad={pad} st={state[pad.finger]} min={range.min} max={range.max} />)}
      </div>
      <p class="hint">{desc.canfd?.tactile?.dynamic ? '传感器尺寸由手在运行时报告。' : '点阵尺寸按型号描述显示。'}颜色按固定量程 {range.min}~{range.max} 着色，便于前后对比。</p>
    </Card>
  );
}

function Legend({ min, max }: { min: number; max: number }) {
  return (
    <span class="ct-legend-bar" data-testid="tactile-legend">
      <span class="mono">{min}</span>
      <span class="ct-legend-ramp" style={{ background: heatGradientCSS() }} />
      <span class="mono">{max}</span>
    </span>
  );
}

function PadView({ pad, st, min, max }: { pad: TactilePad; st: PadState | undefined; min: number; max: number }) {
  const t = st?.reading ?? null;
  const grid = t ? tactileGrid(pad, t) : null;
  const nz = grid ? nonZeroCells(grid.cells) : 0;
  const peak = grid ? Math.max(0, ...grid.cells) : 0;
  return (
    <div class="ct-pad" data-testid={`tactile-pad-${pad.finger}`} data-nonzero={grid ? String(nz) : ''}>
      <div class="ct-pad-head">
        <strong>{t?.name || pad.name}</strong>
        {t && !t.online && <span class="badge badge-off">无传感器</span>}
      </div>
      {grid ? <Heatmap grid={grid} min={min} max={max} /> : <div class="ct-pad-empty hint">{st?.error ? '读取失败' : '正在读取…'}</div>}
      <div class="hint ct-pad-meta">
        {grid ? `${grid.rows}×${grid.cols} · 峰值 ${peak}${t?.unit ? ' ' + t.unit : ''} · 非零 ${nz}` : ''}
      </div>
      {st?.error && <ErrorBox text={st.error} />}
    </div>
  );
}

function Heatmap({ grid, min, max }: { grid: Grid; min: number; max: number }) {
  const ref = useRef<HTMLCanvasElement>(null);
  const cell = Math.max(6, Math.min(18, Math.floor(160 / grid.cols)));
  const w = grid.cols * cell;
  const h = grid.rows * cell;
  useEffect(() => {
    const c = ref.current;
    const g = c?.getContext('2d');
    if (!c || !g) return;
    const dpr = window.devicePixelRatio || 1;
    c.width = w * dpr;
    c.height = h * dpr;
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    for (let r = 0; r < grid.rows; r++) {
      for (let col = 0; col < grid.cols; col++) {
        const [R, G, B] = heatColor(grid.cells[r * grid.cols + col], min, max);
        g.fillStyle = `rgb(${R},${G},${B})`;
        g.fillRect(col * cell, r * cell, cell - 1, cell - 1);
      }
    }
  }, [grid, min, max, cell, w, h]);
  return <canvas ref={ref} class="ct-heatmap" style={{ width: `${w}px`, height: `${h}px` }} role="img" aria-label={`${grid.rows}×${grid.cols} 触觉点阵`} />;
}
