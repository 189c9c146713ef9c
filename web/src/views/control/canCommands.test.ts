import { describe, expect, test } from 'vitest';
import type { CANCommandSpec } from '../../api/types';
import { catalogue, descriptor } from './catalogue.testutil';
import { checkWriteValues, commandGroups, hexBytes, hexId, isFixedWrite, valuesFromReply, writeFields } from './canCommands';

const r2 = descriptor('R2');
const cmd = (id: string): CANCommandSpec => r2.can!.commands!.find((c) => c.id === id)!;

test('groups hold every command once, in a stable category order', () => {
  for (const d of catalogue().filter((d) => d.can?.commands?.length)) {
    const groups = commandGroups(d);
    expect(groups.flatMap((g) => g.commands.map((c) => c.id)).sort()).toEqual(d.can!.commands!.map((c) => c.id).sort());
    expect(groups.every((g) => g.commands.every((c) => c.category === g.category))).toBe(true);
  }
  expect(commandGroups(r2).map((g) => g.title)).toEqual(['运动', '状态', '触觉', '设备信息', '参数配置']);
  expect(commandGroups(descriptor('T8'))).toEqual([]);
});

describe('write fields', () => {
  test('limits: max 0 means a full byte; a declared max is kept', () => {
    expect(writeFields(cmd('stall-time')).map((f) => [f.min, f.max])).toEqual(Array(6).fill([0, 255]));
    expect(writeFields(cmd('clear-errors')).map((f) => [f.label, f.default, f.max])).toEqual(
      ['J1', 'J2', 'J3', 'J4', 'J5', 'J6'].map((l) => [l, 1, 1]),
    );
  });

  test('a fixed payload takes no values; a read-only command has no write fields', () => {
    expect(isFixedWrite(cmd('factory-reset'))).toBe(true);
    expect(writeFields(cmd('factory-reset'))).toEqual([]);
    expect(writeFields(cmd('temperature'))).toEqual([]);
  });

  test.each([
    ['defaults', 'can-id', ['1', '40'], { ok: true, values: [1, 40] }],
    ['hex input', 'can-id', ['2', '0x28'], { ok: true, values: [2, 40] }],
    ['full byte when max is 0', 'can-id', ['1', '255'], { ok: true, values: [1, 255] }],
    ['above 255', 'can-id', ['1', '256'], { ok: false, error: '参数“新 ID”必须为 0~255 的整数' }],
    ['above a declared max', 'clear-errors', ['1', '1', '2', '1', '1', '1'], { ok: false, error: '参数“J3”必须为 0~1 的整数' }],
    ['negative', 'can-id', ['-1', '1'], { ok: false, error: '参数“子命令”必须为 0~255 的整数' }],
    ['not a whole number', 'can-id', ['1.5', '1'], { ok: false, error: '参数“子命令”必须为 0~255 的整数' }],
    ['empty', 'can-id', ['', '1'], { ok: false, error: '参数“子命令”必须为 0~255 的整数' }],
    ['wrong count', 'can-id', ['1'], { ok: false, error: '需要 2 个参数，收到 1 个' }],
    ['fixed payload', 'save-parameters', [], { ok: true, values: [] }],
  ])('check values: %s', (_n, id, texts, expected) => {
    expect(checkWriteValues(cmd(id), texts)).toEqual(expected);
  });
});

test.each([
  [[193, 1, 1, 3, 0], 'C1 01 01 03 00'],
  [[0, 15, 255], '00 0F FF'],
  [[], ''],
  [null, ''],
])('bytes %j in hex', (bytes, text) => {
  expect(hexBytes(bytes)).toBe(text);
});

test.each([
  [0x28, '0x028'],
  [0x7ff, '0x7FF'],
  [0x401, '0x401'],
  [0x18ff50e5, '0x18FF50E5'],
  [0x800, '0x00000800'],
])('identifier %i in hex', (id, text) => {
  expect(hexId(id)).toBe(text);
});

test('a query answer fills the write fields only when it carries them', () => {
  const torque = cmd('torque');
  const answer = (data: number[]) => ({ commandId: 'torque', code: torque.code, frames: [{ id: 0x28, data }] });
  expect(valuesFromReply(torque, answer([torque.code, 230, 200, 128, 128, 100, 90]))).toEqual([230, 200, 128, 128, 100, 90]);
  // Another code, too short, or no frames: nothing to fill in.
  expect(valuesFromReply(torque, answer([0x99, 230, 200, 128, 128, 100, 90]))).toBeNull();
  expect(valuesFromReply(torque, answer([torque.code, 230, 200]))).toBeNull();
  expect(valuesFromReply(torque, { commandId: 'torque', code: torque.code, frames: null })).toBeNull();
  // A value outside the field's range is not a value of the field.
  const clear = cmd('clear-errors');
  expect(valuesFromReply(clear, { commandId: 'clear-errors', code: clear.code, frames: [{ id: 1, data: [clear.code, 1, 1, 1, 1, 1, 7] }] })).toBeNull();
});
