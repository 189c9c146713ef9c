// The console's word on the latched stop is the controller's: a stop that
// cannot reach it is an alarm and never the latched banner, the release
// asks first, and the keyboard stop keeps out of the way of dialogs and of
// Space on a focused control. The browser reaches the controller through a
// relay the test can cut, so the controller itself keeps running.
import { afterAll, beforeAll, expect, test } from 'vitest';
import { apiCall, openBrowser, startCuttableLink, startDashboard, type BrowserSession, type Controller, type CuttableLink } from './harness';

let ctl: Controller;
let link: CuttableLink;
let s: BrowserSession;

beforeAll(async () => {
  ctl = await startDashboard('R2:left,T8:right');
  link = await startCuttableLink(new URL(ctl.ui).host);
  s = await openBrowser(link.url + '/#/devices');
});
afterAll(async () => {
  await s?.close();
  await link?.close();
  await ctl?.stop();
});

const latched = async () => (await apiCall<{ engaged: boolean }>(ctl.base, 'GET', '/api/stop')).engaged;
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

test('a stop pressed while the controller is unreachable is a loud alarm, never the latch; once it is back, the truth', async () => {
  const button = s.page.getByTestId('estop');
  await expect.poll(() => button.getAttribute('data-state'), { timeout: 15000 }).toBe('released');
  expect(await button.textContent()).toContain('Esc');

  link.cut();
  await expect.poll(() => button.getAttribute('data-state'), { timeout: 10000 }).toBe('unknown');
  expect(await s.page.getByTestId('estop-state').textContent()).toBe('急停状态未知');

  await s.page.locator('body').click({ position: { x: 5, y: 500 } });
  await s.page.keyboard.press('Escape');
  const alarm = s.page.getByTestId('estop-alarm');
  await alarm.waitFor();
  expect(await alarm.textContent()).toContain('急停未送达');
  expect(await alarm.textContent()).toContain('控制器的急停状态未知');
  expect(await s.page.getByTestId('estop-banner').count()).toBe(0);
  expect(await button.getAttribute('data-state')).toBe('unknown');
  expect(await latched()).toBe(false);
  await s.screenshot('estop-alarm');
  // It does not go away by itself.
  await sleep(5000);
  expect(await alarm.isVisible()).toBe(true);

  // The network returns: the controller says it is not latched, and the
  // alarm says so, still with its retry.
  link.restore();
  await expect.poll(() => button.getAttribute('data-state'), { timeout: 20000 }).toBe('released');
  expect(await alarm.textContent()).toContain('控制器现在答复：未急停');
  expect(await s.page.getByTestId('estop-banner').count()).toBe(0);

  await s.page.getByTestId('estop-retry').click();
  await s.page.getByTestId('estop-banner').waitFor();
  await alarm.waitFor({ state: 'detached' });
  expect(await latched()).toBe(true);
  expect(await button.getAttribute('data-state')).toBe('engaged');
  expect(await button.textContent()).toContain('已急停');
  await s.screenshot('estop-latched-header');
});

test('while latched the dance cannot start and says why; Space acts on the focused checkbox and button, never as a stop', async () => {
  expect(await latched()).toBe(true);
  await s.page.goto(link.url + '/#/dances');
  await s.page.getByTestId('dance-play-select').selectOption('循环1-5_Loop1-5');
  await expect.poll(() => s.page.getByTestId('dance-play').isDisabled()).toBe(true);
  expect(await s.page.getByTestId('latched-note').first().textContent()).toContain('急停已触发');

  const box = s.page.getByLabel('sim0 参与');
  const before = await box.isChecked();
  await box.focus();
  await s.page.keyboard.press('Space');
  await expect.poll(() => box.isChecked()).toBe(!before);
  await s.page.keyboard.press('Space');
  await expect.poll(() => box.isChecked()).toBe(before);

  // Space on the focused release button opens its confirmation, which
  // names the hands that would move again; Escape cancels it and the stop
  // stays latched.
  await s.page.getByTestId('estop-release').focus();
  await s.page.keyboard.press('Space');
  const dialog = s.page.getByTestId('confirm-dialog');
  await dialog.waitFor();
  const question = (await dialog.textContent())!;
  expect(question).toContain('R2 左手 sim0');
  expect(question).toContain('T8 右手 sim1');
  await s.page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await sleep(300);
  expect(await latched()).toBe(true);
  expect(await s.page.getByTestId('estop-banner').isVisible()).toBe(true);

  await s.page.getByTestId('estop-release').click();
  await s.page.getByTestId('confirm-ok').click();
  await s.page.getByTestId('estop-banner').waitFor({ state: 'detached' });
  expect(await latched()).toBe(false);
  await expect.poll(() => s.page.getByTestId('dance-play').isEnabled()).toBe(true);
});

