import { describe, expect, test } from 'vitest';
import { FINGERS, handFeatures, mirrorLandmarks, type Features } from './features';
import { POSES, syntheticHand } from './synthetic';

const feat = (pose: keyof typeof POSES, place = {}) => handFeatures(syntheticHand(POSES[pose], place), (place as { aspect?: number }).aspect ?? 4 / 3);

describe('hand features', () => {
  test('an open hand is straight with the thumb out; a fist is bent with the thumb across the palm', () => {
    const open = feat('open');
    const fist = feat('fist');
    for (const f of FINGERS) {
      expect(open[`${f}.flex`], f).toBeLessThan(0.1);
      expect(fist[`${f}.flex`], f).toBeGreaterThan(0.85);
      expect(fist[`${f}.root`], f).toBeGreaterThan(0.85);
      expect(fist[`${f}.spread`], f).toBeLessThan(0.05);
    }
    expect(open['thumb.flex']).toBeLessThan(0.15);
    expect(open['thumb.abd']).toBeGreaterThan(0.7);
    expect(open['thumb.opp']).toBeLessThan(0.1);
    expect(fist['thumb.flex']).toBeGreaterThan(0.4);
    expect(fist['thumb.abd']).toBeLessThan(0.1);
    expect(fist['thumb.opp']).toBeGreaterThan(0.7);
  });

  test('a pinch bends only the index finger, part way, and brings the thumb in', () => {
    const pinch = feat('pinch');
    const open = feat('open');
    expect(pinch['index.flex']).toBeGreaterThan(0.2);
    expect(pinch['index.flex']).toBeLessThan(0.7);
    for (const f of ['middle', 'ring', 'pinky'] as const) expect(pinch[`${f}.flex`], f).toBeLessThan(0.1);
    expect(pinch['thumb.opp']).toBeGreaterThan(open['thumb.opp'] + 0.3);
    expect(pinch['thumb.opp']).toBeLessThan(feat('fist')['thumb.opp']);
  });

  test('spread fingers read as spread, fingers held together as not', () => {
    const spread = feat('spread');
    const together = feat('together');
    for (const k of ['index.spread', 'ring.spread', 'pinky.spread', 'hand.spread'] as const) {
      expect(spread[k], k).toBeGreaterThan(0.8);
      expect(together[k], k).toBeLessThan(0.05);
    }
    // Spreading is not bending.
    for (const f of FINGERS) expect(spread[`${f}.flex`], f).toBeLessThan(0.05);
  });

  const close = (a: Features, b: Features) => {
    for (const k of Object.keys(a) as (keyof Features)[]) expect(a[k], k).toBeCloseTo(b[k], 6);
  };

  test.each(['open', 'fist', 'pinch', 'spread'] as const)('%s: a left hand gives the same features as the right hand it mirrors', (pose) => {
    const right = syntheticHand(POSES[pose], { side: 'right' });
    const left = syntheticHand(POSES[pose], { side: 'left' });
    expect(left).toEqual(mirrorLandmarks(right).map((p) => ({ ...p, x: expect.closeTo(p.x, 9) })));
    close(handFeatures(left, 4 / 3), handFeatures(right, 4 / 3));
  });

  test('features do not depend on the image shape or the hand\'s tilt in the image', () => {
    const base = feat('pinch', { aspect: 1 });
    close(feat('pinch', { aspect: 16 / 9 }), base);
    close(feat('pinch', { aspect: 16 / 9, roll: 35 }), base);
    close(feat('pinch', { aspect: 4 / 3, roll: -50, size: 0.12 }), base);
    // Ignoring the aspect ratio of a wide image distorts the angles.
    const wrongAspect = handFeatures(syntheticHand(POSES.pinch, { aspect: 16 / 9, roll: 35 }), 1);
    expect(Math.abs(wrongAspect['index.flex'] - base['index.flex']) + Math.abs(wrongAspect['thumb.opp'] - base['thumb.opp'])).toBeGreaterThan(0.02);
  });

  test('every feature of every pose is a fraction 0..1', () => {
    for (const pose of Object.keys(POSES) as (keyof typeof POSES)[]) {
      for (const [k, v] of Object.entries(feat(pose, { roll: 20 }))) {
        expect(v, `${pose} ${k}`).toBeGreaterThanOrEqual(0);
        expect(v, `${pose} ${k}`).toBeLessThanOrEqual(1);
      }
    }
  });

  test('an incomplete landmark list is refused', () => {
    expect(() => handFeatures(syntheticHand(POSES.open).slice(0, 20))).toThrow('21');
  });
});
