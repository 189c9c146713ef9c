import { describe, expect, test } from 'vitest';
import type { CANLogEntry } from '../../api/types';
import { CanLogCollector, FilteredLog } from './log';

const clock = 0;
const frame = (iface: string, dir: 'TX' | 'RX', id: number): CANLogEntry => ({ time: '', iface, dir, id, ext: false, dlc: 0, data: '' });
const ids = (l: FilteredLog) => [...l.entries()].map((e) => e.id);

describe('CanLogCollector', () => {
  test('wakes its listener once per batch, again only after acknowledge', () => {
    const c = new CanLogCollector(10, () => clock);
    let wakes = 0;
    c.setListener(() => wakes++);
    for (let i = 0; i < 5; i++) c.add(frame('sim0', 'TX', i));
    expect(wakes).toBe(1);
    c.acknowledge();
    c.add(frame('sim0', 'TX', 9));
    expect(wakes).toBe(2);
  });

  test('counts frames at a clock that is read after a quiet spell and refreshed while frames keep coming', () => {
    let now = 0;
    const timers: (() => void)[] = [];
    const c = new CanLogCollector(10, () => now, (fn) => timers.push(fn));
    const runTimer = (at: number) => {
      now = at;
      timers.shift()!();
    };
    c.add(frame('sim0', 'TX', 1)); // counted at 0
    runTimer(30);
    now = 140;
    c.add(frame('sim0', 'TX', 2)); // counted at 30, the last refresh
    runTimer(160);
    runTimer(190); // no frames since: the timer stops
    expect(timers).toEqual([]);
    expect(c.rates.rates(1000).get('sim0')).toBe(2); // both in the first second
    now = 5000;
    c.add(frame('sim0', 'TX', 3)); // counted at 5000: read afresh
    expect(timers.length).toBe(1);
    expect(c.rates.rates(5100).get('sim0')).toBe(1);
  });

  test('counts what the full ring dropped, and clear starts over except the total', () => {
    const c = new CanLogCollector(3, () => clock);
    for (let i = 0; i < 5; i++) c.add(frame(i % 2 ? 'sim1' : 'sim0', 'TX', i));
    expect([c.received, c.ring.size, c.evicted, [...c.ifaces]]).toEqual([5, 3, 2, ['sim0', 'sim1']]);
    c.clear();
    c.add(frame('sim1', 'RX', 7));
    expect([c.received, c.ring.size, c.evicted, [...c.ifaces]]).toEqual([6, 1, 0, ['sim1']]);
  });

  test('adds up the frames the controller reports missed and wakes the view for them', () => {
    const c = new CanLogCollector(10, () => clock);
    let wakes = 0;
    c.setListener(() => wakes++);
    c.noteMissed(0);
    expect([c.missed, wakes]).toEqual([0, 0]);
    c.noteMissed(40);
    c.acknowledge();
    c.noteMissed(2);
    c.clear();
    expect([c.missed, wakes]).toEqual([42, 2]);
  });
});

describe('FilteredLog', () => {
  test('takes in only new frames, through the filter, and drops what the ring dropped', () => {
    const c = new CanLogCollector(4, () => clock);
    const l = new FilteredLog(c.ring);
    l.setFilter({ iface: 'sim0', dir: '', ids: [] });
    c.add(frame('sim0', 'TX', 1));
    c.add(frame('sim1', 'TX', 2));
    c.add(frame('sim0', 'RX', 3));
    expect(l.sync()).toBe(0);
    expect(ids(l)).toEqual([1, 3]);
    // Three more frames push 1 and 2 out of the ring of four; only 1 was shown.
    c.add(frame('sim0', 'TX', 4));
    c.add(frame('sim1', 'TX', 5));
    c.add(frame('sim0', 'TX', 6));
    expect(l.sync()).toBe(1);
    expect(ids(l)).toEqual([3, 4, 6]);
  });

  test('a filter change applies to the frames already kept', () => {
    const c = new CanLogCollector(8, () => clock);
    const l = new FilteredLog(c.ring);
    [['sim0', 'TX', 0x28], ['sim1', 'TX', 1], ['sim1', 'RX', 0x401]].forEach(([i, d, id]) => c.add(frame(i as string, d as 'TX', id as number)));
    l.sync();
    l.setFilter({ iface: '', dir: 'TX', ids: [] });
    expect(ids(l)).toEqual([0x28, 1]);
    l.setFilter({ iface: '', dir: '', ids: [{ lo: 0x400, hi: 0x4ff }] });
    expect(ids(l)).toEqual([0x401]);
  });

  test('over a frozen copy it stays the same while the live ring moves on', () => {
    const c = new CanLogCollector(3, () => clock);
    const l = new FilteredLog(c.ring);
    c.add(frame('sim0', 'TX', 1));
    c.add(frame('sim0', 'TX', 2));
    l.setSource(c.ring.snapshot());
    for (let i = 3; i < 10; i++) c.add(frame('sim0', 'TX', i));
    expect(l.sync()).toBe(0);
    expect(ids(l)).toEqual([1, 2]);
    l.setSource(c.ring);
    expect(ids(l)).toEqual([7, 8, 9]);
  });
});
