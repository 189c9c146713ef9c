// Function-code commands as the panel offers them: grouping, the write
// form's fields and limits, checking what the user typed before anything is
// sent, and hexadecimal display of reply frames.
import type { CANCommandResult, CANCommandSpec, Descriptor } from '../../api/types';

export const CATEGORY_TEXT: Record<string, string> = {
  motion: '运动',
  sensor: '传感器',
  status: '状态',
  device: '设备信息',
  tactile: '触觉',
  configuration: '参数配置',
};
const CATEGORY_ORDER = ['motion', 'status', 'sensor', 'tactile', 'device', 'configuration'];

export interface CommandGroup { category: string; title: string; commands: CANCommandSpec[] }

export function commandGroups(d: Descriptor): CommandGroup[] {
  const byCat = new Map<string, CANCommandSpec[]>();
  for (const c of d.can?.commands ?? []) {
    const list = byCat.get(c.category) ?? [];
    list.push(c);
    byCat.set(c.category, list);
  }
  const rank = (c: string) => {
    const i = CATEGORY_ORDER.indexOf(c);
    return i < 0 ? CATEGORY_ORDER.length : i;
  };
  return [...byCat.keys()]
    .sort((a, b) => rank(a) - rank(b) || a.localeCompare(b))
    .map((category) => ({ category, title: CATEGORY_TEXT[category] ?? category, commands: byCat.get(category)! }));
}

export interface WriteField { label: string; default: number; min: number; max: number }

/** The write limits of a command: `max` 0 stands for a full byte. */
export function writeLimits(c: CANCommandSpec): { min: number; max: number } {
  return { min: c.write?.min ?? 0, max: c.write?.max ? c.write.max : 255 };
}

/** The value fields of a write; empty for a fixed payload or no write. */
export function writeFields(c: CANCommandSpec, d?: Descriptor): WriteField[] {
  const w = c.write;
  if (!w || w.fixed?.length) return [];
  const { min, max } = writeLimits(c);
  const js = d?.joints ?? [];
  const perJoint = js.length > 0 && (w.fields ?? []).length === js.length && (w.fields ?? []).every((f) => /^J\d+$/.test(f));
  return (w.fields ?? []).map((field, i) => {
    // "J1"… name joints: call them what the sliders call them.
    const label = perJoint ? js[i].name || js[i].id : field;
    const def = w.defaults?.[i];
    return { label, default: typeof def === 'number' ? Math.max(min, Math.min(max, def)) : min, min, max };
  });
}

export function isFixedWrite(c: CANCommandSpec): boolean {
  return !!c.write?.fixed?.length;
}

export type Checked = { ok: true; values: number[] } | { ok: false; error: string };

/** Checks the typed field texts; integers within the command's limits only. */
export function checkWriteValues(c: CANCommandSpec, texts: string[]): Checked {
  if (isFixedWrite(c)) return { ok: true, values: [] };
  const fields = writeFields(c);
  if (texts.length !== fields.length) return { ok: false, error: `需要 ${fields.length} 个参数，收到 ${texts.length} 个` };
  const values: number[] = [];
  for (let i = 0; i < fields.length; i++) {
    const f = fields[i];
    const t = texts[i].trim();
    const v = /^[+-]?\d+$/.test(t) ? Number(t) : /^0x[0-9a-f]+$/i.test(t) ? parseInt(t, 16) : NaN;
    if (!Number.isInteger(v) || v < f.min || v > f.max) {
      return { ok: false, error: `参数“${f.label}”必须为 ${f.min}~${f.max} 的整数` };
    }
    values.push(v);
  }
  return { ok: true, values };
}

export function hexByte(b: number): string {
  return (b & 0xff).toString(16).toUpperCase().padStart(2, '0');
}

export function hexBytes(bytes: readonly number[] | null | undefined): string {
  return (bytes ?? []).map(hexByte).join(' ');
}

/** A CAN identifier: three digits for standard ids, eight for extended ones. */
export function hexId(id: number): string {
  const digits = id > 0x7ff ? 8 : 3;
  return '0x' + (id >>> 0).toString(16).toUpperCase().padStart(digits, '0');
}

/**
 * The field values a query's answer carries, or null when the answer does
 * not hold them: the first reply frame, after the function code, the read
 * payload and the write prefix it echoes.
 */
export function valuesFromReply(c: CANCommandSpec, r: CANCommandResult): number[] | null {
  const fields = writeFields(c);
  const data = r.frames?.[0]?.data;
  if (!fields.length || !data || data[0] !== c.code) return null;
  let rest = data.slice(1);
  const strip = (prefix: readonly number[] | undefined) => {
    if (prefix?.length && prefix.every((b, i) => rest[i] === b)) rest = rest.slice(prefix.length);
  };
  strip(c.read?.payload);
  strip(c.write?.prefix);
  if (rest.length < fields.length) return null;
  const values = rest.slice(0, fields.length);
  return values.every((v, i) => v >= fields[i].min && v <= fields[i].max) ? values : null;
}
