import { describe, expect, test } from 'vitest';
import { descriptor } from './catalogue.testutil';
import { groupJoints, initialTargets, jointsOfMode, jointsRequestValues, readBackStatus } from './joints';

describe('joints request values', () => {
  const r5 = descriptor('R5');
  const t8 = descriptor('T8');
  // Distinct target per joint: its index / 100, so order is visible.
  const targetsOf = (d: typeof r5) => Object.fromEntries((d.joints ?? []).map((j, i) => [j.id, i / 100]));

  test.each([
    ['R5 yaw mode carries the five yaw joints in the mode order', r5, 'yaw', [0.01, 0.02, 0.03, 0.04, 0.05]],
    ['R5 roll mode carries one joint', r5, 'roll', [0]],
    ['R5 tip mode', r5, 'tip', [0.11, 0.12, 0.13, 0.14, 0.15]],
    ['R5 without a mode carries every joint in descriptor order', r5, '', Array.from({ length: 16 }, (_, i) => i / 100)],
    ['an unknown mode falls back to every joint', r5, 'nope', Array.from({ length: 16 }, (_, i) => i / 100)],
    ['T8 position mode is the full vector', t8, 'position', Array.from({ length: 20 }, (_, i) => i / 100)],
  ])('%s', (_name, d, mode, expected) => {
    expect(jointsRequestValues(d, mode, targetsOf(d))).toEqual(expected);
  });

  test('values are clamped and missing targets become 0', () => {
    const r2 = descriptor('R2');
    expect(jointsRequestValues(r2, '', { thumb: 1.5, thumb_rot: -0.2, index: NaN, middle: 0.5 })).toEqual([1, 0, 0, 0.5, 0, 0]);
  });

  test('the joints of a mode are the ones a slider may move', () => {
    expect([...jointsOfMode(r5, 'root1')]).toEqual(['thumb_root1', 'index_root1', 'middle_root1', 'ring_root1', 'pinky_root1']);
  });
});

test('joints are grouped by display group in order of first appearance', () => {
  const groups = groupJoints(descriptor('T8'));
  expect(groups.map((g) => g.name)).toEqual(['侧摆', '横滚', '指根 1', '指根 2', '指尖']);
  expect(groups.reduce((n, g) => n + g.joints.length, 0)).toBe(20);
  // Each joint keeps its descriptor index (read-back values are indexed by it).
  expect(groups[1].joints).toEqual([{ joint: expect.objectContaining({ id: 'yaw_0' }), index: 1 }]);
  expect(groupJoints(descriptor('R2')).map((g) => g.name)).toEqual(['']);
});

test('sliders start at the read-back, or at the defaults without one', () => {
  const t8 = descriptor('T8');
  const rb = Array.from({ length: 20 }, (_, i) => (i === 3 ? 1.2 : 0.25));
  const fromRb = initialTargets(t8, rb);
  expect(fromRb.yaw_2).toBe(1);
  expect(fromRb.tip_4).toBe(0.25);
  const fromDefaults = initialTargets(t8, null);
  expect(fromDefaults.roll_0).toBeCloseTo(128 / 255);
  expect(fromDefaults.yaw_0).toBeCloseTo(50 / 255);
});

test.each([
  ['no read yet', { values: null, at: null, error: null }, 'waiting'],
  ['fresh read', { values: [0.5], at: 9000, error: null }, 'live'],
  ['old read', { values: [0.5], at: 7000, error: null }, 'stale'],
  ['latest read failed', { values: [0.5], at: 9900, error: 'x' }, 'failed'],
] as const)('read-back status: %s', (_n, rb, expected) => {
  expect(readBackStatus({ ...rb, values: rb.values ? [...rb.values] : null }, 10000, 2000)).toBe(expected);
});
