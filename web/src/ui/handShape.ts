// The drawn hand: what each joint of a model moves, worked out from the
// descriptor alone (joint names and ids), and the pose those joints give a
// five-finger schematic. No model has artwork of its own, so a new model
// with the usual joint names is drawn without any change here.
import type { Descriptor, Joint } from '../api/types';
import { clamp01, joints } from '../model';

export type Finger = 0 | 1 | 2 | 3 | 4; // thumb, index, middle, ring, little finger
/** flex: bends the finger at its root; tip: bends its end; spread: moves it sideways; rotate: turns the thumb across the palm. */
export type JointRole = 'flex' | 'tip' | 'spread' | 'rotate' | 'wrist';

export interface JointPart {
  finger: Finger | null; // null for the wrist and for joints no finger name matches
  role: JointRole;
}

const FINGER_NAMES: [string, Finger][] = [['拇指', 0], ['食指', 1], ['中指', 2], ['无名指', 3], ['小指', 4]];
const FINGER_IDS: [RegExp, Finger][] = [[/thumb/i, 0], [/index/i, 1], [/middle/i, 2], [/ring/i, 3], [/pinky|little/i, 4]];

/** Which finger a joint belongs to and what it moves. */
export function jointPart(j: Joint): JointPart {
  const name = j.name ?? '';
  if (name.includes('手腕') || /wrist/i.test(j.id)) return { finger: null, role: 'wrist' };
  let finger: Finger | null = null;
  for (const [n, f] of FINGER_NAMES) if (name.includes(n)) { finger = f; break; }
  if (finger === null) for (const [re, f] of FINGER_IDS) if (re.test(j.id)) { finger = f; break; }
  let role: JointRole = 'flex';
  if (/旋|横摆/.test(name) || /_rot\b|_rot_|swing/i.test(j.id) && finger === 0) role = 'rotate';
  else if (/侧摆/.test(name) || /swing|yaw/i.test(j.id)) role = 'spread';
  else if (/尖/.test(name) || /tip/i.test(j.id)) role = 'tip';
  // Only the thumb turns across the palm; a sideways joint of another finger spreads it.
  if (role === 'rotate' && finger !== 0) role = 'spread';
  return { finger, role };
}

/**
 * Which end of the normalised range is the open hand, as the descriptor
 * declares it (`openAt`). Without a declaration: position bytes of the
 * classic CAN hands and of the HOP protocol count from the fist (1 = open),
 * the joint angles of the other CAN FD hands from the open hand.
 */
export function openEnd(d: Descriptor): 0 | 1 {
  if (d.openAt === 'max') return 1;
  if (d.openAt === 'min') return 0;
  if (d.family === 'can') return 1;
  return d.canfd?.protocol === 'hop' ? 1 : 0;
}

/** Whether the joint bends (or turns the thumb) and so has an open end. */
function hasOpenEnd(j: Joint): boolean {
  const { role } = jointPart(j);
  return role === 'flex' || role === 'tip' || role === 'rotate';
}

/**
 * Sliders read the same way on every model: the bent end on the left, the
 * open end on the right. This maps a joint's normalised wire value to its
 * slider position and back (the mapping is its own inverse); what is sent
 * stays the wire value.
 */
export function sliderValue(d: Descriptor, j: Joint, v: number): number {
  return hasOpenEnd(j) && openEnd(d) === 0 ? 1 - v : v;
}

/** How the ends of a joint's slider are named, or null where no name fits. */
export function directionLabels(_d: Descriptor, j: Joint): { low: string; high: string } | null {
  if (!hasOpenEnd(j)) return null;
  const { role } = jointPart(j);
  return role === 'rotate' ? { low: '内收', high: '外展' } : { low: '弯曲', high: '张开' };
}

export interface FingerPose {
  flex: number; // 0 open … 1 closed, at the root
  tip: number; // 0 straight … 1 bent, at the end
  spread: number; // -1 … 1 sideways
  rotate: number; // thumb only: 0 out … 1 across the palm
  present: boolean; // the model moves this finger at all
}

export interface HandPose {
  fingers: FingerPose[]; // five, thumb first
  wrist: number | null; // -1 … 1, or null without a wrist joint
}

/** value(i) is joint i's normalised value (descriptor order), or null when unknown. */
export function handPose(d: Descriptor, value: (i: number, j: Joint) => number | null | undefined): HandPose {
  const open = openEnd(d);
  const acc = Array.from({ length: 5 }, () => ({ flex: [] as number[], tip: [] as number[], spread: [] as number[], rotate: [] as number[] }));
  let wrist: number | null = null;
  joints(d).forEach((j, i) => {
    const raw = value(i, j);
    if (raw === null || raw === undefined || !Number.isFinite(raw)) return;
    const v = clamp01(raw);
    const closed = open === 1 ? 1 - v : v;
    const p = jointPart(j);
    if (p.role === 'wrist') { wrist = v * 2 - 1; return; }
    if (p.finger === null) return;
    const a = acc[p.finger];
    if (p.role === 'flex') a.flex.push(closed);
    else if (p.role === 'tip') a.tip.push(closed);
    else if (p.role === 'rotate') a.rotate.push(closed);
    else a.spread.push(v * 2 - 1);
  });
  const mean = (xs: number[]) => (xs.length ? xs.reduce((s, x) => s + x, 0) / xs.length : null);
  const fingers = acc.map((a) => {
    const flex = mean(a.flex);
    const tip = mean(a.tip);
    return {
      // A finger with one bending joint curls as a whole.
      flex: flex ?? tip ?? 0,
      tip: tip ?? flex ?? 0,
      spread: mean(a.spread) ?? 0,
      rotate: mean(a.rotate) ?? 0,
      present: a.flex.length + a.tip.length + a.spread.length + a.rotate.length > 0,
    };
  });
  return { fingers, wrist };
}

export type Point = [number, number];

// Geometry of the schematic, in a 200 × 220 box, seen from the back of a
// right hand (thumb on the left); a left hand is mirrored.
const PALM = { x: 55, y: 112, w: 92, h: 82 };
const BASES: Point[] = [[62, 170], [67, 112], [91, 108], [115, 112], [138, 120]];
const LENGTHS: number[][] = [[30, 24, 20], [34, 22, 18], [38, 25, 19], [35, 23, 18], [27, 18, 15]];
const DEG = Math.PI / 180;

/** The joints of one finger as points from its base to its tip. */
export function fingerPoints(f: Finger, p: FingerPose): Point[] {
  const [bx, by] = BASES[f];
  // Direction the finger points when open: straight up, the thumb out to the side.
  let dir = f === 0 ? -135 * DEG + p.rotate * 70 * DEG : -90 * DEG + p.spread * 12 * DEG;
  if (f !== 0) dir += (f - 2) * 6 * DEG;
  // Bending towards the viewer shortens each segment as seen from the back;
  // past a right angle the segment folds back over the palm.
  const bends = [p.flex * 80, p.flex * 20 + p.tip * 70, p.tip * 60];
  const pts: Point[] = [[bx, by]];
  let x = bx, y = by, bend = 0;
  for (let s = 0; s < 3; s++) {
    bend += bends[s];
    const len = LENGTHS[f][s] * Math.cos(bend * DEG);
    x += Math.cos(dir) * len;
    y += Math.sin(dir) * len;
    pts.push([Math.round(x * 10) / 10, Math.round(y * 10) / 10]);
  }
  return pts;
}

export const HAND_BOX = { width: 200, height: 220, palm: PALM };
