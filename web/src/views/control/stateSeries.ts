// Rolling history of one state kind for the time plot, and the per-value
// labels of a kind.
import type { Descriptor, ReadSpec } from '../../api/types';
import { joints } from '../../model';

/** Appends one reading to per-value series, keeping the last `capacity` samples. */
export function appendSample(series: number[][], values: number[], capacity: number): number[][] {
  // A reading of another length (the model changed) starts a new history.
  const base = series.length === values.length ? series : values.map(() => []);
  return values.map((v, i) => {
    const s = base[i].length >= capacity ? base[i].slice(base[i].length - capacity + 1) : base[i].slice();
    s.push(v);
    return s;
  });
}

/** Label of value `i` of a kind: declared labels, else joint names when there is one value per joint. */
export function valueLabel(d: Descriptor, spec: ReadSpec, i: number, count: number): string {
  const l = spec.labels?.[i];
  if (l) return l;
  const js = joints(d);
  if (count === js.length && js[i]) return js[i].name || js[i].id;
  return `#${i + 1}`;
}

/** Parses a comma or blank separated list of raw state values. */
export function parseRawValues(text: string): { ok: true; values: number[] } | { ok: false; error: string } {
  const parts = text.split(/[\s,，]+/).filter(Boolean);
  if (parts.length === 0) return { ok: false, error: '请输入至少一个数值' };
  const values: number[] = [];
  for (const p of parts) {
    if (!/^\d+$/.test(p) || Number(p) > 255) return { ok: false, error: `“${p}”不是 0~255 的整数` };
    values.push(Number(p));
  }
  return { ok: true, values };
}
