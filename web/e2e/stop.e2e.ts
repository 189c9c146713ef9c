// The latched stop from the console: one page stops every hand (a dance
// stops mid-step, the hands hold still), the other page's sliders are
// refused until someone releases it. (Teleoperation under the stop is
// tried in teleop.e2e.ts, where the camera runs anyway.)
import { afterAll, beforeAll, expect, test } from 'vitest';
import { apiCall, eventually, openBrowser, startDashboard, type BrowserSession, type Controller } from './harness';

let ctl: Controller;
let a: BrowserSession;
let b: BrowserSession;

beforeAll(async () => {
  ctl = await startDashboard('R2:left,T8:right');
  a = await openBrowser(ctl.ui + '/#/devices');
  b = await openBrowser(ctl.ui + '/#/devices/sim0');
});
afterAll(async () => {
  await a?.close();
  await b?.close();
  await ctl?.stop();
});

const position = async (iface: string) =>
  (await apiCall<{ values: number[] }>(ctl.base, 'GET', `/api/devices/${iface}/state?kind=position`)).values;

/** Status and message of a raw API call (the envelope is not unwrapped). */
async function raw(method: string, path: string, body?: unknown): Promise<{ status: number; message?: string }> {
  const res = await fetch(ctl.base + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, message: ((await res.json()) as { message?: string }).message };
}

test('Escape on one page stops a dance mid-step and latches; the other page cannot move a hand', async () => {
  await b.page.locator('[data-testid="readback-status"][data-status="live"]').waitFor();

  // A dance with long steps moves both hands.
  const dances = await apiCall<{ name: string; models: Record<string, { steps?: unknown[]; stepsBySide?: Record<string, unknown[]> }> }[]>(ctl.base, 'GET', '/api/dances');
  const dance = dances.find((d) => (d.models.R2?.steps?.length ?? 0) > 0 || (d.models.R2?.stepsBySide?.left?.length ?? 0) > 0)!;
  await apiCall(ctl.base, 'POST', `/api/dances/${encodeURIComponent(dance.name)}/play`, {
    targets: [{ iface: 'sim0', stepInterval: 1500 }], loopCount: 0, loopInterval: 0,
  });
  const start = await position('sim0');
  await eventually(async () => (await position('sim0')).some((v, i) => Math.abs(v - start[i]) > 0.05), 10000, 'the dance to move the hand');

  // Page A: Escape, with nothing focused.
  await a.page.locator('body').click({ position: { x: 5, y: 300 } });
  await a.page.keyboard.press('Escape');
  await a.page.getByTestId('estop-banner').waitFor();
  await b.page.getByTestId('estop-banner').waitFor({ timeout: 10_000 });
  await eventually(async () => (await apiCall<{ engaged: boolean }>(ctl.base, 'GET', '/api/stop')).engaged, 5000, 'the latch');
  expect((await apiCall<{ state: string }>(ctl.base, 'GET', '/api/dances/status')).state).toBe('stopped');

  // The hand stands where the stop caught it.
  const held = await position('sim0');
  await new Promise((r) => setTimeout(r, 1200));
  const later = await position('sim0');
  later.forEach((v, i) => expect(Math.abs(v - held[i]), `joint ${i}`).toBeLessThan(0.02));
  await a.screenshot('estop-banner');

  // Page B's sliders are refused, say why, and so does the API.
  await expect.poll(() => b.page.getByTestId('joint-index').getByTestId('joint-slider').isDisabled()).toBe(true);
  await b.page.getByTestId('latched-note').waitFor();
  expect(await b.page.getByTestId('wait-readback').count()).toBe(0);
  expect(await b.page.getByTestId('joint-index').getByTestId('joint-slider').isDisabled()).toBe(true);
  const refused = await b.page.evaluate(async () => {
    const r = await fetch('/api/devices/sim0/joints', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ mode: '', values: [0.5, 0.5, 0.5, 0.5, 0.5, 0.5] }) });
    return { status: r.status, body: await r.json() };
  });
  expect(refused.status).toBe(409);
  expect(refused.body.message).toBe('急停已触发');
  expect((await raw('POST', `/api/dances/${encodeURIComponent(dance.name)}/play`, { targets: [{ iface: 'sim0', stepInterval: 100 }], loopCount: 1, loopInterval: 0 })).status).toBe(409);
  await b.screenshot('estop-control');

  // Page B releases: both pages hear it, and the sliders work again.
  await b.page.getByTestId('estop-release').click();
  await b.page.getByTestId('confirm-ok').click();
  await a.page.getByTestId('estop-banner').waitFor({ state: 'detached', timeout: 10000 });
  await b.page.getByTestId('estop-banner').waitFor({ state: 'detached' });
  const slider = b.page.getByTestId('joint-index').getByTestId('joint-slider');
  await expect.poll(() => slider.isEnabled()).toBe(true);
  await slider.fill('0.3');
  await eventually(async () => Math.abs((await position('sim0'))[2] - 0.3) < 0.02, 10000, 'the index at 0.3');
});

test('the header button stops too; Space typed into a text field does not', async () => {
  await a.page.goto(ctl.ui + '/#/canlog');
  const field = a.page.getByPlaceholder('如 28, 100-1FF');
  await field.click();
  await a.page.keyboard.press('Space');
  await a.page.keyboard.press('Escape');
  await new Promise((r) => setTimeout(r, 500));
  expect((await apiCall<{ engaged: boolean }>(ctl.base, 'GET', '/api/stop')).engaged).toBe(false);

  await a.page.getByTestId('estop').click();
  await a.page.getByTestId('estop-banner').waitFor();
  expect((await apiCall<{ engaged: boolean }>(ctl.base, 'GET', '/api/stop')).engaged).toBe(true);
  expect(await raw('POST', '/api/devices/sim1/speed', { values: [0.5] })).toEqual({ status: 409, message: '急停已触发' });
  await a.page.getByTestId('estop-release').click();
  await a.page.getByTestId('confirm-ok').click();
  await a.page.getByTestId('estop-banner').waitFor({ state: 'detached' });
  expect((await raw('POST', '/api/devices/sim1/speed', { values: [0.5] })).status).toBe(200);
});

test('no errors reached the browser console', () => {
  // The refused requests above are the only failures.
  expect(a.errors.filter((e) => !/status of 409/.test(e))).toEqual([]);
  expect(b.errors.filter((e) => !/status of 409/.test(e))).toEqual([]);
});
