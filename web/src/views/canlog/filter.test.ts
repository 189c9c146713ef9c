import { describe, expect, test } from 'vitest';
import type { CANLogEntry } from '../../api/types';
import { matcher, parseIdFilter, type LogFilter } from './filter';

describe('parseIdFilter', () => {
  test.each([
    { text: '', ranges: [] },
    { text: '   ', ranges: [] },
    { text: '28', ranges: [{ lo: 0x28, hi: 0x28 }] },
    { text: '0x28', ranges: [{ lo: 0x28, hi: 0x28 }] },
    { text: '28, 401', ranges: [{ lo: 0x28, hi: 0x28 }, { lo: 0x401, hi: 0x401 }] },
    { text: '28 401', ranges: [{ lo: 0x28, hi: 0x28 }, { lo: 0x401, hi: 0x401 }] },
    { text: '28，401', ranges: [{ lo: 0x28, hi: 0x28 }, { lo: 0x401, hi: 0x401 }] },
    { text: '100-1ff', ranges: [{ lo: 0x100, hi: 0x1ff }] },
    { text: '100 - 1FF, 7', ranges: [{ lo: 0x100, hi: 0x1ff }, { lo: 7, hi: 7 }] },
    { text: '1FFFFFFF', ranges: [{ lo: 0x1fffffff, hi: 0x1fffffff }] },
    { text: '28,', ranges: [{ lo: 0x28, hi: 0x28 }] },
  ])('"$text" is accepted', ({ text, ranges }) => {
    expect(parseIdFilter(text)).toEqual({ ok: true, ranges });
  });

  test.each([
    { text: 'xyz', error: '无法识别的标识符“xyz”' },
    { text: '20000000', error: '无法识别的标识符“20000000”' },
    { text: '28, 0x', error: '无法识别的标识符“0x”' },
    { text: '200-100', error: '范围“200-100”的起点大于终点' },
    { text: '100-', error: '无法识别的标识符范围“100-”' },
    { text: '-5', error: '无法识别的标识符范围“-5”' },
  ])('"$text" is refused', ({ text, error }) => {
    const r = parseIdFilter(text);
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.error).toContain(error);
  });
});

describe('matcher', () => {
  const e = (iface: string, dir: 'TX' | 'RX', id: number): CANLogEntry => ({ time: '', iface, dir, id, ext: false, dlc: 0, data: '' });
  const frames = [e('sim0', 'TX', 0x28), e('sim0', 'RX', 0x28), e('sim1', 'TX', 0x1), e('sim1', 'RX', 0x401), e('can0', 'RX', 0x1ff)];
  const f = (p: Partial<LogFilter>): LogFilter => ({ iface: '', dir: '', ids: [], ...p });

  test.each([
    { name: 'no filter', filter: f({}), kept: [0, 1, 2, 3, 4] },
    { name: 'interface', filter: f({ iface: 'sim1' }), kept: [2, 3] },
    { name: 'direction', filter: f({ dir: 'RX' }), kept: [1, 3, 4] },
    { name: 'single id', filter: f({ ids: [{ lo: 0x28, hi: 0x28 }] }), kept: [0, 1] },
    { name: 'range ends included', filter: f({ ids: [{ lo: 0x1ff, hi: 0x401 }] }), kept: [3, 4] },
    { name: 'several ids', filter: f({ ids: [{ lo: 1, hi: 1 }, { lo: 0x401, hi: 0x401 }] }), kept: [2, 3] },
    { name: 'all three together', filter: f({ iface: 'sim0', dir: 'TX', ids: [{ lo: 0, hi: 0x100 }] }), kept: [0] },
    { name: 'unknown interface', filter: f({ iface: 'can9' }), kept: [] },
  ])('$name', ({ filter, kept }) => {
    const m = matcher(filter);
    expect(frames.flatMap((x, i) => (m(x) ? [i] : []))).toEqual(kept);
  });
});
