// Retargeting tables: for each hand model, which hand feature drives each
// joint and how. A row maps its feature's 0..1 linearly onto the joint's
// normalised range from `at0` (feature 0: finger straight, fingers together,
// thumb in) to `at1` (feature 1: fully bent, spread, opposed); `at0` above
// `at1` is an inverted joint. A row without a feature holds the joint at its
// default.
//
// Directions and working ranges follow the catalogue's own poses: on R2,
// R3, R4, R5, T2, T3, T4 and T8 a finger is open at 1 and closed at 0; on
// R7 and T6 it is open at 0. Sideways joints rest at their middle (R5, R7,
// T6) or near the bottom (R3, R4, T8) and rise as the fingers spread.
import type { Descriptor } from '../../api/types';
import { defaultNormalised, joints } from '../../model';
import type { FeatureId, Features, Finger } from './features';

export interface MapRow {
  joint: string;
  feature: FeatureId | null;
  at0: number;
  at1: number;
}

type Table = MapRow[];

const row = (joint: string, feature: FeatureId | null, at0 = 0, at1 = 1): MapRow => ({ joint, feature, at0, at1 });
const FINGERS: Finger[] = ['index', 'middle', 'ring', 'pinky'];

// R2, T2 and T3: one flexion joint per finger, thumb bend and thumb rotation.
function sixJoints(): Table {
  return [
    row('thumb', 'thumb.flex', 1, 0.25),
    row('thumb_rot', 'thumb.opp', 1, 0.1),
    ...FINGERS.map((f) => row(f, `${f}.flex`, 1, 0)),
  ];
}

const R3: Table = [
  ...sixJoints(),
  row('index_swing', 'index.spread', 0, 0.8),
  row('ring_swing', 'ring.spread', 0, 0.6),
  row('pinky_swing', 'pinky.spread', 0, 0.8),
  row('thumb_swing', 'thumb.abd', 1, 0),
];

const R5: Table = [
  row('thumb_roll', 'thumb.opp', 1, 0.1),
  row('thumb_yaw', 'thumb.abd', 0, 1),
  row('index_yaw', 'index.spread', 0.5, 0.8),
  row('middle_yaw', 'hand.spread', 0.5, 0.6),
  row('ring_yaw', 'ring.spread', 0.5, 0.7),
  row('pinky_yaw', 'pinky.spread', 0.5, 0.8),
  row('thumb_root1', 'thumb.root', 1, 0.25),
  ...FINGERS.map((f) => row(`${f}_root1`, `${f}.root`, 1, 0)),
  row('thumb_tip', 'thumb.tip', 1, 0.3),
  ...FINGERS.map((f) => row(`${f}_tip`, `${f}.distal`, 1, 0)),
];

const R7: Table = [
  row('j1', 'thumb.root', 0, 0.8),
  row('j2', 'thumb.tip', 0, 0.8),
  row('j3', 'thumb.abd', 1, 0),
  row('j4', 'thumb.opp', 0, 0.9),
  row('j5', 'ring.spread', 0.5, 0.7),
  row('j6', 'ring.distal'),
  row('j7', 'ring.root'),
  row('j8', 'middle.root'),
  row('j9', 'middle.distal'),
  row('j10', 'pinky.root'),
  row('j11', 'pinky.distal'),
  row('j12', 'pinky.spread', 0.5, 0.8),
  row('j13', 'hand.spread', 0.5, 0.6),
  row('j14', 'index.spread', 0.5, 0.8),
  row('j15', 'index.root'),
  row('j16', 'index.distal'),
  // The wrist is not tracked: it stays where it is by default.
  row('j17', null),
];

const T4: Table = [...sixJoints(), row('thumbswing', 'thumb.abd', 0, 1)];

