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
  // One value per joint: the joint's own name, as on the sliders (reads
  // label them "J1"… or with other words for the same joint).
  const js = joints(d);
  if (count === js.length && js[i]) return js[i].name || js[i].id;
  const l = spec.labels?.[i];
  if (l) return l;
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

/**
 * What a raw state write will do, for the confirmation: the hand, the kind
 * and each value next to the joint it lands on.
 */
export function describeStateWrite(d: Descriptor, kindText: string, offset: number, values: number[]): string {
  const js = joints(d);
  const lines = values.map((v, i) => {
    const j = js[offset + i];
    const name = j ? (j.name && j.name !== j.id ? `${j.name}（${j.id}）` : j.id) : `#${offset + i + 1}`;
    return `  ${name}：${v}`;
  });
  return `将向 ${d.displayName || d.model} 写入${kindText}原始值（不做单位换算），共 ${values.length} 个，可能使手运动或改变其受力：\n${lines.join('\n')}`;
}

/**
 * A fault code as people read it: 0 is no fault; otherwise the code in
 * hexadecimal and the bits it sets (each bit one fault condition of the
 * hand's firmware).
 */
export function faultText(code: number): string {
  if (!Number.isFinite(code) || code === 0) return '正常';
  const c = Math.round(code);
  const bits: number[] = [];
  for (let b = 0; b < 32; b++) if ((c >>> b) & 1) bits.push(b);
  return `故障 0x${c.toString(16).toUpperCase().padStart(2, '0')}（位 ${bits.join('、')}）`;
}
