// Synthetic hands for the unit tests: 21 landmarks in the tracker's
// normalised image coordinates, built from joint angles on a simple
// skeleton, so that tests can state a pose in anatomical terms.
import type { Finger, Point3 } from './features';

export interface FingerPose {
  /** Knuckle, middle and end joint flexion, degrees. */
  mcp: number;
  pip: number;
  dip: number;
  /** Sideways angle in the palm plane, degrees, towards the thumb side. */
  spread: number;
}

export interface ThumbPose {
  /** In-plane angle from the palm's long axis towards the thumb side, degrees. */
  abduction: number;
  /** Tilt out of the palm plane towards the palm side, degrees. */
  opposition: number;
  /** Flexion of the thumb's knuckle and end joint, degrees. */
  mcp: number;
  ip: number;
}

export interface HandPose {
  fingers: Record<Finger, FingerPose>;
  thumb: ThumbPose;
}

export interface Placement {
  side: 'left' | 'right';
  /** Image width / height. */
  aspect: number;
  /** Rotation of the whole hand in the image plane, degrees. */
  roll: number;
  /** Palm width in image heights. */
  size: number;
}

const DEG = Math.PI / 180;
type V = [number, number, number];
const add = (a: V, b: V): V => [a[0] + b[0], a[1] + b[1], a[2] + b[2]];
const mul = (a: V, k: number): V => [a[0] * k, a[1] * k, a[2] * k];
const lin = (a: V, ka: number, b: V, kb: number): V => add(mul(a, ka), mul(b, kb));
const unitV = (a: V): V => mul(a, 1 / Math.hypot(...a));

// Hand frame: u lateral (towards the thumb), v distal, n out of the palm.
const U: V = [1, 0, 0];
const VD: V = [0, 1, 0];
const N: V = [0, 0, 1];

const KNUCKLES: Record<Finger, [number, number]> = { index: [0.45, 1.0], middle: [0.15, 1.05], ring: [-0.15, 1.0], pinky: [-0.45, 0.9] };
const BONES: Record<Finger, [number, number, number]> = {
  index: [0.45, 0.27, 0.22], middle: [0.5, 0.3, 0.23], ring: [0.47, 0.28, 0.22], pinky: [0.36, 0.21, 0.2],
};

function finger(name: Finger, pose: FingerPose): V[] {
  const [bu, bv] = KNUCKLES[name];
  const mcp: V = [bu, bv, 0];
  const s = pose.spread * DEG;
  const dIn: V = lin(VD, Math.cos(s), U, Math.sin(s));
  const out: V[] = [mcp];
  let at = mcp;
  let theta = 0;
  [pose.mcp, pose.pip, pose.dip].forEach((bend, k) => {
    theta += bend * DEG;
    at = add(at, mul(lin(dIn, Math.cos(theta), N, Math.sin(theta)), BONES[name][k]));
    out.push(at);
  });
  return out;
}

function thumb(pose: ThumbPose): V[] {
  const cmc: V = [0.35, 0.25, 0];
  const a = pose.abduction * DEG;
  const o = pose.opposition * DEG;
  const d0 = lin(VD, Math.cos(a), U, Math.sin(a));
  const d = lin(d0, Math.cos(o), N, Math.sin(o));
  // The thumb curls towards the palm and the little finger.
  const toward = lin(U, -1, N, 1);
  const w = unitV(add(toward, mul(d, -(toward[0] * d[0] + toward[1] * d[1] + toward[2] * d[2]))));
  const lengths = [0.4, 0.3, 0.25];
  const out: V[] = [cmc];
  let at = cmc;
  let theta = 0;
  [0, pose.mcp, pose.ip].forEach((bend, k) => {
    theta += bend * DEG;
    at = add(at, mul(lin(d, Math.cos(theta), w, Math.sin(theta)), lengths[k]));
    out.push(at);
  });
  return out;
}

/** The 21 landmarks of `pose`, palm towards the camera, as the tracker reports them in selfie mode. */
export function syntheticHand(pose: HandPose, place: Partial<Placement> = {}): Point3[] {
  const { side = 'right', aspect = 4 / 3, roll = 0, size = 0.22 } = place;
  const local: V[] = [[0, 0, 0], ...thumb(pose.thumb)];
  for (const f of ['index', 'middle', 'ring', 'pinky'] as Finger[]) local.push(...finger(f, pose.fingers[f]));
  // In the mirrored image a right hand with its palm to the camera has its
  // thumb on the left, fingers up, and the palm faces the camera (smaller z
  // is nearer). A left hand is its mirror image.
  const sx = side === 'right' ? -1 : 1;
  const r = roll * DEG;
  return local.map(([u, v, n]) => {
    const x0 = sx * u;
    const y0 = -v;
    const x = x0 * Math.cos(r) - y0 * Math.sin(r);
    const y = x0 * Math.sin(r) + y0 * Math.cos(r);
    // Back to normalised coordinates: x in image widths, z on the x scale.
    return { x: (0.5 * aspect + x * size) / aspect, y: 0.75 + y * size, z: (-n * size) / aspect };
  });
}

const straight = (spread: number): FingerPose => ({ mcp: 0, pip: 0, dip: 0, spread });

export const POSES: Record<'open' | 'fist' | 'pinch' | 'spread' | 'together', HandPose> = {
  open: {
    fingers: { index: straight(8), middle: straight(0), ring: straight(-6), pinky: straight(-14) },
    thumb: { abduction: 55, opposition: 10, mcp: 3, ip: 5 },
  },
  fist: {
    fingers: {
      index: { mcp: 85, pip: 100, dip: 60, spread: 0 },
      middle: { mcp: 85, pip: 100, dip: 60, spread: 0 },
      ring: { mcp: 85, pip: 100, dip: 60, spread: 0 },
      pinky: { mcp: 85, pip: 100, dip: 60, spread: 0 },
    },
    thumb: { abduction: -10, opposition: 40, mcp: 30, ip: 40 },
  },
  pinch: {
    fingers: { index: { mcp: 40, pip: 50, dip: 20, spread: 0 }, middle: straight(0), ring: straight(-6), pinky: straight(-14) },
    thumb: { abduction: 20, opposition: 35, mcp: 15, ip: 20 },
  },
  spread: {
    fingers: { index: straight(25), middle: straight(0), ring: straight(-18), pinky: straight(-42) },
    thumb: { abduction: 65, opposition: 5, mcp: 0, ip: 0 },
  },
  together: {
    fingers: { index: straight(0), middle: straight(0), ring: straight(0), pinky: straight(0) },
    thumb: { abduction: 15, opposition: 5, mcp: 0, ip: 0 },
  },
};
