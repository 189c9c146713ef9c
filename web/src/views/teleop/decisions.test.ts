import { describe, expect, test } from 'vitest';
import { cameraAvailability, cameraErrorText } from './camera';
import { followDecision, trackedSide, type FollowPolicy, type HandSide } from './handedness';

describe('camera availability', () => {
  test('an insecure page may not start the camera, and is told why', () => {
    const a = cameraAvailability({ secure: false, hasMediaDevices: false, host: '192.168.1.20' });
    expect(a.ok).toBe(false);
    if (!a.ok) {
      expect(a.reason).toBe('insecure');
      expect(a.text).toContain('HTTPS');
      expect(a.text).toContain('localhost');
      expect(a.text).toContain('192.168.1.20');
    }
  });

  test('a secure page without media devices is unsupported; with them it may start', () => {
    expect(cameraAvailability({ secure: true, hasMediaDevices: false, host: 'localhost' })).toMatchObject({ ok: false, reason: 'unsupported' });
    expect(cameraAvailability({ secure: true, hasMediaDevices: true, host: 'localhost' })).toEqual({ ok: true });
  });

  test.each([
    ['NotAllowedError', '权限被拒绝'],
    ['SecurityError', '权限被拒绝'],
    ['NotFoundError', '没有找到'],
    ['OverconstrainedError', '没有找到'],
    ['NotReadableError', '占用'],
    ['TypeError', '无法打开摄像头：坏了'],
  ])('%s reads "%s"', (name, text) => {
    expect(cameraErrorText(Object.assign(new Error('坏了'), { name }))).toContain(text);
  });
});

describe('which hand drives the robot hand', () => {
  test.each([
    ['Left', true, 'left'],
    ['Right', true, 'right'],
    // Unmirrored input: the tracker's labels are swapped.
    ['Left', false, 'right'],
    ['Right', false, 'left'],
  ] as const)('label %s with selfie mode %s is the user\'s %s hand', (label, selfie, side) => {
    expect(trackedSide(label, selfie)).toBe(side);
  });

  test.each([
    // policy, tracked, robot, follow, mirrored
    ['any', 'right', 'right', true, false],
    ['any', 'left', 'right', true, true],
    ['same', 'right', 'right', true, false],
    ['same', 'left', 'right', false, true],
    ['opposite', 'left', 'right', true, true],
    ['opposite', 'right', 'right', false, false],
    ['same', 'left', 'unknown', true, false],
    ['opposite', 'right', '', true, false],
  ] as [FollowPolicy, HandSide, string, boolean, boolean][])('%s: %s hand, %s robot → follow %s, mirrored %s', (policy, tracked, robot, follow, mirrored) => {
    expect(followDecision(policy, tracked, robot)).toEqual({ follow, mirrored });
  });
});
