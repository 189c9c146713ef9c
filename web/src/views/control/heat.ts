// Tactile sensor layout and the fixed colour scale of the heatmaps. A fixed
// scale (not one stretched to each frame's maximum) keeps a light touch
// looking light and makes frames comparable over time.
import type { Descriptor, Tactile } from '../../api/types';

export interface TactilePad {
  /** Finger index of GET tactile?finger=. */
  finger: number;
  name: string;
  /** Declared size; null where the hand reports it with each reading. */
  rows: number | null;
  cols: number | null;
}

const FINGER_NAMES = ['大拇指', '食指', '中指', '无名指', '小拇指'];

function fingerName(i: number): string {
  return FINGER_NAMES[i] ?? `手指 ${i + 1}`;
}

/** The tactile pads a model declares, in finger order. */
export function tactilePads(d: Descriptor): TactilePad[] {
  const ct = d.can?.tactile;
  if (ct) {
    return (ct.commands ?? []).map((_, i) => ({ finger: i, name: fingerName(i), rows: ct.rows, cols: ct.cols }));
  }
  const ft = d.canfd?.tactile;
  if (!ft) return [];
  if (ft.sensors?.length) {
    // Sensor n is read as finger n - 1.
    return ft.sensors.map((s) => ({
      finger: s.id - 1,
      name: s.name || `传感器 ${s.id}`,
      rows: ft.dynamic ? null : s.rows || ft.rows || null,
      cols: ft.dynamic ? null : s.cols || ft.cols || null,
    }));
  }
  return Array.from({ length: ft.fingers ?? 0 }, (_, i) => ({
    finger: i,
    name: fingerName(i),
    rows: ft.dynamic ? null : ft.rows || null,
    cols: ft.dynamic ? null : ft.cols || null,
  }));
}

export interface Grid { rows: number; cols: number; cells: number[] }

/**
 * The cell grid of one reading: the declared size where there is one, else
 * the size the reading carries. Missing cells are 0; surplus ones dropped.
 */
export function tactileGrid(pad: TactilePad, t: Tactile): Grid | null {
  const rows = pad.rows ?? t.rows;
  const cols = pad.cols ?? t.cols;
  if (!rows || !cols || rows < 0 || cols < 0) return null;
  const data = t.data ?? [];
  const cells = Array.from({ length: rows * cols }, (_, i) => {
    const v = data[i];
    return typeof v === 'number' && Number.isFinite(v) ? v : 0;
  });
  return { rows, cols, cells };
}

export function nonZeroCells(cells: number[]): number {
  return cells.reduce((n, v) => (v !== 0 ? n + 1 : n), 0);
}

// Fixed value range of the colour scale per model family. The classic hands
// send one pressure byte per cell; the CAN FD hands report one byte per
// cell as well (kPa on the T8), so both span a full byte.
const TACTILE_RANGE: Record<Descriptor['family'], { min: number; max: number }> = {
  can: { min: 0, max: 255 },
  canfd: { min: 0, max: 255 },
};

export function tactileRange(d: Descriptor): { min: number; max: number } {
  return TACTILE_RANGE[d.family] ?? { min: 0, max: 255 };
}

// Dark blue through teal and yellow to red: readable on light and dark
// backgrounds, and ordered in lightness up to the yellow.
const STOPS: [number, [number, number, number]][] = [
  [0, [15, 23, 42]],
  [0.25, [30, 64, 175]],
  [0.5, [13, 148, 136]],
  [0.75, [250, 204, 21]],
  [1, [220, 38, 38]],
];

/** Colour of `v` on the fixed scale [min, max]; values outside are clamped. */
export function heatColor(v: number, min: number, max: number): [number, number, number] {
  const t = max > min && Number.isFinite(v) ? Math.max(0, Math.min(1, (v - min) / (max - min))) : 0;
  for (let i = 1; i < STOPS.length; i++) {
    const [t1, c1] = STOPS[i];
    if (t <= t1) {
      const [t0, c0] = STOPS[i - 1];
      const f = (t - t0) / (t1 - t0);
      return [0, 1, 2].map((k) => Math.round(c0[k] + f * (c1[k] - c0[k]))) as [number, number, number];
    }
  }
  return STOPS[STOPS.length - 1][1];
}

/** CSS gradient of the scale, for the legend. */
export function heatGradientCSS(): string {
  return `linear-gradient(to right, ${STOPS.map(([t, c]) => `rgb(${c.join(',')}) ${t * 100}%`).join(', ')})`;
}
