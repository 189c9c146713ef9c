import { readFileSync } from 'node:fs';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { apiCall, openBrowser, startDashboard, type BrowserSession, type Controller } from './harness';
import type { Descriptor, Device } from '../src/api/types';
import { handFeatures } from '../src/views/teleop/features';
import { jointRequestShape, retarget, tableFor } from '../src/views/teleop/retarget';
import { POSES, syntheticHand } from '../src/views/teleop/synthetic';

let ctl: Controller;
let s: BrowserSession;
const responses: { url: string; status: number }[] = [];
const jointRequests: string[] = [];

// Chromium's synthetic camera: permission granted without a prompt, and a
// generated picture (no hand in it).
const FAKE_CAMERA = ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'];

// One simulated hand of every model in the catalogue.
const MODELS = ['R2', 'R3', 'R4', 'R5', 'R7', 'T2', 'T3', 'T4', 'T6', 'T8'];

beforeAll(async () => {
  ctl = await startDashboard(MODELS.map((m, i) => `${m}:${i % 2 ? 'right' : 'left'}`).join(','));
  s = await openBrowser(ctl.ui + '/#/teleop', undefined, FAKE_CAMERA);
  // Tracking competes with the page for a CPU without a GPU; on a loaded
  // machine even a click can wait long for the page.
  s.page.setDefaultTimeout(90_000);
  s.page.on('response', (r) => responses.push({ url: r.url(), status: r.status() }));
  s.page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().includes('/joints')) jointRequests.push(r.url());
  });
});
afterAll(async () => {
  await s?.close();
  await ctl?.stop();
});

const RUNTIME_FILES = [
  'hands.js',
  'hands.binarypb',
  'hands_solution_packed_assets_loader.js',
  'hands_solution_packed_assets.data',
  'hands_solution_simd_wasm_bin.js',
  'hands_solution_simd_wasm_bin.wasm',
  'hands_solution_wasm_bin.js',
  'hands_solution_wasm_bin.wasm',
  'hand_landmark_lite.tflite',
  'hand_landmark_full.tflite',
];

test('the hand-tracking runtime is served from vendor/mediapipe/', async () => {
  for (const base of new Set([ctl.base, ctl.ui])) {
    for (const f of RUNTIME_FILES) {
      const res = await fetch(`${base}/vendor/mediapipe/${f}`);
      expect(res.status, `${base} ${f}`).toBe(200);
      // The very files of the npm package, unaltered.
      const want = readFileSync(new URL(`../node_modules/@mediapipe/hands/${f}`, import.meta.url));
      expect(Buffer.from(await res.arrayBuffer()).equals(want), `${base} ${f}`).toBe(true);
    }
  }
});

test('the retargeting table follows the selected device\'s model', async () => {
  const { page } = s;
  const table = page.getByTestId('teleop-table');
  await table.waitFor();
  for (const model of ['R2', 'T8']) {
    const iface = `sim${MODELS.indexOf(model)}`;
    await page.getByTestId('teleop-device').selectOption(iface);
    const d = await apiCall<Descriptor>(ctl.base, 'GET', `/api/models/${model}`);
    const ids = (d.joints ?? []).map((j) => j.id);
    await expect.poll(() => table.locator('tbody tr td:first-child .mono').allTextContents()).toEqual(ids);
    // Every joint names what drives it.
    const drivers = await table.locator('tbody tr td:nth-child(2)').allTextContents();
    for (const t of drivers) expect(t.trim()).not.toBe('');
  }
  // T8 takes complete position vectors in its one position mode.
  await expect.poll(() => page.getByTestId('teleop-request').textContent()).toContain('模式 position，每次带全部 20 个关节');
  await page.getByTestId('teleop-device').selectOption('sim3');
  await expect.poll(() => page.getByTestId('teleop-request').textContent()).toContain('不指定控制模式（全部关节），每次带全部 16 个关节');
  await page.getByTestId('teleop-device').selectOption('sim9');
});

test('at 1024 px the hand panel sits beside the camera, above the fold', async () => {
  await s.page.setViewportSize({ width: 1024, height: 768 });
  try {
    const cards = s.page.locator('.teleop-grid > .card');
    const camera = await cards.nth(0).boundingBox();
    const hand = await cards.nth(1).boundingBox();
    expect(hand!.y).toBeLessThan(768 / 2);
    expect(hand!.x).toBeGreaterThan(camera!.x + camera!.width - 1);
    expect(hand!.x + hand!.width).toBeLessThanOrEqual(1024);
  } finally {
    await s.page.setViewportSize({ width: 1366, height: 860 });
  }
});

