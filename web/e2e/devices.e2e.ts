import { afterAll, beforeAll, expect, test } from 'vitest';
import { apiCall, eventually, openBrowser, startDashboard, type BrowserSession, type Controller } from './harness';

let ctl: Controller;
let s: BrowserSession;

interface DeviceRecord { iface: string; model: string; side: string; online: boolean; override?: { model: string; side: string } }

beforeAll(async () => {
  ctl = await startDashboard();
  s = await openBrowser(ctl.ui + '/#/devices');
});
afterAll(async () => {
  await s?.close();
  await ctl?.stop();
});

const card = (iface: string) => s.page.getByTestId(`device-${iface}`);

test('the simulated hands are listed with model name, side and online state', async () => {
  await card('sim0').waitFor();
  await card('sim1').waitFor();
  for (const [iface, name, side] of [['sim0', 'R2 型灵巧手', '左手'], ['sim1', 'T8 型灵巧手', '右手']] as const) {
    const c = card(iface);
    expect(await c.getByTestId('device-name').textContent()).toBe(name);
    expect(await c.getByTestId('device-side').textContent()).toBe(side);
    await expect.poll(() => c.getByTestId('device-online').textContent()).toBe('在线');
    expect(await c.getAttribute('data-online')).toBe('true');
  }
  await s.page.waitForLoadState('networkidle');
  await s.screenshot('devices');
});

test('an override is applied through the API, shown on the card, and can be reset', async () => {
  const c = card('sim0');
  await c.getByRole('button', { name: '人工配置' }).click();
  const models = await c.getByTestId('override-model').locator('option').allTextContents();
  // A classic CAN interface is offered classic models only.
  expect(models.some((m) => m.startsWith('R2'))).toBe(true);
  expect(models.some((m) => m.startsWith('T8'))).toBe(false);
  // The form stays inside its card, whatever the length of the model names.
  const overflow = await c.evaluate((card) => {
    const right = card.getBoundingClientRect().right;
    const form = card.querySelector('[data-testid="override-form"]')!;
    return [...form.querySelectorAll('select, button, label')]
      .map((el) => el.getBoundingClientRect().right - right)
      .filter((d) => d > 0.5);
  });
  expect(overflow).toEqual([]);
  await c.getByTestId('override-model').selectOption('R3');
  await c.getByTestId('override-side').selectOption('right');
  await c.getByRole('button', { name: '应用' }).click();
  await expect.poll(() => c.getByTestId('device-name').textContent()).toBe('R3 型灵巧手（球关节）');
  expect(await c.getByTestId('device-side').textContent()).toBe('右手');
  const list = await apiCall<DeviceRecord[]>(ctl.base, 'GET', '/api/devices');
  expect(list.find((d) => d.iface === 'sim0')?.override).toEqual({ model: 'R3', side: 'right' });

  await c.getByRole('button', { name: '恢复自动识别' }).click();
  await expect.poll(() => c.getByTestId('device-name').textContent()).toBe('R2 型灵巧手');
  const after = await apiCall<DeviceRecord[]>(ctl.base, 'GET', '/api/devices');
  expect(after.find((d) => d.iface === 'sim0')).toMatchObject({ model: 'R2', side: 'left' });
  expect(after.find((d) => d.iface === 'sim0')?.override).toBeUndefined();
});

test('rescan shows its busy state and keeps the list', async () => {
  // Hold the answer back a little so the busy state is observable.
  await s.page.route('**/api/devices/refresh', async (route) => {
    await new Promise((r) => setTimeout(r, 400));
    await route.continue();
  });
  await s.page.getByRole('button', { name: '重新识别' }).click();
  await s.page.getByTestId('devices-busy').waitFor();
  expect(await s.page.getByRole('button', { name: '重新识别' }).getAttribute('aria-busy')).toBe('true');
  await s.page.getByTestId('devices-busy').waitFor({ state: 'detached' });
  await s.page.unroute('**/api/devices/refresh');
  expect(await card('sim0').getAttribute('data-online')).toBe('true');
  expect(await card('sim1').getAttribute('data-online')).toBe('true');
});

test('a refused connection operation shows the controller message', async () => {
  // A second operation while one runs is refused; start a reinit from
  // outside and click rescan until the refusal is seen.
  const busyText = '设备连接失败: 设备连接操作仍在执行';
  const seen = await eventually(async () => {
    const outside = fetch(ctl.base + '/api/devices/reinit', { method: 'POST' });
    await new Promise((r) => setTimeout(r, 30));
    await s.page.getByRole('button', { name: '重新识别' }).click();
    await s.page.getByTestId('devices-busy').waitFor({ state: 'detached' });
    await outside;
    const box = s.page.getByTestId('devices-op-error');
    return (await box.count()) > 0 && (await box.textContent())?.includes(busyText);
  }, 20000, 'a 409 from a concurrent reinit');
  expect(seen).toBe(true);
  expect(await s.page.getByTestId('devices-op-error').textContent()).toContain('另一项设备连接操作仍在进行');
});

test('each device links to its control view', async () => {
  await card('sim1').getByTestId('device-control-link').click();
  await s.page.getByTestId('control-view').waitFor();
  expect(await s.page.getByTestId('control-view').getAttribute('data-model')).toBe('T8');
  expect(s.page.url()).toContain('#/devices/sim1');
});

test('the list fits a tablet in portrait', async () => {
  await s.page.setViewportSize({ width: 800, height: 1100 });
  await s.page.goto(ctl.ui + '/#/devices');
  await card('sim1').waitFor();
  const overflow = await s.page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  expect(overflow).toBeLessThanOrEqual(0);
  await s.screenshot('devices-tablet');
  await s.page.setViewportSize({ width: 1366, height: 860 });
});

test('no errors reached the browser console', () => {
  // The deliberate 409 above is logged by the browser as a failed resource.
  const unexpected = s.errors.filter((e) => !/status of 409/.test(e));
  expect(unexpected).toEqual([]);
});
