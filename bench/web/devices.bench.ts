// Time until the device list is shown: from the start of navigation to the
// moment the main content shows both simulated interfaces, in headless
// Chromium against a local dashboard. Cold runs use a fresh browser
// context each (empty cache); warm runs reload in one context.
import { afterAll, beforeAll, expect, test } from 'vitest';
import type { BrowserContext } from 'playwright-core';
import { openBrowser, startDashboard, type BrowserSession, type Controller } from '../../web/e2e/harness';
import { median, report, round } from './common';

const RUNS = Number(process.env.BENCH_RUNS ?? 7);
let ctl: Controller;
let s: BrowserSession;

beforeAll(async () => {
  ctl = await startDashboard('R2:left,T8:right');
  s = await openBrowser('about:blank');
});
afterAll(async () => {
  await s?.close();
  await ctl?.stop();
});

/**
 * Milliseconds from navigation start until "sim0" and "sim1" both appear in
 * the main content. Checked on every animation frame in the page itself,
 * so the figure does not include the test driver's round trips.
 */
async function timeToDevices(ctx: BrowserContext, reuse?: import('playwright-core').Page): Promise<number> {
  const page = reuse ?? (await ctx.newPage());
  if (reuse) await page.reload({ waitUntil: 'commit' });
  else await page.goto(ctl.ui + '/#/devices', { waitUntil: 'commit' });
  const handle = await page.waitForFunction(() => {
    const main = document.querySelector('main');
    const t = main?.textContent ?? '';
    return t.includes('sim0') && t.includes('sim1') ? performance.now() : 0;
  }, undefined, { polling: 'raf', timeout: 20_000 });
  const ms = (await handle.jsonValue()) as number;
  if (!reuse) await page.close();
  return ms;
}

test('time until the device list is shown', async () => {
  // One run first that is not counted: it warms the servers' own caches.
  const first = await s.browser.newContext();
  await timeToDevices(first);
  await first.close();
  const cold: number[] = [];
  for (let i = 0; i < RUNS; i++) {
    const ctx = await s.browser.newContext({ viewport: { width: 1366, height: 860 } });
    cold.push(await timeToDevices(ctx));
    await ctx.close();
  }
  const ctx = await s.browser.newContext({ viewport: { width: 1366, height: 860 } });
  const page = await ctx.newPage();
  await page.goto(ctl.ui + '/#/devices');
  const warm: number[] = [];
  for (let i = 0; i < RUNS; i++) warm.push(await timeToDevices(ctx, page));
  await ctx.close();

  const via = process.env.E2E_WEB_DIR ? 'fresh build through vite preview → dashboard' : 'UI embedded in the dashboard';
  report(`time to device list (${via}, ${RUNS} runs each)`, [
    ['cold (new context), median', `${round(median(cold))} ms`],
    ['cold runs', cold.map((x) => round(x)).join(', ') + ' ms'],
    ['warm (reload), median', `${round(median(warm))} ms`],
    ['warm runs', warm.map((x) => round(x)).join(', ') + ' ms'],
  ]);
  expect(median(cold)).toBeGreaterThan(0);
});
