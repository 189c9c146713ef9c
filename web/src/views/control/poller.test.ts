import { expect, test } from 'vitest';
import { Poller, isAbort, type PollerTimers } from './poller';

test('runs one task at a time, pauses between runs and aborts on stop', async () => {
  const pending: (() => void)[] = [];
  const signals: AbortSignal[] = [];
  const delays: number[] = [];
  let timerFn: (() => void) | null = null;
  const timers: PollerTimers = {
    setTimeout: (fn, ms) => {
      timerFn = fn;
      delays.push(ms);
      return 1;
    },
    clearTimeout: () => (timerFn = null),
  };
  const flush = () => new Promise((r) => setTimeout(r, 0));
  const p = new Poller((signal) => {
    signals.push(signal);
    return new Promise<void>((resolve) => pending.push(resolve));
  }, 250, timers);

  p.start();
  p.start(); // a second start does not run a second loop
  expect(signals).toHaveLength(1);
  expect(timerFn).toBeNull(); // nothing scheduled while the task runs
  pending[0]();
  await flush();
  expect(delays).toEqual([250]);
  timerFn!();
  expect(signals).toHaveLength(2);

  p.stop();
  expect(signals[1].aborted).toBe(true);
  pending[1]();
  await flush();
  expect(delays).toEqual([250]); // no new run after stop
  expect(p.active).toBe(false);
});

test('a failing task does not end the polling', async () => {
  let runs = 0;
  let timerFn: (() => void) | null = null;
  const p = new Poller(async () => {
    runs++;
    throw new Error('read failed');
  }, 10, { setTimeout: (fn) => ((timerFn = fn), 1), clearTimeout: () => undefined });
  p.start();
  await new Promise((r) => setTimeout(r, 0));
  timerFn!();
  expect(runs).toBe(2);
  p.stop();
});

test('isAbort recognises only aborts', () => {
  expect(isAbort(Object.assign(new Error('x'), { name: 'AbortError' }))).toBe(true);
  expect(isAbort(new Error('x'))).toBe(false);
  expect(isAbort(null)).toBe(false);
});
