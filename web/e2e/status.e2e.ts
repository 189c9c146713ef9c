// The console tells the truth about state: devices are not "online" while
// the controller is unreachable, the header follows the controller back at
// once, fault codes read as faults and clearing them is checked, and an R7's
// enable state is shown.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { apiCall, launchDashboard, openBrowser, type BrowserSession, type DashboardProcess } from './harness';

let dataDir: string;
let proc: DashboardProcess;
let base: string;
let s: BrowserSession;

const args = (addr: string) => ['--addr', addr, '--data', dataDir, '--simulate', 'R2:left,R7:right,T3:right',
  '--advertise=false', '--ble-provisioning=false'];

beforeAll(async () => {
  dataDir = mkdtempSync(join(tmpdir(), 'zelvix-e2e-'));
  proc = await launchDashboard(args('127.0.0.1:0'));
  base = `http://${proc.addr}`;
  s = await openBrowser(base + '/#/devices/sim0');
  s.page.setDefaultTimeout(30_000);
});
afterAll(async () => {
  await s?.close();
  await proc?.stop();
  rmSync(dataDir, { recursive: true, force: true });
});

test('a hand with a fault shows it in the control view and the device list, named, and clearing it is checked', { timeout: 90_000 }, async () => {
  // The simulated hand raises an over-temperature fault every 20 s; the
  // control view shows it without being asked, on whatever tab.
  const badge = s.page.getByTestId('fault-badge');
  await badge.waitFor({ timeout: 40_000 });
  const banner = s.page.getByTestId('fault-banner');
  expect(await banner.textContent()).toContain('R2 左手 sim0 报告故障：');
  expect(await banner.textContent()).toContain('故障 0x04（位 2）');
  await s.page.locator('.notice', { hasText: 'R2 左手 sim0 报告故障（' }).waitFor();
  await s.screenshot('fault-badge');

  await s.page.getByTestId('tab-state').click();
  await s.page.getByTestId('state-tab-error').click();
  const fault = s.page.getByTestId('fault-code').filter({ hasText: '故障' }).first();
  await fault.waitFor();
  expect(await fault.textContent()).toBe('故障 0x04（位 2）');
  await s.screenshot('state-faults');
  await s.page.getByTestId('tab-joints').click();
  await s.page.getByTestId('clear-errors').click();
  await s.page.locator('.notice', { hasText: 'R2 左手 sim0 的故障已清除（已读回核对）' }).waitFor();
  const codes = await apiCall<{ values: number[] }>(base, 'GET', '/api/devices/sim0/state?kind=error');
  expect(codes.values.every((v) => v === 0)).toBe(true);
  await banner.waitFor({ state: 'detached' });

  // The device list shows the T3's faults too; the T3 has no command that
  // clears them, and its control view says so instead of offering one.
  await s.page.goto(base + '/#/devices');
  await s.page.getByTestId('device-sim2').getByTestId('fault-badge').waitFor({ timeout: 40_000 });
  expect(await s.page.getByTestId('device-sim1').getByTestId('fault-badge').count()).toBe(0);
  await s.screenshot('fault-badge-list');
  await s.page.goto(base + '/#/devices/sim2');
  await banner.waitFor();
  expect(await banner.textContent()).toContain('T3 右手 sim2 报告故障：');
  await s.page.getByTestId('fault-no-clear').waitFor();
  expect(await s.page.getByTestId('fault-clear').count()).toBe(0);
});

test('an R7 shows whether it is enabled', async () => {
  await s.page.goto(base + '/#/devices/sim1');
  const state = s.page.getByTestId('enable-state');
  await expect.poll(() => state.getAttribute('data-state')).toBe('unknown');
  await s.page.getByRole('button', { name: '使能', exact: true }).click();
  await expect.poll(() => state.getAttribute('data-state')).toBe('enabled');
  await s.page.getByRole('button', { name: '失能', exact: true }).click();
  await expect.poll(() => state.getAttribute('data-state')).toBe('disabled');
});

test('with the controller gone nothing claims to be online; when it returns the header follows at once', { timeout: 90_000 }, async () => {
  await s.page.goto(base + '/#/devices/sim0');
  await s.page.locator('[data-testid="readback-status"][data-status="live"]').waitFor();
  await s.page.getByTestId('connection').filter({ hasText: '已连接' }).waitFor();
  const addr = proc.addr;
  await proc.stop();

  await s.page.getByTestId('connection').filter({ hasText: '连接已断开' }).waitFor();
  await expect.poll(() => s.page.getByTestId('device-online').getAttribute('data-state')).toBe('unknown');
  await s.page.locator('[data-testid="readback-status"][data-status="failed"]').waitFor();
  const alert = await s.page.getByRole('alert').first().textContent();
  expect(alert).toContain('无法连接控制服务');
  expect(alert).not.toMatch(/Failed to fetch/i);
  await s.screenshot('controller-gone');
  // Down long enough for the event stream's retries to back off for seconds.
  await new Promise((r) => setTimeout(r, 9000));

  proc = await launchDashboard(args(addr));
  await s.page.locator('[data-testid="readback-status"][data-status="live"]').waitFor({ timeout: 20_000 });
  const readBackAt = Date.now();
  await s.page.getByTestId('connection').filter({ hasText: '已连接' }).waitFor({ timeout: 10_000 });
  expect(Date.now() - readBackAt).toBeLessThan(1500);
  await expect.poll(() => s.page.getByTestId('device-online').getAttribute('data-state')).toBe('online');
});
