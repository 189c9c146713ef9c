import { expect, test } from 'vitest';
import { descriptor } from './catalogue.testutil';
import { appendSample, parseRawValues, valueLabel } from './stateSeries';

test('series keep the newest samples up to the capacity', () => {
  let s: number[][] = [];
  for (let i = 1; i <= 5; i++) s = appendSample(s, [i, i * 10], 3);
  expect(s).toEqual([[3, 4, 5], [30, 40, 50]]);
});

test('a reading of another length starts a new history', () => {
  const s = appendSample([[1, 2], [3, 4]], [9, 9, 9], 10);
  expect(s).toEqual([[9], [9], [9]]);
});

test('appending does not change the previous series', () => {
  const before = [[1], [2]];
  appendSample(before, [5, 6], 10);
  expect(before).toEqual([[1], [2]]);
});

test('value labels: declared labels, else joint names for per-joint kinds, else an index', () => {
  const r2 = descriptor('R2');
  const t8 = descriptor('T8');
  const temp = r2.can!.reads!.find((r) => r.kind === 'temperature')!;
  expect(valueLabel(r2, temp, 0, 6)).toBe('J1');
  const speed = t8.canfd!.reads!.find((r) => r.kind === 'speed')!;
  expect(valueLabel(t8, speed, 19, 20)).toBe(t8.joints![19].name);
  expect(valueLabel(t8, speed, 30, 36)).toBe('#31');
});

test.each([
  ['60, 61 62', { ok: true, values: [60, 61, 62] }],
  ['0，255', { ok: true, values: [0, 255] }],
  ['', { ok: false, error: '请输入至少一个数值' }],
  ['256', { ok: false, error: '“256”不是 0~255 的整数' }],
  ['1.5', { ok: false, error: '“1.5”不是 0~255 的整数' }],
  ['-3', { ok: false, error: '“-3”不是 0~255 的整数' }],
])('raw state values %j', (text, expected) => {
  expect(parseRawValues(text)).toEqual(expected);
});
