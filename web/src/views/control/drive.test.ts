import { describe, expect, test } from 'vitest';
import type { DanceStatus } from '../../api/types';
import { danceDriver, DriveTracker, driverText, OTHER_HOLD_MS } from './drive';

const all = [0, 1, 2];

describe('DriveTracker', () => {
  test('before the page sends anything the sliders follow the read-back', () => {
    const t = new DriveTracker();
    expect(t.onReadBack([0.1, 0.2, 0.3], 0, all, null)).toEqual({ follow: true, driver: null });
    expect(t.isDriving).toBe(false);
  });

  test('the hand travelling toward the page target keeps the page driving', () => {
    const t = new DriveTracker();
    t.onSend([0.9, 0.2, 0.3], [0.1, 0.2, 0.3]);
    for (const v of [0.3, 0.5, 0.7, 0.9, 0.9]) {
      expect(t.onReadBack([v, 0.2, 0.3], v * 1000, all, null).follow).toBe(false);
    }
    expect(t.isDriving).toBe(true);
  });

  test('a joint moving away from the target hands the sliders to the read-back', () => {
    const t = new DriveTracker();
    t.onSend([0.9, 0.2, 0.3], [0.9, 0.2, 0.3]);
    expect(t.onReadBack([0.9, 0.2, 0.3], 0, all, null).follow).toBe(false);
    // Someone else sends the second joint to 0.8.
    const r = t.onReadBack([0.9, 0.5, 0.3], 200, all, null);
    expect(r).toEqual({ follow: true, driver: { kind: 'other' } });
    expect(t.isDriving).toBe(false);
    // Shown while the hand keeps moving, then no longer.
    expect(t.onReadBack([0.9, 0.8, 0.3], 400, all, null).driver).toEqual({ kind: 'other' });
    expect(t.onReadBack([0.9, 0.8, 0.3], 400 + OTHER_HOLD_MS + 1, all, null).driver).toBeNull();
  });

  test('joints outside the control mode are not the page’s to judge', () => {
    const t = new DriveTracker();
    t.onSend([0.9, 0.2, 0.3], [0.9, 0.2, 0.3]);
    expect(t.onReadBack([0.9, 0.2, 0.9], 0, [0, 1], null).follow).toBe(false);
  });

  test('a known driver (dance, gesture) takes over at once', () => {
    const t = new DriveTracker();
    t.onSend([0.9, 0.2, 0.3], [0.9, 0.2, 0.3]);
    const r = t.onReadBack([0.9, 0.2, 0.3], 0, all, { kind: 'dance', name: 'wave' });
    expect(r).toEqual({ follow: true, driver: { kind: 'dance', name: 'wave' } });
    expect(t.isDriving).toBe(false);
  });

  test('after a failed send the page drives nothing until it sends again', () => {
    const t = new DriveTracker();
    t.onSend([0.9, 0.2, 0.3], [0.1, 0.2, 0.3]);
    t.onSendFailed();
    expect(t.isDriving).toBe(false);
    expect(t.onReadBack([0.1, 0.2, 0.3], 0, all, null)).toEqual({ follow: true, driver: { kind: 'failed' } });
    t.onSend([0.1, 0.3, 0.3], [0.1, 0.2, 0.3]);
    expect(t.onReadBack([0.1, 0.25, 0.3], 100, all, null)).toEqual({ follow: false, driver: null });
  });
});

test('danceDriver names the dance only for hands it plays on', () => {
  const st = { state: 'playing', name: 'wave', targets: ['can0'], params: { loopCount: 0, loopInterval: 0 }, startedAt: '', schedule: { mode: 'parallel', gapMs: 0 } } as DanceStatus;
  expect(danceDriver(st, 'can0')).toEqual({ kind: 'dance', name: 'wave' });
  expect(danceDriver(st, 'can1')).toBeNull();
  expect(danceDriver({ ...st, state: 'stopped' }, 'can0')).toBeNull();
  expect(danceDriver(null, 'can0')).toBeNull();
});

describe('driverText', () => {
  test('a cloud user is named', () => {
    expect(driverText({ kind: 'cloud', name: 'alice' })).toBe('云端用户 alice 正在驱动这只手');
  });
});