test('the controller accepts the joints request teleoperation builds, for every model', async () => {
  const devices = await apiCall<Device[]>(ctl.base, 'GET', '/api/devices');
  expect(devices.map((d) => d.model).sort()).toEqual(MODELS);
  for (const dev of devices) {
    const d = await apiCall<Descriptor>(ctl.base, 'GET', `/api/models/${dev.model}`);
    const { mode, ids } = jointRequestShape(d);
    for (const pose of ['fist', 'spread'] as const) {
      const values = retarget(d, tableFor(d.model)!, handFeatures(syntheticHand(POSES[pose]), 4 / 3));
      expect(values).toHaveLength(ids.length);
      await apiCall(ctl.base, 'POST', `/api/devices/${dev.iface}/joints`, { mode, values });
    }
  }
});

test('an insecure page explains why the camera cannot start', async () => {
  const page = await s.browser.newPage();
  try {
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    // An address other than loopback over plain HTTP is not a secure context.
    await page.addInitScript(() => Object.defineProperty(window, 'isSecureContext', { value: false, configurable: true }));
    await page.goto(ctl.ui + '/#/teleop');
    const banner = page.getByTestId('teleop-unavailable');
    await banner.waitFor();
    expect(await banner.textContent()).toContain('HTTPS');
    expect(await page.getByTestId('teleop-start').isDisabled()).toBe(true);
    expect(errors).toEqual([]);
  } finally {
    await page.close();
  }
});

// Tracking runs WebAssembly on the CPU without a GPU here: on a loaded machine
// loading and the first results can take long, hence the generous limits.
test('the camera starts and stops; a picture without a hand sends nothing', { timeout: 200_000 }, async () => {
  const { page } = s;
  expect(await page.evaluate(() => window.isSecureContext)).toBe(true);
  await expect.poll(() => page.getByTestId('teleop-unavailable').count()).toBe(0);
  await page.getByTestId('teleop-start').click();
  // Loading the WebAssembly runtime and the model takes a while headless.
  await page.getByTestId('teleop-tracking').filter({ hasText: '未检测到手' }).waitFor({ timeout: 150_000 });
  for (const f of ['hands.js', 'hands_solution_simd_wasm_bin.wasm', 'hand_landmark_lite.tflite']) {
    expect(responses.find((r) => r.url.endsWith(`/vendor/mediapipe/${f}`))?.status, f).toBe(200);
  }
  await expect.poll(() => page.locator('.teleop-status dd', { hasText: '帧/秒' }).textContent(), { timeout: 30_000 }).toMatch(/^[1-9]\d* 帧\/秒$/);
  await page.getByTestId('teleop-send').click();
  await expect.poll(() => page.getByTestId('teleop-sending').textContent()).toContain('发送中 → sim9');
  await page.waitForTimeout(1500);
  await s.screenshot('teleop');
  expect(jointRequests).toEqual([]);
  expect(await page.getByTestId('teleop-last-error').textContent()).toBe('无');

  // Another page stops every hand: this one stops sending and cannot start
  // again until the stop is released.
  const other = await s.browser.newPage();
  try {
    await other.goto(ctl.ui + '/#/devices');
    await other.getByTestId('estop').waitFor();
    await other.keyboard.press('Escape');
    await other.getByTestId('estop-banner').waitFor();
    await page.getByTestId('estop-banner').waitFor();
    await expect.poll(() => page.getByTestId('teleop-sending').textContent()).toContain('未发送');
    expect(await page.getByTestId('teleop-send').isDisabled()).toBe(true);
    await other.getByTestId('estop-release').click();
    await other.getByTestId('confirm-ok').click();
    await page.getByTestId('estop-banner').waitFor({ state: 'detached' });
    await expect.poll(() => page.getByTestId('teleop-send').isEnabled()).toBe(true);
  } finally {
    await other.close();
  }

  // The full model loads on demand.
  await page.getByTestId('teleop-complexity').selectOption('1');
  await expect.poll(() => responses.find((r) => r.url.endsWith('/vendor/mediapipe/hand_landmark_full.tflite'))?.status, { timeout: 60_000 }).toBe(200);

  await page.getByTestId('teleop-stop').click();
  await expect.poll(() => page.getByTestId('teleop-tracking').textContent()).toBe('未启动');
  await expect.poll(() => page.getByTestId('teleop-sending').textContent()).toContain('未发送');
  await page.getByTestId('teleop-start').waitFor();
  // The camera is released.
  expect(await page.evaluate(() => (document.querySelector('video.teleop-video') as HTMLVideoElement).srcObject)).toBeNull();
  expect(s.errors).toEqual([]);
});

