import { describe, expect, test } from 'vitest';
import { OneEuro, SMOOTHING, VectorFilter } from './filter';

const params = SMOOTHING.medium!;

describe('smoothing', () => {
  test('jitter on a still hand is damped', () => {
    const f = new OneEuro(params);
    let s = 7;
    const noise = () => ((s = (s * 1103515245 + 12345) % 2 ** 31) / 2 ** 31 - 0.5) * 0.08;
    const inOut: [number, number][] = [];
    for (let i = 0; i < 300; i++) {
      const x = 0.5 + noise();
      inOut.push([x, f.filter(x, i / 30)]);
    }
    const spread = (k: 0 | 1) => {
      const xs = inOut.slice(60).map((p) => p[k]);
      const m = xs.reduce((a, b) => a + b, 0) / xs.length;
      return Math.sqrt(xs.reduce((a, b) => a + (b - m) ** 2, 0) / xs.length);
    };
    expect(spread(1)).toBeLessThan(spread(0) / 2);
  });

  test('a step is followed without overshoot and reached within half a second', () => {
    const f = new OneEuro(params);
    f.filter(0, 0);
    let prev = 0;
    let t = 0;
    for (let i = 1; i <= 15; i++) {
      t = i / 30;
      const y = f.filter(1, t);
      expect(y).toBeGreaterThanOrEqual(prev);
      expect(y).toBeLessThanOrEqual(1);
      prev = y;
    }
    expect(prev).toBeGreaterThan(0.95);
  });

  test('a repeated timestamp changes nothing; the first sample passes through', () => {
    const f = new OneEuro(params);
    expect(f.filter(0.3, 1)).toBe(0.3);
    expect(f.filter(0.9, 1)).toBe(0.3);
  });

  test('a vector filter keeps components apart, passes through when off and starts over after reset', () => {
    const v = new VectorFilter(params);
    v.filter([0, 1], 0);
    const y = v.filter([1, 0], 1 / 30);
    expect(y[0]).toBeGreaterThan(0);
    expect(y[0]).toBeLessThan(1);
    expect(y[1]).toBeCloseTo(1 - y[0], 9);
    v.reset();
    expect(v.filter([0.4, 0.6], 2)).toEqual([0.4, 0.6]);
    expect(new VectorFilter(SMOOTHING.off).filter([0.1, 0.2], 0)).toEqual([0.1, 0.2]);
  });
});
