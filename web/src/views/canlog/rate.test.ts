import { expect, test } from 'vitest';
import { RateCounter } from './rate';

test.each([
  { name: 'steady 200/s over a second', frames: Array.from({ length: 200 }, (_, i) => i * 5), at: 1000, rate: 200 },
  { name: 'a burst half a second ago still counts', frames: Array.from({ length: 50 }, () => 500), at: 1000, rate: 50 },
  { name: 'frames older than the window are gone', frames: Array.from({ length: 50 }, () => 100), at: 1250, rate: 0 },
  { name: 'a long pause decays to zero', frames: [0, 1, 2], at: 60_000, rate: 0 },
])('$name', ({ frames, at, rate }) => {
  const c = new RateCounter();
  for (const t of frames) c.add('sim0', t);
  expect(c.rates(at).get('sim0')).toBe(rate);
});

test('interfaces are counted apart', () => {
  const c = new RateCounter();
  for (let i = 0; i < 30; i++) c.add('sim0', 900 + i);
  for (let i = 0; i < 10; i++) c.add('sim1', 950);
  expect(Object.fromEntries(c.rates(990))).toEqual({ sim0: 0, sim1: 0 }); // bucket still filling
  expect(Object.fromEntries(c.rates(1000))).toEqual({ sim0: 30, sim1: 10 });
});
