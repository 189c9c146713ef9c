// Joint bookkeeping of the control view: which values a joints request
// carries, how joints are grouped on screen, and how old a read-back may be
// before it is no longer shown as the hand's current position.
import type { Descriptor, Joint } from '../../api/types';
import { clamp01, defaultNormalised, groupByDisplayGroup, joints, positionJointOrder } from '../../model';

/** The values of a joints request for `mode`, in the order the mode declares. */
export function jointsRequestValues(d: Descriptor, mode: string, targets: Record<string, number>): number[] {
  return positionJointOrder(d, mode).map((id) => clamp01(targets[id]));
}

/** Ids of the joints that a joints request with `mode` moves. */
export function jointsOfMode(d: Descriptor, mode: string): Set<string> {
  return new Set(positionJointOrder(d, mode));
}

export interface JointGroup { name: string; joints: { joint: Joint; index: number }[] }

/** Joints grouped by their display group, groups in order of first appearance. */
export function groupJoints(d: Descriptor): JointGroup[] {
  const indexed = joints(d).map((joint, index) => ({ joint, index }));
  return groupByDisplayGroup(indexed, (x) => x.joint.group ?? '').map((g) => ({ name: g.name, joints: g.items }));
}

/**
 * Initial slider targets: the hand's read-back where one exists (so that
 * moving one slider does not throw the other joints to another pose), else
 * each joint's default.
 */
export function initialTargets(d: Descriptor, readBack: number[] | null): Record<string, number> {
  const out: Record<string, number> = {};
  joints(d).forEach((j, i) => {
    const rb = readBack?.[i];
    out[j.id] = typeof rb === 'number' && Number.isFinite(rb) ? clamp01(rb) : defaultNormalised(j);
  });
  return out;
}

/** A read-back older than this is shown as stale rather than current. */
export const READBACK_STALE_MS = 2000;

export interface ReadBack {
  values: number[] | null;
  /** Time of the last successful read (ms), or null before the first. */
  at: number | null;
  error: string | null;
}

export type ReadBackStatus = 'waiting' | 'live' | 'stale' | 'failed';

export function readBackStatus(rb: ReadBack, now: number, staleMs = READBACK_STALE_MS): ReadBackStatus {
  if (rb.error) return 'failed';
  if (rb.at === null || !rb.values) return 'waiting';
  return now - rb.at > staleMs ? 'stale' : 'live';
}
