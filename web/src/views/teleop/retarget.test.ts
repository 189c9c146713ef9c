import { readFileSync, readdirSync } from 'node:fs';
import { describe, expect, test } from 'vitest';
import type { Descriptor, Gesture } from '../../api/types';
import { handFeatures } from './features';
import { jointRequestShape, mapValue, nearlySame, retarget, tableFor } from './retarget';
import { POSES, syntheticHand } from './synthetic';

const config = new URL('../../../../config/', import.meta.url);
const readJSON = <T>(dir: string, name: string) => JSON.parse(readFileSync(new URL(`${dir}/${name}`, config), 'utf8')) as T;
const descriptors = readdirSync(new URL('descriptors/', config)).filter((n) => n.endsWith('.json')).map((n) => readJSON<Descriptor>('descriptors', n));
const preset = (name: string) => readJSON<Gesture>('presets/gestures', name);
const features = (pose: keyof typeof POSES) => handFeatures(syntheticHand(POSES[pose]), 4 / 3);

test('the catalogue holds the ten models', () => {
  expect(descriptors.map((d) => d.model).sort()).toEqual(['R2', 'R3', 'R4', 'R5', 'R7', 'T2', 'T3', 'T4', 'T6', 'T8']);
});

describe.each(descriptors.map((d) => [d.model, d] as const))('model %s', (_model, d) => {
  const table = tableFor(d.model)!;
  const ids = (d.joints ?? []).map((j) => j.id);

  test('its table has one row per joint and names only its joints', () => {
    expect(table).not.toBeNull();
    expect(table.map((r) => r.joint).sort()).toEqual([...ids].sort());
    for (const r of table) {
      for (const v of [r.at0, r.at1]) {
        expect(v, r.joint).toBeGreaterThanOrEqual(0);
        expect(v, r.joint).toBeLessThanOrEqual(1);
      }
    }
  });

  test('a joints request carries every joint in the order the model expects', () => {
    const shape = jointRequestShape(d);
    if (d.canfd?.positionWritePolicy === 'full-vector') {
      // The complete position mode, whose joint order is the descriptor's.
      expect(d.controlModes?.map((m) => m.id)).toContain(shape.mode);
      expect(shape.mode).not.toBe('');
    } else {
      expect(shape.mode).toBe('');
    }
    expect(shape.ids).toEqual(ids);
  });

  test.each(Object.keys(POSES) as (keyof typeof POSES)[])('pose %s gives one value 0..1 per joint', (pose) => {
    const v = retarget(d, table, features(pose));
    expect(v).toHaveLength(ids.length);
    for (const x of v) {
      expect(Number.isFinite(x)).toBe(true);
      expect(x).toBeGreaterThanOrEqual(0);
      expect(x).toBeLessThanOrEqual(1);
    }
  });

  // The stored "5" (all fingers out and spread) and fist gestures are the
  // model's own open and closed poses; a tracked spread hand and fist must
  // land near them, which checks
  // every joint's direction against data written independently of the table.
  test('a tracked spread hand and fist come out near the model\'s own "5" and fist gestures', () => {
    const asVector = (g: Gesture) => {
      const values = g.models[d.model].steps[0].values;
      return jointRequestShape(d).ids.map((id) => values[id]);
    };
    const open = asVector(preset('5.json'));
    const fist = asVector(preset('握拳_Fist.json'));
    const dist = (a: number[], b: number[]) => a.reduce((s, x, i) => s + Math.abs(x - b[i]), 0) / a.length;
    const fromOpen = retarget(d, table, features('spread'));
    const fromFist = retarget(d, table, features('fist'));
    expect(dist(fromOpen, open)).toBeLessThan(0.15);
    expect(dist(fromFist, fist)).toBeLessThan(0.15);
    // And joint by joint no value points the wrong way by much.
    for (let i = 0; i < open.length; i++) {
      expect(Math.abs(fromOpen[i] - open[i]), `open ${ids[i]}`).toBeLessThan(0.45);
      expect(Math.abs(fromFist[i] - fist[i]), `fist ${ids[i]}`).toBeLessThan(0.45);
    }
  });
});

describe('row mapping', () => {
  test.each([
    // at0, at1, feature, joint value
    [0, 1, 0.25, 0.25],
    [1, 0, 0.25, 0.75],
    [1, 0.25, 1, 0.25],
    [0.5, 0.8, 0.5, 0.65],
    [0, 1, 1.4, 1],
    [0, 1, -0.3, 0],
    [1, 0, Number.NaN, 1],
  ])('from %d to %d at feature %d gives %d', (at0, at1, f, want) => {
    expect(mapValue({ joint: 'j', feature: 'index.flex', at0, at1 }, f)).toBeCloseTo(want, 9);
  });

  test('a joint without a feature holds its default', () => {
    const r7 = descriptors.find((d) => d.model === 'R7')!;
    const wrist = jointRequestShape(r7).ids.indexOf('j17');
    // j17 spans -1000..1000 with default 0: the middle.
    expect(retarget(r7, tableFor('R7')!, features('fist'))[wrist]).toBe(0.5);
  });

  test('models without a table get none', () => {
    expect(tableFor('X9')).toBeNull();
    expect(tableFor(undefined)).toBeNull();
  });

  test('vectors within half a byte step count as the same target', () => {
    expect(nearlySame([0.5, 0.2], [0.5 + 1 / 1024, 0.2])).toBe(true);
    expect(nearlySame([0.5, 0.2], [0.5, 0.2 + 1 / 255])).toBe(false);
    expect(nearlySame([0.5], [0.5, 0.5])).toBe(false);
  });
});
