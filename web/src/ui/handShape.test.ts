import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { catalogue, descriptor } from '../views/control/catalogue.testutil';
import { directionLabels, fingerPoints, handPose, jointPart } from './handShape';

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

describe('directionLabels', () => {
  it.each([
    ['R2', 'index', { low: '弯曲', high: '张开' }],
    ['T8', 'tip_1', { low: '弯曲', high: '张开' }],
    ['R7', 'j15', { low: '张开', high: '弯曲' }],
    ['T6', 'm4', { low: '外展', high: '内收' }],
    ['R3', 'index_swing', null],
  ])('%s %s', (model, id, want) => {
    const d = descriptor(model);
    expect(directionLabels(d, d.joints!.find((x) => x.id === id)!)).toEqual(want);
  });
});
