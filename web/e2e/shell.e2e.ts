import { afterAll, beforeAll, expect, test } from 'vitest';
import { checkConsolePolicy, openBrowser, startDashboard, type BrowserSession, type Controller } from './harness';

let ctl: Controller;
let s: BrowserSession;

beforeAll(async () => {
  ctl = await startDashboard();
  s = await openBrowser(ctl.ui + '/');
});
afterAll(async () => {
  await s?.close();
  await ctl?.stop();
});

test('the shell connects to the event stream and every view opens without console errors', async () => {
  await s.page.getByTestId('connection').filter({ hasText: '已连接' }).waitFor();
  for (const [hash, name] of [['#/access', 'access'], ['#/devices', 'devices']] as const) {
    await s.page.goto(ctl.ui + '/' + hash);
    await s.page.waitForLoadState('networkidle');
    await s.screenshot(name);
  }
  await s.page.goto(ctl.ui + '/#/access');
  await expect.poll(() => s.page.getByTestId('pairing-code').textContent()).toMatch(/^\d{6}$/);
  expect(s.errors).toEqual([]);
});

test('the theme switch is remembered across reloads', async () => {
  const theme = () => s.page.evaluate(() => document.documentElement.dataset.theme);
  const before = await theme();
  await s.page.getByRole('button', { name: '切换明暗主题' }).click();
  const after = await theme();
  expect(after).not.toBe(before);
  await s.page.reload();
  expect(await theme()).toBe(after);
});

test('the console runs under its security policy and cannot be framed', async () => {
  await checkConsolePolicy(s, ctl.ui + '/#/devices', (page) => page.getByTestId('connection').filter({ hasText: '已连接' }).waitFor());
});
