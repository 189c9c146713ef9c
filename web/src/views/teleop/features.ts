// Hand features from the 21 landmarks of a tracked hand: how far each
// finger is bent, how far neighbouring fingers are spread and where the
// thumb points. Every feature is a fraction 0..1 so that the per-model
// tables can map it onto joint ranges without knowing any geometry.
//
// All features are intrinsic to the hand: angles between bones and
// distances between landmarks, measured in the hand's own frame (the palm
// plane spanned by the wrist and the index and little finger knuckles, the
// lateral axis pointing from the little finger to the index finger). A hand
// and its mirror image therefore give the same features, which is what lets
// a left hand drive a right robot hand (and the other way round) as its
// mirror image without flipping any sign, and what makes the mirrored camera
// preview irrelevant to the maths.

export interface Point3 { x: number; y: number; z: number }

/** Landmark indices of the hand model (wrist, then four per digit). */
export const LM = {
  wrist: 0,
  thumb: [1, 2, 3, 4],
  index: [5, 6, 7, 8],
  middle: [9, 10, 11, 12],
  ring: [13, 14, 15, 16],
  pinky: [17, 18, 19, 20],
} as const;

/** Bones drawn in the preview overlay. */
export const HAND_BONES: [number, number][] = [
  [0, 1], [1, 2], [2, 3], [3, 4],
  [0, 5], [5, 6], [6, 7], [7, 8],
  [5, 9], [9, 10], [10, 11], [11, 12],
  [9, 13], [13, 14], [14, 15], [15, 16],
  [13, 17], [0, 17], [17, 18], [18, 19], [19, 20],
];

export type Finger = 'index' | 'middle' | 'ring' | 'pinky';
export const FINGERS: Finger[] = ['index', 'middle', 'ring', 'pinky'];

export type FeatureId =
  | 'thumb.flex' | 'thumb.root' | 'thumb.tip' | 'thumb.abd' | 'thumb.opp'
  | `${Finger}.${'flex' | 'root' | 'mid' | 'tip' | 'distal' | 'spread'}`
  | 'hand.spread';

export type Features = Record<FeatureId, number>;

const FINGER_TEXT: Record<Finger, string> = { index: '食指', middle: '中指', ring: '无名指', pinky: '小指' };

/** What each feature measures, as users read it in the retargeting table. */
export const FEATURE_TEXT = {
  ...(Object.fromEntries(FINGERS.flatMap((f) => [
    [`${f}.flex`, `${FINGER_TEXT[f]}弯曲（三关节平均）`],
    [`${f}.root`, `${FINGER_TEXT[f]}根关节弯曲`],
    [`${f}.mid`, `${FINGER_TEXT[f]}中间关节弯曲`],
    [`${f}.tip`, `${FINGER_TEXT[f]}末端关节弯曲`],
    [`${f}.distal`, `${FINGER_TEXT[f]}中间＋末端关节弯曲`],
    [`${f}.spread`, f === 'middle' ? '中指张开（取手指整体张开）' : `${FINGER_TEXT[f]}张开（相对${f === 'pinky' ? '无名指' : '中指'}）`],
  ])) as Record<`${Finger}.${string}`, string>),
  'thumb.flex': '拇指弯曲（根＋尖）',
  'thumb.root': '拇指根关节弯曲',
  'thumb.tip': '拇指指间关节弯曲',
  'thumb.abd': '拇指外展（离开食指）',
  'thumb.opp': '拇指对掌（横过掌心）',
  'hand.spread': '手指整体张开',
} as Record<FeatureId, string>;

const DEG = Math.PI / 180;

// Angle ranges (degrees) that map onto 0..1. The lower bound is a dead band:
// a relaxed, open hand is never perfectly straight, and a few degrees of
// hyperextension read as bending by an unsigned angle.
const RANGE = {
  mcp: [8, 85],
  pip: [8, 100],
  dip: [8, 70],
  thumbMcp: [5, 50],
  thumbIp: [8, 75],
  // In-plane angle of the thumb away from the index metacarpal.
  thumbAbd: [12, 55],
  // Spread between neighbouring fingers.
  indexSpread: [3, 22],
  ringSpread: [3, 16],
  pinkySpread: [3, 24],
} as const;

// Where the thumb tip is across the palm, in palm widths from the little
// finger's knuckle towards the index finger's: well beyond the index side
// when the thumb is out, over the palm when it is opposed.
const OPP_OUT = 1.6;
const OPP_IN = 0.25;

function sub(a: Point3, b: Point3): Point3 { return { x: a.x - b.x, y: a.y - b.y, z: a.z - b.z }; }
function dot(a: Point3, b: Point3): number { return a.x * b.x + a.y * b.y + a.z * b.z; }
function cross(a: Point3, b: Point3): Point3 {
  return { x: a.y * b.z - a.z * b.y, y: a.z * b.x - a.x * b.z, z: a.x * b.y - a.y * b.x };
}
function norm(a: Point3): number { return Math.hypot(a.x, a.y, a.z); }
function scale(a: Point3, k: number): Point3 { return { x: a.x * k, y: a.y * k, z: a.z * k }; }
function unit(a: Point3): Point3 {
  const n = norm(a);
  return n > 1e-9 ? scale(a, 1 / n) : { x: 0, y: 0, z: 0 };
}

/** Unsigned angle between two vectors, radians (0 when either is null). */
function angle(a: Point3, b: Point3): number {
  const na = norm(a);
  const nb = norm(b);
  if (na < 1e-9 || nb < 1e-9) return 0;
  return Math.acos(Math.max(-1, Math.min(1, dot(a, b) / (na * nb))));
}

