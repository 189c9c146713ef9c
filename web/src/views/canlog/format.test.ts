import { describe, expect, test } from 'vitest';
import type { CANLogEntry } from '../../api/types';
import { candumpLine, candumpLog, clockTime, commandNames, csvField, csvLog, epochMicros, formatId, functionName, gapText } from './format';

const entry = (p: Partial<CANLogEntry>): CANLogEntry => ({
  time: '2024-03-01T12:00:05.123456789Z', iface: 'can0', model: 'R2', dir: 'TX', id: 0x28, ext: false, dlc: 0, data: '', ...p,
});

test.each([
  { id: 0x28, ext: false, text: '028' },
  { id: 0x7ff, ext: false, text: '7FF' },
  { id: 0x28, ext: true, text: '00000028' },
  { id: 0x18ff50e5, ext: true, text: '18FF50E5' },
  { id: 0, ext: true, text: '00000000' },
])('identifier $id (ext $ext) is $text', ({ id, ext, text }) => {
  expect(formatId(id, ext)).toBe(text);
});

describe('times', () => {
  test.each([
    { time: '2024-03-01T12:00:05.123456789Z', clock: '12:00:05.123456', sec: 1709294405, usec: 123456 },
    { time: '2024-03-01T20:00:05.5+08:00', clock: '20:00:05.5', sec: 1709294405, usec: 500000 },
    { time: '2024-03-01T12:00:05Z', clock: '12:00:05', sec: 1709294405, usec: 0 },
    { time: '2024-03-01T11:00:05.000001-01:00', clock: '11:00:05.000001', sec: 1709294405, usec: 1 },
  ])('$time', ({ time, clock, sec, usec }) => {
    expect(clockTime(time)).toBe(clock);
    expect(epochMicros(time)).toEqual({ sec, usec });
  });

  test('a text that is not a time gives no epoch', () => {
    expect(epochMicros('yesterday')).toBeNull();
  });
});

describe('candump lines', () => {
  test.each([
    { name: 'standard id', e: entry({ dlc: 7, data: '01 1A 33 4D 66 80 99' }), line: '(1709294405.123456) can0 028#011A334D668099' },
    { name: 'extended id', e: entry({ id: 0x1abcde, ext: true, dlc: 2, data: '01 AB' }), line: '(1709294405.123456) can0 001ABCDE#01AB' },
    { name: 'no payload', e: entry({ dir: 'RX', dlc: 0, data: '' }), line: '(1709294405.123456) can0 028#' },
    { name: '8 bytes are still classic', e: entry({ dlc: 8, data: '00 11 22 33 44 55 66 77' }), line: '(1709294405.123456) can0 028#0011223344556677' },
    {
      name: 'more than 8 bytes are CAN FD',
      e: entry({ iface: 'sim1', id: 0x401, dlc: 12, data: '01 02 03 04 05 06 07 08 09 0A 0B 0C' }),
      line: '(1709294405.123456) sim1 401##00102030405060708090A0B0C',
    },
    { name: 'unreadable time', e: entry({ time: '?', dlc: 1, data: 'FF' }), line: '(0.000000) can0 028#FF' },
  ])('$name', ({ e, line }) => {
    expect(candumpLine(e)).toBe(line);
  });

  test('a log is one line per frame, in order', () => {
    const text = candumpLog([entry({ id: 1 }), entry({ id: 2 })]);
    expect(text.split('\n')).toEqual(['(1709294405.123456) can0 001#', '(1709294405.123456) can0 002#', '']);
  });
});

describe('CSV', () => {
  test.each([
    { v: 'plain', out: 'plain' },
    { v: '', out: '' },
    { v: 'a,b', out: '"a,b"' },
    { v: 'say "hi"', out: '"say ""hi"""' },
    { v: 'two\nlines', out: '"two\nlines"' },
    { v: 'cr\r', out: '"cr\r"' },
  ])('field $v', ({ v, out }) => {
    expect(csvField(v)).toBe(out);
  });

  test('header row, one row per frame, CRLF, odd names quoted', () => {
    const text = csvLog([
      entry({ dlc: 2, data: '01 AB' }),
      entry({ iface: 'can,"x"', model: undefined, dir: 'RX', id: 0x18ff50e5, ext: true, dlc: 0 }),
    ]);
    expect(text).toBe(
      'time,iface,model,dir,id,ext,dlc,data\r\n' +
      '2024-03-01T12:00:05.123456789Z,can0,R2,TX,028,0,2,01 AB\r\n' +
      '2024-03-01T12:00:05.123456789Z,"can,""x""",,RX,18FF50E5,1,0,\r\n',
    );
  });
});

test('classic frames are named by their function code; FD frames and unknown codes are not', () => {
  const names = commandNames([{ model: 'R2', can: { commands: [{ code: 0xc1, name: '硬件版本' }, { code: 0x01, name: '关节位置' }] } }, { model: 'T8' }]);
  expect(functionName(entry({ dlc: 2, data: 'C1 01' }), names)).toBe('硬件版本');
  expect(functionName(entry({ dlc: 7, data: '01 1A 33 4D 66 80 99' }), names)).toBe('关节位置');
  expect(functionName(entry({ dlc: 2, data: 'EE 01' }), names)).toBe('');
  expect(functionName(entry({ dlc: 12, data: 'C1 01 00 00 00 00 00 00 00 00 00 00' }), names)).toBe('');
  expect(functionName(entry({ model: 'T8', dlc: 2, data: 'C1 01' }), names)).toBe('');
  expect(functionName(entry({ dlc: 0, data: '' }), names)).toBe('');
});

test('time since the previous frame, to the microsecond', () => {
  expect(gapText(undefined, '2024-03-01T12:00:05.123456Z')).toBe('');
  expect(gapText('2024-03-01T12:00:05.123456Z', '2024-03-01T12:00:05.125456789Z')).toBe('+2.000 ms');
  expect(gapText('2024-03-01T12:00:04.5Z', '2024-03-01T12:00:06Z')).toBe('+1.500 s');
  expect(gapText('2024-03-01T12:00:06Z', '2024-03-01T12:00:05Z')).toBe('');
});
