import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { catalogue, descriptor } from '../views/control/catalogue.testutil';
import { directionLabels, fingerPoints, handPose, jointPart, sliderValue } from './handShape';

const presets = fileURLToPath(new URL('../../../config/presets/gestures/', import.meta.url));
function presetValues(name: string, model: string): Record<string, number> {
  const g = JSON.parse(readFileSync(presets + name + '.json', 'utf8'));
  return g.models[model].steps[0].values;
}

describe('jointPart', () => {
  it('places every joint of every built-in model on a finger or the wrist', () => {
    for (const d of catalogue()) {
      for (const j of d.joints ?? []) {
        const p = jointPart(j);
        expect(p.role === 'wrist' || p.finger !== null, `${d.model} ${j.id} ${j.name}`).toBe(true);
      }
    }
  });

  it.each([
    ['R2', 'thumb_rot', 0, 'rotate'],
    ['R3', 'ring_swing', 3, 'spread'],
    ['R5', 'thumb_roll', 0, 'rotate'],
    ['R5', 'index_tip', 1, 'tip'],
    ['R7', 'j5', 3, 'spread'],
    ['R7', 'j15', 1, 'flex'],
    ['T6', 'm4', 0, 'rotate'],
    ['T8', 'root2_4', 4, 'flex'],
  ])('%s %s is finger %i, %s', (model, id, finger, role) => {
    const j = descriptor(model).joints!.find((x) => x.id === id)!;
    expect(jointPart(j)).toEqual({ finger, role });
  });

  it('knows the wrist', () => {
    expect(jointPart(descriptor('R7').joints!.find((x) => x.id === 'j17')!).role).toBe('wrist');
  });
});

describe('handPose', () => {
  // The preset open hand and fist say which end of each model's range is
  // open: a wrong direction draws a fist for "5".
  it.each(catalogue().map((d) => [d.model]))('%s draws "5" open and the fist closed', (model) => {
    const d = descriptor(model);
    const open = handPose(d, (_i, j) => presetValues('5', model)[j.id]);
    const fist = handPose(d, (_i, j) => presetValues('握拳_Fist', model)[j.id]);
    for (let f = 1; f <= 4; f++) {
      expect(open.fingers[f].present).toBe(true);
      expect(open.fingers[f].flex, `open finger ${f}`).toBeLessThanOrEqual(0.1);
      expect(fist.fingers[f].flex, `fist finger ${f}`).toBeGreaterThanOrEqual(0.6);
    }
  });

  it('leaves out fingers with no known value', () => {
    const d = descriptor('R2');
    const pose = handPose(d, (_i, j) => (j.id === 'index' ? 1 : null));
    expect(pose.fingers.map((f) => f.present)).toEqual([false, true, false, false, false]);
  });
});

describe('fingerPoints', () => {
  const still = { flex: 0, tip: 0, spread: 0, rotate: 0, present: true };
  it('points an open finger up and folds a closed one over the palm', () => {
    const open = fingerPoints(2, still);
    const closed = fingerPoints(2, { ...still, flex: 1, tip: 1 });
    const [, baseY] = open[0];
    expect(open[3][1]).toBeLessThan(baseY - 60);
    expect(closed[3][1]).toBeGreaterThan(open[3][1] + 50);
  });
  it('turns the thumb across the palm', () => {
    const out = fingerPoints(0, still);
    const across = fingerPoints(0, { ...still, rotate: 1 });
    expect(across[3][0]).toBeGreaterThan(out[3][0] + 30);
  });
});

describe('slider direction', () => {
  // The preset open hand and fist tell, for each model, where its bending
  // joints are open: whatever the raw direction, on the slider the open hand
  // is at the right end and the fist at the left.
  it.each(catalogue().map((d) => [d.model]))('%s: "5" reads open and the fist bent', (model) => {
    const d = descriptor(model);
    const open = presetValues('5', model);
    const fist = presetValues('握拳_Fist', model);
    let checked = 0;
    for (const j of d.joints ?? []) {
      const p = jointPart(j);
      if (p.role !== 'flex' || p.finger === null || p.finger === 0) continue;
      if (open[j.id] === undefined || fist[j.id] === undefined || Math.abs(open[j.id] - fist[j.id]) < 0.3) continue;
      expect(directionLabels(d, j), j.id).toEqual({ low: '弯曲', high: '张开' });
      expect(sliderValue(d, j, open[j.id]), `${j.id} open`).toBeGreaterThan(sliderValue(d, j, fist[j.id]));
      // What is sent back is the wire value it came from.
      expect(sliderValue(d, j, sliderValue(d, j, fist[j.id]))).toBeCloseTo(fist[j.id], 12);
      checked++;
    }
    expect(checked, 'bending finger joints that the presets move').toBeGreaterThan(0);
  });

  it('follows the descriptor\'s declared open end, and leaves sideways joints alone', () => {
    const r7 = descriptor('R7');
    const flex = r7.joints!.find((x) => x.id === 'j15')!;
    const spread = r7.joints!.find((x) => x.id === 'j5')!;
    expect(r7.openAt).toBe('min');
    expect(sliderValue(r7, flex, 0.2)).toBeCloseTo(0.8, 12);
    expect(sliderValue({ ...r7, openAt: 'max' }, flex, 0.2)).toBe(0.2);
    expect(sliderValue(r7, spread, 0.2)).toBe(0.2);
    expect(directionLabels(r7, spread)).toBe(null);
    const t6 = descriptor('T6');
    expect(directionLabels(t6, t6.joints!.find((x) => x.id === 'm4')!)).toEqual({ low: '内收', high: '外展' });
  });
});