const T6: Table = [
  row('m1', 'thumb.root', 0, 0.8),
  row('m2', 'thumb.tip', 0, 0.8),
  row('m3', 'thumb.abd', 1, 0),
  row('m4', 'thumb.opp', 0, 0.9),
  row('m5', 'index.spread', 0.5, 0.8),
  row('m6', 'index.root'),
  row('m7', 'index.distal'),
  row('m8', 'hand.spread', 0.5, 0.6),
  row('m9', 'middle.root'),
  row('m10', 'middle.distal'),
  row('m11', 'ring.spread', 0.5, 0.7),
  row('m12', 'ring.root'),
  row('m13', 'ring.distal'),
  row('m14', 'pinky.spread', 0.5, 0.8),
  row('m15', 'pinky.root'),
  row('m16', 'pinky.distal'),
];

const T8_FINGERS: [number, Finger][] = [[1, 'index'], [2, 'middle'], [3, 'ring'], [4, 'pinky']];
const T8: Table = [
  row('roll_0', 'thumb.abd', 0.25, 0.75),
  row('yaw_0', 'thumb.opp', 0.2, 0.85),
  row('yaw_1', 'index.spread', 0.2, 0.7),
  row('yaw_2', 'hand.spread', 0.2, 0.4),
  row('yaw_3', 'ring.spread', 0.2, 0.55),
  row('yaw_4', 'pinky.spread', 0.2, 0.7),
  row('root1_0', 'thumb.root', 1, 0.25),
  ...T8_FINGERS.map(([i, f]) => row(`root1_${i}`, `${f}.root`, 1, 0)),
  ...T8_FINGERS.map(([i, f]) => row(`root2_${i}`, `${f}.mid`, 1, 0)),
  row('tip_0', 'thumb.tip', 1, 0.3),
  ...T8_FINGERS.map(([i, f]) => row(`tip_${i}`, `${f}.tip`, 1, 0.2)),
];

export const RETARGET_TABLES: Record<string, Table> = {
  R2: sixJoints(),
  T2: sixJoints(),
  T3: sixJoints(),
  R3,
  R4: R3,
  R5,
  R7,
  T4,
  T6,
  T8,
};

/** The table of a model, or null when there is none. */
export function tableFor(model: string | undefined): Table | null {
  return (model && RETARGET_TABLES[model]) || null;
}

/** A row's joint value for a feature value, clamped to 0..1. */
export function mapValue(r: MapRow, featureValue: number): number {
  const f = Math.max(0, Math.min(1, Number.isFinite(featureValue) ? featureValue : 0));
  return Math.max(0, Math.min(1, r.at0 + (r.at1 - r.at0) * f));
}

/** The mode of a joints request and the joint ids its values stand for. */
export interface JointRequest {
  mode: string;
  ids: string[];
}

/**
 * What a joints request of this model carries. Teleoperation always sends
 * every joint at once. A model that only accepts complete position vectors
 * declares exactly one control mode covering all joints in order, and that
 * mode is used; every other model takes the empty mode with one value per
 * joint in descriptor order, which for a model with partial modes (R5)
 * writes all of its axis groups.
 */
export function jointRequestShape(d: Descriptor): JointRequest {
  const ids = joints(d).map((j) => j.id);
  if (d.canfd?.positionWritePolicy === 'full-vector' && d.controlModes?.length === 1) {
    return { mode: d.controlModes[0].id, ids: d.controlModes[0].jointRefs };
  }
  return { mode: '', ids };
}

/**
 * The normalised joint vector for `features`, in the order of
 * `jointRequestShape(d).ids`. Joints that the table does not name hold
 * their default.
 */
export function retarget(d: Descriptor, table: Table, features: Features): number[] {
  const byJoint = new Map(table.map((r) => [r.joint, r]));
  const byId = new Map(joints(d).map((j) => [j.id, j]));
  return jointRequestShape(d).ids.map((id) => {
    const r = byJoint.get(id);
    if (r?.feature) return mapValue(r, features[r.feature]);
    const j = byId.get(id);
    return j ? defaultNormalised(j) : 0;
  });
}

/** True when two joint vectors differ by less than `eps` everywhere. */
export function nearlySame(a: readonly number[], b: readonly number[], eps = 1 / 512): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (Math.abs(a[i] - b[i]) >= eps) return false;
  return true;
}
