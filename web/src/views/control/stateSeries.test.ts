import { expect, test } from 'vitest';
import { descriptor } from './catalogue.testutil';
import { appendSample, describeStateWrite, faultText, parseRawValues, valueLabel } from './stateSeries';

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

test('value labels: joint names for per-joint kinds, else declared labels, else an index', () => {
  const r2 = descriptor('R2');
  const t8 = descriptor('T8');
  const temp = r2.can!.reads!.find((r) => r.kind === 'temperature')!;
  expect(valueLabel(r2, temp, 0, 6)).toBe(r2.joints![0].name);
  const pos = r2.can!.reads!.find((r) => r.kind === 'position')!;
  expect(valueLabel(r2, pos, 1, 6)).toBe(r2.joints![1].name);
  expect(valueLabel(r2, temp, 0, 3)).toBe('J1');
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

test('a state write is described joint by joint from its offset', () => {
  const t8 = descriptor('T8');
  const js = t8.joints!;
  const text = describeStateWrite(t8, '电压', 2, [60, 61]);
  expect(text).toContain('写入电压原始值');
  expect(text).toContain('共 2 个');
  const lines = text.split('\n').slice(1);
  expect(lines).toHaveLength(2);
  expect(lines[0]).toContain(js[2].id);
  expect(lines[0]).toMatch(/：60$/);
  expect(lines[1]).toContain(js[3].id);
  expect(lines[1]).toMatch(/：61$/);
});

test('fault codes read as no fault or as the bits set', () => {
  expect(faultText(0)).toBe('正常');
  expect(faultText(4)).toBe('故障 0x04（位 2）');
  expect(faultText(0x85)).toBe('故障 0x85（位 0、2、7）');
});
