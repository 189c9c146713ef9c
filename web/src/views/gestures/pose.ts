// Pose editing shared by the gesture and dance editors: which joints a pose
// carries under a control mode, how a pose becomes a joints request, what a
// full-vector model will refuse, and the sender that previews poses on a
// hand at a bounded rate where only the newest pose matters.
import type { Descriptor, Joint } from '../../api/types';
import { clamp01, defaultNormalised, groupByDisplayGroup, joints, positionJointOrder } from '../../model';
import { LatestSender, type SenderTimers } from '../../api/latestSender';

export type PoseValues = Record<string, number>;

/** True when every position write of the model must carry all joints. */
export function isFullVector(d: Descriptor | undefined): boolean {
  return d?.canfd?.positionWritePolicy === 'full-vector';
}

/** The joints a pose under `mode` carries, in request order. */
export function poseJoints(d: Descriptor, mode: string): Joint[] {
  const byId = new Map(joints(d).map((j) => [j.id, j]));
  return positionJointOrder(d, mode).map((id) => byId.get(id)).filter((j): j is Joint => !!j);
}

export interface JointGroup { name: string; joints: Joint[] }

/** Joints of a pose grouped by their display group, groups in first-seen order. */
export function groupJoints(list: Joint[]): JointGroup[] {
  return groupByDisplayGroup(list, (j) => j.group || '关节').map((g) => ({ name: g.name, joints: g.items }));
}

/** A pose where every joint of `mode` sits at its default. */
export function defaultPose(d: Descriptor, mode: string): PoseValues {
  const out: PoseValues = {};
  for (const j of poseJoints(d, mode)) out[j.id] = defaultNormalised(j);
  return out;
}

/**
 * The pose to edit from stored values: every joint of `mode` gets a value
 * (stored, else default) so that each slider has a position.
 */
export function completePose(d: Descriptor, mode: string, values: PoseValues): PoseValues {
  const out: PoseValues = {};
  for (const j of poseJoints(d, mode)) {
    const v = values[j.id];
    out[j.id] = typeof v === 'number' && Number.isFinite(v) ? clamp01(v) : defaultNormalised(j);
  }
  return out;
}

/** The value vector of a joints request for a pose (defaults where unset). */
export function requestValues(d: Descriptor, mode: string, values: PoseValues): number[] {
  const pose = completePose(d, mode, values);
  return poseJoints(d, mode).map((j) => pose[j.id]);
}

/**
 * A pose from a position read-back, which holds one value per joint in
 * descriptor order. Only the joints of `mode` are taken.
 */
export function poseFromReadback(d: Descriptor, mode: string, readback: number[]): PoseValues {
  const all = joints(d);
  if (readback.length < all.length) {
    throw new Error(`读回的位置数量（${readback.length}）少于型号 ${d.model} 的关节数（${all.length}）`);
  }
  const index = new Map(all.map((j, i) => [j.id, i]));
  const out: PoseValues = {};
  for (const j of poseJoints(d, mode)) out[j.id] = clamp01(readback[index.get(j.id)!]);
  return out;
}

/**
 * What the controller will refuse in one step of a full-vector model, in its
 * own words, or null when the step is acceptable (or the model is not
 * full-vector, where missing joints fall back to their defaults).
 */
export function fullVectorIssue(d: Descriptor | undefined, mode: string, values: PoseValues): string | null {
  if (!d || !isFullVector(d)) return null;
  const order = positionJointOrder(d, mode);
  for (const id of order) {
    const v = values[id];
    if (v === undefined) return `full-vector 位置帧缺少关节 "${id}" (${Object.keys(values).length}/${order.length})`;
    if (typeof v !== 'number' || !Number.isFinite(v) || v < 0 || v > 1) return `full-vector 关节 "${id}" 的归一化值必须为 0~1 有限数值`;
  }
  return null;
}

/** Moves the item at `from` by `delta` places; out-of-range moves change nothing. */
export function moveItem<T>(list: readonly T[], from: number, delta: number): T[] {
  const to = from + delta;
  if (from < 0 || from >= list.length || to < 0 || to >= list.length) return [...list];
  const out = [...list];
  const [item] = out.splice(from, 1);
  out.splice(to, 0, item);
  return out;
}

export function removeItem<T>(list: readonly T[], index: number): T[] {
  return list.filter((_, i) => i !== index);
}

/** A short text of a pose for step lists: the first joints as percentages. */
export function poseSummary(d: Descriptor | undefined, values: PoseValues, max = 6): string {
  const ids = d ? joints(d).map((j) => j.id).filter((id) => id in values) : Object.keys(values);
  const names = new Map((d ? joints(d) : []).map((j) => [j.id, j.name]));
  const parts = ids.slice(0, max).map((id) => `${names.get(id) ?? id} ${Math.round(clamp01(values[id]) * 100)}%`);
  if (ids.length > max) parts.push(`…共 ${ids.length} 个关节`);
  return parts.join('，') || '（无关节值）';
}

/**
 * The sender of pose previews: at most one request in flight, at least
 * `minIntervalMs` between request starts, the newest pose replacing any that
 * waits. A failed preview also drops what was waiting: repeating the same
 * error for every slider movement would only bury the first message.
 */
export function previewSender<P>(
  send: (pose: P) => Promise<void>,
  onError: (err: unknown) => void,
  minIntervalMs = 100,
  timers?: SenderTimers,
): LatestSender<P> {
  const sender: LatestSender<P> = new LatestSender<P>({
    send: (pose) => send(pose),
    minIntervalMs,
    onResult: (err) => {
      if (err === null) return;
      sender.cancel();
      onError(err);
    },
    timers,
  });
  return sender;
}
