import { expect, test } from 'vitest';
import { descriptor } from './views/control/catalogue.testutil';
import { canClearFaults, deviceName, faultNotice, faultRead, faultSummary, jointFaults } from './faults';

test('fault readings name the joints (or the read\'s channels) that report a code, and group them by fault', () => {
  const cases: [string, number[], { label: string; code: number }[], string][] = [
    ['R2', [4, 0, 4, 0, 0, 0], [{ label: '拇指', code: 4 }, { label: '食指', code: 4 }], '拇指、食指：故障 0x04（位 2）'],
    ['R2', [0, 0, 0, 0, 0, 0], [], ''],
    ['R2', [0, 5, 0, 0, 0, 4], [{ label: '拇指旋', code: 5 }, { label: '小指', code: 4 }], '拇指旋：故障 0x05（位 0、2）；小指：故障 0x04（位 2）'],
    // Five finger channels on a sixteen-joint hand: the read's own labels.
    ['R5', [0, 0, 2, 0, 0], [{ label: '中指', code: 2 }], '中指：故障 0x02（位 1）'],
    ['T6', [...Array(15).fill(0), 8], [{ label: '小指尖弯', code: 8 }], ''],
    // A model without a fault read has no faults to show.
    ['R7', [4], [], ''],
  ];
  for (const [model, codes, want, summary] of cases) {
    const d = descriptor(model);
    const got = jointFaults(d, codes);
    expect(got.map(({ label, code }) => ({ label, code })), `${model} ${codes}`).toEqual(want);
    if (summary) expect(faultSummary(got)).toBe(summary);
  }
});

test('which models offer clearing, and notices name the device', () => {
  const clears = ['R2', 'R3', 'R5', 'R7', 'T3', 'T6', 'T8'].filter((m) => canClearFaults(descriptor(m)));
  expect(clears).toEqual(['R2', 'R5', 'T6']);
  expect(faultRead(descriptor('T3'))?.kind).toBe('error');
  expect(deviceName({ iface: 'sim0', model: 'R2', side: 'left' })).toBe('R2 左手 sim0');
  expect(deviceName({ iface: 'can3', model: '', side: 'unknown' })).toBe('未识别的设备 can3');
  const f = jointFaults(descriptor('T3'), [4, 4, 4, 4, 4, 4]);
  expect(faultNotice({ iface: 'sim2', model: 'T3', side: 'right' }, f)).toBe('T3 右手 sim2 报告故障（拇指、拇指旋、食指、中指、无名指、小指：故障 0x04（位 2））');
});
