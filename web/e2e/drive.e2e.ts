// The control view never moves a hand the person did not ask to move: when
// something else has driven the hand (another client, a dance) or a send
// failed, the sliders follow the read-back, say who drives, and the next
// touch starts from where the hand is.
import { afterAll, beforeAll, expect, test } from 'vitest';
import type { Request } from 'playwright-core';
import { apiCall, eventually, openBrowser, startDashboard, type BrowserSession, type Controller } from './harness';

let ctl: Controller;
let s: BrowserSession;

beforeAll(async () => {
  ctl = await startDashboard('R2:left');
  s = await openBrowser(ctl.ui + '/#/devices/sim0');
  await s.page.locator('[data-testid="readback-status"][data-status="live"]').waitFor();
});
afterAll(async () => {
  await s?.close();
  await ctl?.stop();
});

const JOINT_IDS = ['thumb', 'thumb_rot', 'index', 'middle', 'ring', 'pinky']; // R2
const JOINTS = JOINT_IDS.length;
const position = async () => (await apiCall<{ values: number[] }>(ctl.base, 'GET', '/api/devices/sim0/state?kind=position')).values;
const reach = (want: number[], what: string) =>
  eventually(async () => (await position()).every((v, i) => Math.abs(v - want[i]) < 0.02), 10000, what);
const slider = (joint: string) => s.page.getByTestId(`joint-${joint}`).getByTestId('joint-slider');
const shownReadBack = async () =>
  Promise.all(JOINT_IDS.map(async (j) => Number(await s.page.getByTestId(`joint-${j}`).getByTestId('joint-readback').getAttribute('data-value'))));

/**
 * Waits until the hand stands still (two readings 300 ms apart, longer than
 * the console's read-back period, agree) and the console shows where it
 * stands; gives that position. Two readings in quick succession would call
 * a hand still that is coasting to its last target.
 */
async function settled(): Promise<number[]> {
  let last = await position();
  await eventually(async () => {
    await new Promise((r) => setTimeout(r, 300));
    const p = await position();
    const still = p.every((v, i) => Math.abs(v - last[i]) < 0.005);
    last = p;
    return still;
  }, 10000, 'the hand to stand still');
  await eventually(async () => (await shownReadBack()).every((v, i) => Math.abs(v - last[i]) < 0.005), 5000, 'the console to show where the hand stands');
  return last;
}
const isJoints = (r: Request) => r.method() === 'POST' && r.url().endsWith('/api/devices/sim0/joints');

/** Presses one arrow key (down) on a slider and gives the values of the joints request that follows. */
async function nudge(joint: string): Promise<number[]> {
  const req = s.page.waitForRequest(isJoints, { timeout: 5000 });
  await slider(joint).focus();
  await s.page.keyboard.press('ArrowLeft');
  return ((await req).postDataJSON() as { values: number[] }).values;
}

test('after another client moved the hand, one nudge starts from the read-back', async () => {
  // This page drives first: index to 0.2.
  await expect.poll(() => slider('index').isEnabled()).toBe(true);
  await slider('index').fill('0.2');
  await eventually(async () => Math.abs((await position())[2] - 0.2) < 0.02, 10000, 'index at 0.2');

  // Another client sends every joint to 0.6.
  const other = Array(JOINTS).fill(0.6);
  await apiCall(ctl.base, 'POST', '/api/devices/sim0/joints', { mode: '', values: other });
  await reach(other, 'the other client’s pose');
  await expect.poll(async () => Number(await s.page.getByTestId('joint-index').getByTestId('joint-readback').getAttribute('data-value')), { timeout: 5000 }).toBeCloseTo(0.6, 1);
  await new Promise((r) => setTimeout(r, 500));

  // One arrow key on the middle finger: everything else goes where it is.
  const sent = await nudge('middle');
  sent.forEach((v, i) => expect(Math.abs(v - 0.6), `joint ${i}`).toBeLessThan(i === 3 ? 0.03 : 0.02));
  await new Promise((r) => setTimeout(r, 800));
  const now = await position();
  expect(Math.abs(now[2] - 0.6)).toBeLessThan(0.02); // the index did not go back to 0.2

  // Someone else moves it again: the view says so and the sliders follow.
  await apiCall(ctl.base, 'POST', '/api/devices/sim0/joints', { mode: '', values: Array(JOINTS).fill(0.3) });
  const banner = s.page.getByTestId('drive-banner');
  await expect.poll(() => banner.getAttribute('data-driver'), { timeout: 5000 }).toBe('other');
  await expect.poll(async () => Number(await slider('index').inputValue()), { timeout: 5000 }).toBeCloseTo(0.3, 1);
  await s.screenshot('control-drive-other');
});

test('a dance drives the hand: the view names it and the sliders follow', async () => {
  const dances = await apiCall<{ name: string; models: Record<string, { steps?: unknown[]; stepsBySide?: Record<string, unknown[]> }> }[]>(ctl.base, 'GET', '/api/dances');
  const dance = dances.find((d) => (d.models.R2?.steps?.length ?? 0) > 0 || (d.models.R2?.stepsBySide?.left?.length ?? 0) > 0);
  expect(dance, 'a stored dance for R2').toBeTruthy();
  await apiCall(ctl.base, 'POST', `/api/dances/${encodeURIComponent(dance!.name)}/play`, {
    targets: [{ iface: 'sim0', stepInterval: 300 }], loopCount: 0, loopInterval: 0,
  });
  const banner = s.page.getByTestId('drive-banner');
  await expect.poll(() => banner.getAttribute('data-driver'), { timeout: 5000 }).toBe('dance');
  expect(await banner.textContent()).toContain(dance!.name);
  await apiCall(ctl.base, 'POST', '/api/dances/stop');
  // Let the hand settle, then the sliders stand where it stands.
  const last = await settled();
  const sent = await nudge('ring');
  sent.forEach((v, i) => expect(Math.abs(v - last[i]), `joint ${i}`).toBeLessThan(0.03));
});

test('after a failed send the next touch starts from the read-back, not from the lost target', async () => {
  await s.page.route('**/api/devices/sim0/joints', (route) =>
    route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ code: 1, message: '模拟发送失败' }) }));
  const before = await settled();
  await slider('thumb').fill('0.05');
  await s.page.getByRole('alert').filter({ hasText: '模拟发送失败' }).waitFor();
  await s.page.unroute('**/api/devices/sim0/joints');
  await new Promise((r) => setTimeout(r, 500));
  const sent = await nudge('pinky');
  expect(Math.abs(sent[0] - before[0])).toBeLessThan(0.02); // not 0.05

  // The view says why the sliders went back.
  await s.page.route('**/api/devices/sim0/joints', (route) =>
    route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ code: 1, message: '模拟发送失败' }) }));
  await slider('thumb').fill('0.05');
  await expect.poll(() => s.page.getByTestId('drive-banner').getAttribute('data-driver'), { timeout: 5000 }).toBe('failed');
  await s.screenshot('control-drive-failed');
  await s.page.unroute('**/api/devices/sim0/joints');
});

test('no errors reached the browser console', () => {
  expect(s.errors.filter((e) => !/status of 500/.test(e))).toEqual([]);
});
