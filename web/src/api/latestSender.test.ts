import { describe, expect, test } from 'vitest';
import { LatestSender, type SenderTimers } from './latestSender';

// Manual clock and timers, and sends whose completion the test controls.
function harness(minIntervalMs = 50) {
  let now = 0;
  let timers: { at: number; fn: () => void; id: number }[] = [];
  let nextId = 1;
  const clock: SenderTimers = {
    now: () => now,
    setTimeout: (fn, ms) => {
      const id = nextId++;
      timers.push({ at: now + ms, fn, id });
      return id;
    },
    clearTimeout: (h) => (timers = timers.filter((t) => t.id !== h)),
  };
  const sent: { value: number; signal: AbortSignal; resolve: () => void; reject: (e: unknown) => void }[] = [];
  const results: (unknown | null)[] = [];
  const sender = new LatestSender<number>({
    send: (value, signal) => new Promise<void>((resolve, reject) => sent.push({ value, signal, resolve, reject })),
    minIntervalMs,
    onResult: (e) => results.push(e),
    timers: clock,
  });
  const flush = () => new Promise((r) => setTimeout(r, 0));
  const advance = async (ms: number) => {
    now += ms;
    for (;;) {
      const due = timers.filter((t) => t.at <= now).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      timers = timers.filter((t) => t !== due);
      due.fn();
    }
    await flush();
  };
  return { sender, sent, results, advance, flush };
}

describe('LatestSender', () => {
  test('sends the first target at once and only the newest of those pushed meanwhile', async () => {
    const h = harness();
    h.sender.push(1);
    expect(h.sent.map((s) => s.value)).toEqual([1]);
    h.sender.push(2);
    h.sender.push(3);
    h.sender.push(4);
    await h.advance(100);
    expect(h.sent.map((s) => s.value)).toEqual([1]); // still in flight
    h.sent[0].resolve();
    await h.flush();
    expect(h.sent.map((s) => s.value)).toEqual([1, 4]);
    h.sent[1].resolve();
    await h.flush();
    expect(h.sender.busy).toBe(false);
  });

  test('never starts two requests closer than the interval', async () => {
    const h = harness(50);
    h.sender.push(1);
    h.sent[0].resolve();
    await h.flush();
    h.sender.push(2);
    expect(h.sent).toHaveLength(1);
    await h.advance(49);
    expect(h.sent).toHaveLength(1);
    h.sender.push(3);
    await h.advance(1);
    expect(h.sent.map((s) => s.value)).toEqual([1, 3]);
  });

  test('reports failures and keeps sending later targets', async () => {
    const h = harness(0);
    h.sender.push(1);
    h.sender.push(2);
    h.sent[0].reject(new Error('boom'));
    await h.flush();
    expect((h.results[0] as Error).message).toBe('boom');
    expect(h.sent.map((s) => s.value)).toEqual([1, 2]);
    h.sent[1].resolve();
    await h.flush();
    expect(h.results[1]).toBeNull();
  });

  test('dispose aborts the running request and drops the waiting target', async () => {
    const h = harness(50);
    h.sender.push(1);
    h.sender.push(2);
    h.sender.dispose();
    expect(h.sent[0].signal.aborted).toBe(true);
    h.sent[0].reject(Object.assign(new Error('aborted'), { name: 'AbortError' }));
    await h.advance(1000);
    h.sender.push(3);
    expect(h.sent.map((s) => s.value)).toEqual([1]);
    expect(h.results).toEqual([]);
  });
});