test('a stop the controller does not answer is shown unconfirmed at once and failed after its time limit', async () => {
  await s.page.goto(link.url + '/#/devices');
  const button = s.page.getByTestId('estop');
  await expect.poll(() => button.getAttribute('data-state'), { timeout: 15000 }).toBe('released');
  link.stall();
  await button.click();
  const alarm = s.page.getByTestId('estop-alarm');
  const pressed = Date.now();
  await alarm.and(s.page.locator('[data-state=overdue]')).waitFor({ timeout: 5000 });
  expect(Date.now() - pressed).toBeLessThan(4000);
  expect(await alarm.textContent()).toContain('急停尚未确认');
  expect(await s.page.getByTestId('estop-banner').count()).toBe(0);
  expect(await button.getAttribute('data-state')).toBe('sending');
  await alarm.and(s.page.locator('[data-state=failed]')).waitFor({ timeout: 15000 });
  expect(await alarm.textContent()).toContain('控制器 10 秒内没有答复');
  expect(await s.page.getByTestId('estop-banner').count()).toBe(0);
  // Nothing of it reaches the controller once the link is back.
  link.cut();
  link.restore();
  await expect.poll(() => button.getAttribute('data-state'), { timeout: 20000 }).toBe('released');
  expect(await latched()).toBe(false);
  // The retry that gets through ends the alarm; release for the next test.
  await s.page.getByTestId('estop-retry').click();
  await s.page.getByTestId('estop-banner').waitFor();
  await alarm.waitFor({ state: 'detached' });
  await s.page.getByTestId('estop-release').click();
  await s.page.getByTestId('confirm-ok').click();
  await s.page.getByTestId('estop-banner').waitFor({ state: 'detached' });
  expect(await latched()).toBe(false);
}, 60_000);

test('Escape with a confirmation open closes it and stops nothing', async () => {
  await s.page.goto(link.url + '/#/devices');
  await s.page.getByRole('button', { name: '重新连接' }).click();
  const dialog = s.page.getByTestId('confirm-dialog');
  await dialog.waitFor();
  await s.page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await sleep(500);
  expect(await latched()).toBe(false);
  expect(await s.page.getByTestId('estop').getAttribute('data-state')).toBe('released');
  expect(await s.page.getByTestId('estop-alarm').count()).toBe(0);
});

test('the banner stays in view while the page scrolls', async () => {
  await s.page.goto(link.url + '/#/devices/sim0');
  await s.page.getByTestId('estop').click();
  const banner = s.page.getByTestId('estop-banner');
  await banner.waitFor();
  await s.page.setViewportSize({ width: 900, height: 420 });
  await s.page.evaluate(() => document.querySelector('.content')!.scrollTo(0, 100000));
  expect(await s.page.evaluate(() => document.querySelector('.content')!.scrollTop)).toBeGreaterThan(200);
  const box = (await banner.boundingBox())!;
  expect(box.y).toBeGreaterThanOrEqual(0);
  expect(box.y + box.height).toBeLessThanOrEqual(420);
  // Nothing else sits on top of it.
  const hit = await s.page.evaluate(([x, y]) => !!document.elementFromPoint(x, y)?.closest('[data-testid=estop-banner]'), [box.x + 5, box.y + box.height / 2]);
  expect(hit).toBe(true);
  await s.page.getByTestId('estop-release').click();
  await s.page.getByTestId('confirm-ok').click();
  await banner.waitFor({ state: 'detached' });
  await s.page.setViewportSize({ width: 1366, height: 860 });
});
