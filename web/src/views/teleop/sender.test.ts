import { describe, expect, test } from 'vitest';
import { LatestSender, type Clock } from './sender';

const flush = () => new Promise<void>((r) => setImmediate(r));

/** Virtual time: timers fire only when the test advances the clock. */
class FakeClock implements Clock {
  t = 0;
  private timers: { at: number; fn: () => void; id: number }[] = [];
  private nextId = 1;
  now() { return this.t; }
  setTimeout(fn: () => void, ms: number) {
    const id = this.nextId++;
    this.timers.push({ at: this.t + ms, fn, id });
    return id;
  }
  clearTimeout(id: unknown) { this.timers = this.timers.filter((x) => x.id !== id); }
  pending() { return this.timers.length; }
  async advanceTo(t: number) {
    await flush();
    for (;;) {
      this.timers.sort((a, b) => a.at - b.at || a.id - b.id);
      const next = this.timers[0];
      if (!next || next.at > t) break;
      this.timers.shift();
      this.t = next.at;
      next.fn();
      await flush();
    }
    this.t = t;
    await flush();
  }
}

function rig(opts: { latency: () => number; fail?: (n: number) => boolean; errorPauseMs?: number }) {
  const clock = new FakeClock();
  const log: { at: number; target: number; latest: number }[] = [];
  let latest = NaN;
  let active = 0;
  let maxActive = 0;
  let calls = 0;
  const sender = new LatestSender<number>((target) => {
    log.push({ at: clock.now(), target, latest });
    active++;
    maxActive = Math.max(maxActive, active);
    const n = calls++;
    return new Promise<void>((resolve, reject) => {
      clock.setTimeout(() => {
        active--;
        if (opts.fail?.(n)) reject(new Error(`失败 ${n}`));
        else resolve();
      }, opts.latency());
    });
  }, { maxRate: 30, same: (a, b) => a === b, errorPauseMs: opts.errorPauseMs, clock });
  const push = (v: number): void => {
    latest = v;
    sender.push(v);
  };
  return { clock, log, sender, push, maxActive: (): number => maxActive };
}

// A small deterministic generator, so that a failure can be replayed.
function prng(seed: number) {
  let s = seed >>> 0;
  return () => ((s = (s * 1664525 + 1013904223) >>> 0) / 2 ** 32);
}

describe('sending the newest target', () => {
  test.each([
    ['fast replies', 1, (): number => 2],
    ['slow replies', 2, (): number => 90],
    ['mixed replies', 3, undefined],
  ] as const)('%s: never more than 30 a second, one at a time, never a stale target', async (_name, seed, lat) => {
    const rnd = prng(seed);
    const r = rig({ latency: lat ?? (() => rnd() * 80) });
    let v = 0;
    // A target every 4..12 ms for three seconds (faster than any camera).
    for (let t = 0; t < 3000; t += 4 + Math.floor(rnd() * 8)) {
      await r.clock.advanceTo(t);
      r.push(++v);
    }
    await r.clock.advanceTo(5000);
    const starts = r.log.map((e) => e.at);
    for (let i = 0; i < starts.length; i++) {
      expect(starts.filter((s) => s >= starts[i] && s < starts[i] + 1000).length).toBeLessThanOrEqual(30);
    }
    expect(r.maxActive()).toBe(1);
    for (const e of r.log) expect(e.target, `sent at ${e.at}`).toBe(e.latest);
    // The hand ends where the user's hand ended.
    expect(r.log.at(-1)!.target).toBe(v);
    // And the link is used: with fast replies close to the bound.
    const perSecond = r.log.filter((e) => e.at < 3000).length / 3;
    expect(perSecond).toBeGreaterThan(lat?.() === 2 ? 25 : 8);
  });

  test('targets that arrive during a request are replaced, and only the newest follows it', async () => {
    const r = rig({ latency: () => 200 });
    r.push(1);
    for (const [t, v] of [[50, 2], [100, 3], [150, 4]]) {
      await r.clock.advanceTo(t);
      r.push(v);
    }
    await r.clock.advanceTo(1000);
    expect(r.log.map((e) => [e.at, e.target])).toEqual([[0, 1], [200, 4]]);
  });

  test('an unchanged target is not sent again', async () => {
    const r = rig({ latency: () => 5 });
    for (let t = 0; t < 500; t += 10) {
      await r.clock.advanceTo(t);
      r.push(7);
    }
    await r.clock.advanceTo(1000);
    expect(r.log.map((e) => e.target)).toEqual([7]);
    expect(r.sender.stats()).toMatchObject({ sent: 1, failed: 0, inFlight: false });
  });

  test('a failed target is tried again after the pause; the error stays visible', async () => {
    const r = rig({ latency: () => 10, fail: (n) => n < 2, errorPauseMs: 500 });
    r.push(1);
    await r.clock.advanceTo(100);
    expect(r.sender.stats()).toMatchObject({ failing: true, failed: 1, sent: 0 });
    expect(String(r.sender.stats().lastError)).toContain('失败 0');
    await r.clock.advanceTo(3000);
    expect(r.log.map((e) => [e.at, e.target])).toEqual([[0, 1], [534, 1], [1068, 1]]);
    expect(r.sender.stats()).toMatchObject({ failing: false, failed: 2, sent: 1 });
    expect(String(r.sender.stats().lastError)).toContain('失败 1');
  });

  test('after stop nothing more is sent, including a target waiting for its turn', async () => {
    const r = rig({ latency: () => 5 });
    r.push(1);
    await r.clock.advanceTo(10);
    r.push(2); // waits for the interval
    expect(r.clock.pending()).toBe(1);
    r.sender.stop();
    expect(r.clock.pending()).toBe(0);
    r.push(3);
    await r.clock.advanceTo(1000);
    expect(r.log.map((e) => e.target)).toEqual([1]);
  });

  test('the measured rate counts the requests of the last second', async () => {
    const r = rig({ latency: () => 1 });
    for (let t = 0; t < 2000; t += 10) {
      await r.clock.advanceTo(t);
      r.push(t);
    }
    // ceil(1000 / 30) = 34 ms apart: 29 or 30 in any second.
    expect(r.sender.stats().rate).toBeGreaterThanOrEqual(29);
    expect(r.sender.stats().rate).toBeLessThanOrEqual(30);
    await r.clock.advanceTo(4000);
    expect(r.sender.stats().rate).toBe(0);
  });
});