/** Maps a value in [lo, hi] onto 0..1, clamped. */
export function ramp(v: number, lo: number, hi: number): number {
  if (!Number.isFinite(v)) return 0;
  return Math.max(0, Math.min(1, (v - lo) / (hi - lo)));
}

function rampDeg(rad: number, [lo, hi]: readonly [number, number]): number {
  return ramp(rad / DEG, lo, hi);
}

/**
 * Puts landmarks into one isotropic space. The tracker gives x as a fraction
 * of the image width, y of its height, and z on the scale of x; measuring
 * everything in image heights keeps angles true on a wide image.
 */
export function toSpace(landmarks: readonly Point3[], aspect: number): Point3[] {
  const a = aspect > 0 && Number.isFinite(aspect) ? aspect : 1;
  return landmarks.map((p) => ({ x: p.x * a, y: p.y, z: (p.z ?? 0) * a }));
}

/**
 * The features of one hand. `landmarks` are the tracker's 21 normalised
 * landmarks; `aspect` is the image's width / height.
 */
export function handFeatures(landmarks: readonly Point3[], aspect = 1): Features {
  if (landmarks.length < 21) throw new Error(`手部关键点应为 21 个，收到 ${landmarks.length} 个`);
  const p = toSpace(landmarks, aspect);
  const wrist = p[LM.wrist];
  const indexMcp = p[LM.index[0]];
  const pinkyMcp = p[LM.pinky[0]];
  // Palm frame: lateral (little finger → index finger), distal and normal.
  // The normal's orientation differs between a hand and its mirror image,
  // so it is only ever used to project onto the palm plane, never as a sign.
  const lateral = unit(sub(indexMcp, pinkyMcp));
  const normal = unit(cross(sub(indexMcp, wrist), sub(pinkyMcp, wrist)));
  const inPlane = (v: Point3) => sub(v, scale(normal, dot(v, normal)));
  const distal = unit(inPlane(sub(p[LM.middle[0]], wrist)));
  const palmWidth = Math.max(norm(sub(indexMcp, pinkyMcp)), 1e-6);

  const f = {} as Features;
  const dirs: Partial<Record<Finger, Point3>> = {};
  for (const name of FINGERS) {
    const [mcp, pip, dip, tip] = LM[name].map((i) => p[i]);
    const proximal = sub(pip, mcp);
    const middle = sub(dip, pip);
    const distalBone = sub(tip, dip);
    // The knuckle bends the finger out of the palm plane; its sideways
    // play (spread) stays in the plane. So its flexion is the proximal
    // phalanx's elevation from the plane, whatever the finger's spread.
    const elevation = Math.atan2(Math.abs(dot(proximal, normal)), norm(inPlane(proximal)));
    const root = rampDeg(elevation, RANGE.mcp);
    const mid = rampDeg(angle(proximal, middle), RANGE.pip);
    const end = rampDeg(angle(middle, distalBone), RANGE.dip);
    f[`${name}.root`] = root;
    f[`${name}.mid`] = mid;
    f[`${name}.tip`] = end;
    f[`${name}.distal`] = (mid + end) / 2;
    f[`${name}.flex`] = (root + mid + end) / 3;
    dirs[name] = inPlane(proximal);
  }
  // Spread: angle between neighbouring proximal phalanges in the palm plane.
  // A bent finger's projection is short and its direction unreliable, and a
  // robot finger closes at its neutral sideways position, so bending fades
  // spread out.
  const spread = (a: Finger, b: Finger, range: readonly [number, number]) =>
    rampDeg(angle(dirs[a]!, dirs[b]!), range) * (1 - Math.max(f[`${a}.root`], f[`${b}.root`]));
  f['index.spread'] = spread('index', 'middle', RANGE.indexSpread);
  f['ring.spread'] = spread('ring', 'middle', RANGE.ringSpread);
  f['pinky.spread'] = spread('pinky', 'ring', RANGE.pinkySpread);
  f['hand.spread'] = (f['index.spread'] + f['ring.spread'] + f['pinky.spread']) / 3;
  f['middle.spread'] = f['hand.spread'];

  const [cmc, tmcp, ip, ttip] = LM.thumb.map((i) => p[i]);
  f['thumb.root'] = rampDeg(angle(sub(tmcp, cmc), sub(ip, tmcp)), RANGE.thumbMcp);
  f['thumb.tip'] = rampDeg(angle(sub(ip, tmcp), sub(ttip, ip)), RANGE.thumbIp);
  f['thumb.flex'] = (f['thumb.root'] + f['thumb.tip']) / 2;
  // Abduction: the thumb's direction in the palm plane, as an angle from the
  // distal axis towards the index side (the lateral axis is anatomical, so
  // this holds for either hand). A thumb pointing across the palm is below 0.
  const thumbDir = inPlane(sub(ttip, tmcp));
  const abd = Math.atan2(dot(thumbDir, lateral), dot(thumbDir, distal));
  f['thumb.abd'] = rampDeg(abd, RANGE.thumbAbd);
  f['thumb.opp'] = ramp(dot(sub(ttip, pinkyMcp), lateral) / palmWidth, OPP_OUT, OPP_IN);
  return f;
}

/** Mirrors landmarks left to right, as the camera preview does. */
export function mirrorLandmarks<T extends Point3>(landmarks: readonly T[]): T[] {
  return landmarks.map((p) => ({ ...p, x: 1 - p.x }));
}
