// Which of the user's hands is tracked, and whether it drives the robot hand.
//
// The tracker names a hand "Left" or "Right" on the assumption that the
// image it sees is mirrored, as a selfie camera shows it. We run it with
// `selfieMode` on: it flips each camera frame itself before detection, so
// its labels name the user's real hands and its landmarks are in mirrored
// image coordinates, exactly as the preview (a mirrored <video>) shows
// them. Without selfie mode the labels would come out swapped.
//
// The features are the same for a hand and its mirror image (see
// features.ts), and the catalogue's joint values mean the same thing for a
// left and a right hand of one model, so the user's left hand can drive a
// right robot hand as its mirror image: same pose, other side.

export type HandSide = 'left' | 'right';
export type HandLabel = 'Left' | 'Right';

/** The user's hand that the tracker saw, from its label. */
export function trackedSide(label: HandLabel | string, selfieMode: boolean): HandSide {
  const left = label === 'Left';
  // Without selfie mode the tracker labels the unmirrored image as if it
  // were mirrored, which swaps the sides.
  return left === selfieMode ? 'left' : 'right';
}

/** Which of the user's hands may drive the robot hand. */
export type FollowPolicy = 'any' | 'same' | 'opposite';

export const FOLLOW_TEXT: Record<FollowPolicy, string> = {
  any: '任意一只手',
  same: '与机械手同侧的手',
  opposite: '与机械手对侧的手（镜像）',
};

export const HAND_SIDE_TEXT: Record<HandSide, string> = { left: '左手', right: '右手' };

export interface FollowDecision {
  /** The tracked hand drives the robot hand. */
  follow: boolean;
  /** It does so as a mirror image (the sides differ). */
  mirrored: boolean;
}

/**
 * Decides whether the tracked hand drives a robot hand on `robotSide`
 * ("left", "right" or anything else for unknown). A robot hand of unknown
 * side follows any hand: there is no side to compare with.
 */
export function followDecision(policy: FollowPolicy, tracked: HandSide, robotSide: string): FollowDecision {
  if (robotSide !== 'left' && robotSide !== 'right') return { follow: true, mirrored: false };
  const mirrored = tracked !== robotSide;
  switch (policy) {
    case 'same': return { follow: !mirrored, mirrored };
    case 'opposite': return { follow: mirrored, mirrored };
    default: return { follow: true, mirrored };
  }
}
