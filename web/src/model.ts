// Helpers over model descriptors shared by the views. Joint targets cross
// the API as fractions 0..1 of each joint's range; position read-back comes
// back the same way, one value per joint in descriptor order.
import type { Capability, Descriptor, Joint, ReadSpec } from './api/types';

export function hasCapability(d: Descriptor | undefined, cap: Capability): boolean {
  return !!d?.capabilities?.includes(cap);
}

export function joints(d: Descriptor | undefined): Joint[] {
  return d?.joints ?? [];
}

/** The joint ids a joints request with `mode` carries, in order. */
export function positionJointOrder(d: Descriptor, mode: string): string[] {
  const m = d.controlModes?.find((c) => c.id === mode);
  if (m) return m.jointRefs;
  return joints(d).map((j) => j.id);
}

/** A normalised value clamped to 0..1; anything not a finite number is 0. */
export function clamp01(v: number): number {
  return Number.isFinite(v) ? Math.max(0, Math.min(1, v)) : 0;
}

/**
 * Items grouped by their display group (e.g. joints by `group`), groups in
 * order of first appearance and items in their given order.
 */
export function groupByDisplayGroup<T>(items: readonly T[], groupOf: (item: T) => string): { name: string; items: T[] }[] {
  const groups: { name: string; items: T[] }[] = [];
  const byName = new Map<string, { name: string; items: T[] }>();
  for (const item of items) {
    const name = groupOf(item);
    let g = byName.get(name);
    if (!g) {
      g = { name, items: [] };
      byName.set(name, g);
      groups.push(g);
    }
    g.items.push(item);
  }
  return groups;
}

/** Raw value of a normalised target, as the hand sees it. */
export function toRaw(j: Joint, v: number): number {
  return j.min + Math.max(0, Math.min(1, v)) * (j.max - j.min);
}

/** Normalised value of a raw one, clamped to 0..1 (0 for an empty range). */
export function toNormalised(j: Joint, raw: number): number {
  if (j.max === j.min) return 0;
  return Math.max(0, Math.min(1, (raw - j.min) / (j.max - j.min)));
}

/** The joint's default pose as a normalised value. */
export function defaultNormalised(j: Joint): number {
  return toNormalised(j, j.default);
}

/** Declared state reads: classic CAN first, then CAN FD (first kind wins). */
export function stateReads(d: Descriptor | undefined): ReadSpec[] {
  if (!d) return [];
  const out: ReadSpec[] = [];
  const seen = new Set<string>();
  for (const r of [...(d.can?.reads ?? []), ...(d.canfd?.reads ?? [])]) {
    if (seen.has(r.kind)) continue;
    seen.add(r.kind);
    out.push(d.can?.reads?.includes(r) ? { ...r, writable: false } : r);
  }
  return out;
}

/** Texts for state kinds, used where a read declares no label of its own. */
export const STATE_KIND_TEXT: Record<string, string> = {
  position: '位置',
  speed: '速度',
  acceleration: '加速度',
  torque: '扭矩',
  current: '电流',
  voltage: '电压',
  temperature: '温度',
  error: '故障码',
  normalForce: '法向力',
  proximity: '接近',
};
