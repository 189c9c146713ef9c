import { afterAll, beforeAll, expect, test } from 'vitest';
import { apiCall, eventually, openBrowser, startDashboard, type BrowserSession, type Controller } from './harness';

let ctl: Controller;
let s: BrowserSession;

beforeAll(async () => {
  ctl = await startDashboard();
  s = await openBrowser(ctl.ui + '/#/devices/sim0');
});
afterAll(async () => {
  await s?.close();
  await ctl?.stop();
});

const readBackOf = async (joint: string) => Number(await s.page.getByTestId(`joint-${joint}`).getByTestId('joint-readback').getAttribute('data-value'));

test('moving a slider moves the simulated hand, and the read-back follows', async () => {
  await s.page.locator('[data-testid="readback-status"][data-status="live"]').waitFor();
  const slider = s.page.getByTestId('joint-index').getByTestId('joint-slider');
  await expect.poll(() => slider.isEnabled()).toBe(true);
  await slider.fill('0.2');
  // R2 joints: thumb, thumb_rot, index, …; read-back is in descriptor order.
  await eventually(async () => {
    const st = await apiCall<{ values: number[] }>(ctl.base, 'GET', '/api/devices/sim0/state?kind=position');
    return Math.abs(st.values[2] - 0.2) < 0.02;
  }, 10000, 'the hand to reach 0.2');
  await expect.poll(() => readBackOf('index'), { timeout: 5000 }).toBeCloseTo(0.2, 1);
  // The other joints were sent where they were read, not thrown to defaults.
  const st = await apiCall<{ values: number[] }>(ctl.base, 'GET', '/api/devices/sim0/state?kind=position');
  expect(st.values[0]).toBeGreaterThan(0.9);
  await s.page.evaluate(() => document.querySelector('.content')?.scrollTo(0, 0));
  await s.screenshot('control-r2');
});

// The drawn hand follows the read-back (index bent, middle open after the
// test above) and shows a new target before the hand gets there.
test('the drawn hand shows the read-back and the target', async () => {
  const hand = s.page.getByTestId('hand-schematic');
  const tipY = async (layer: string, finger: number) => {
    const d = await hand.locator(`.${layer} path[data-finger="${finger}"]`).getAttribute('d');
    const nums = (d ?? '').match(/-?[\d.]+/g)?.map(Number) ?? [];
    return nums[nums.length - 1];
  };
  await expect.poll(async () => (await tipY('hs-readback', 1)) - (await tipY('hs-readback', 2)), { timeout: 5000 }).toBeGreaterThan(40);
  // The slider's ends say which way the finger goes.
  await expect.poll(() => s.page.getByTestId('joint-index').getByTestId('joint-ends').textContent()).toMatch(/^弯曲 0.*255 张开$/);
  const middle = s.page.getByTestId('joint-middle').getByTestId('joint-slider');
  await middle.fill('0');
  await expect.poll(async () => (await tipY('hs-target', 2)) - (await tipY('hs-readback', 1)), { timeout: 2000 }).toBeGreaterThan(-5);
  await expect.poll(async () => (await tipY('hs-readback', 2)) - (await tipY('hs-readback', 1)), { timeout: 10000 }).toBeGreaterThan(-5);
  await s.page.evaluate(() => document.querySelector('.content')?.scrollTo(0, 0));
  await s.screenshot('control-hand');
  await middle.fill('1');
});

test('a slider drag is sent at a bounded rate', async () => {
  const posts: number[] = [];
  const onRequest = (r: { url(): string; method(): string }) => {
    if (r.method() === 'POST' && r.url().endsWith('/api/devices/sim0/joints')) posts.push(Date.now());
  };
  s.page.on('request', onRequest);
  const slider = s.page.getByTestId('joint-middle').getByTestId('joint-slider');
  const start = Date.now();
  for (let i = 0; i <= 40; i++) await slider.fill(String(0.3 + i * 0.01));
  const elapsed = Date.now() - start;
  await new Promise((r) => setTimeout(r, 300));
  s.page.off('request', onRequest);
  expect(posts.length).toBeGreaterThan(0);
  // At most one request per 50 ms, plus the one that starts at once.
  expect(posts.length).toBeLessThanOrEqual(Math.ceil((elapsed + 300) / 50) + 1);
  // The last target wins.
  await eventually(async () => {
    const st = await apiCall<{ values: number[] }>(ctl.base, 'GET', '/api/devices/sim0/state?kind=position');
    return Math.abs(st.values[3] - 0.7) < 0.02;
  }, 10000, 'the final target 0.7');
});

test('state tabs plot the declared kinds', async () => {
  await s.page.getByTestId('tab-state').click();
  await s.page.getByTestId('state-tab-temperature').click();
  const view = s.page.getByTestId('state-temperature');
  await view.locator('canvas.time-plot').waitFor();
  expect(await view.textContent()).toContain('℃');
  await s.screenshot('state-r2');
});

test('the tactile heatmaps show pressure', async () => {
  await s.page.getByTestId('tab-tactile').click();
  for (let f = 0; f < 5; f++) {
    const pad = s.page.getByTestId(`tactile-pad-${f}`);
    await expect.poll(async () => Number((await pad.getAttribute('data-nonzero')) || 0), { timeout: 10000 }).toBeGreaterThan(0);
  }
  await s.page.getByTestId('tactile-legend').waitFor();
  await s.screenshot('tactile');
});

test('CAN commands: a query shows reply frames and text', async () => {
  await s.page.getByTestId('tab-commands').click();
  const row = s.page.getByTestId('cmd-hardware-version');
  await row.getByTestId('cmd-read').click();
  await row.getByTestId('cmd-result').waitFor();
  expect(await row.getByTestId('cmd-text').textContent()).toMatch(/^V\d+\.\d+\.\d+$/);
  expect(await row.getByTestId('cmd-result').textContent()).toContain('0x028');
  expect(await row.getByTestId('cmd-result').textContent()).toContain('C1 01');
  await s.page.evaluate(() => document.querySelector('.content')?.scrollTo(0, 0));
  await s.screenshot('can-commands');
});

test('a dangerous command asks first; cancelling sends nothing, confirming sends it', async () => {
  const sent: string[] = [];
  const onRequest = (r: { url(): string }) => {
    if (r.url().includes('/can-commands/clear-errors')) sent.push(r.url());
  };
  s.page.on('request', onRequest);
  const row = s.page.getByTestId('cmd-clear-errors');
  await row.getByTestId('cmd-write').click();
  const dialog = s.page.getByTestId('confirm-dialog');
  await dialog.waitFor();
  await s.screenshot('can-commands-confirm');
  await dialog.getByRole('button', { name: '取消' }).click();
  await dialog.waitFor({ state: 'detached' });
  await new Promise((r) => setTimeout(r, 300));
  expect(sent).toEqual([]);
  expect(await row.getByTestId('cmd-result').count()).toBe(0);

  await row.getByTestId('cmd-write').click();
  await dialog.getByRole('button', { name: '确认发送' }).click();
  await row.getByTestId('cmd-result').waitFor();
  expect(sent).toHaveLength(1);
  s.page.off('request', onRequest);
});

test('a query fills the form with the hand\'s values, so 设置 writes back what was read', async () => {
  const row = s.page.getByTestId('cmd-torque');
  expect(await row.getByTestId('cmd-source').getAttribute('data-source')).toBe('default');
  // Another client sets the torque limits to 230.
  await apiCall(ctl.base, 'POST', '/api/devices/sim0/can-commands/torque', { operation: 'write', values: [230, 230, 230, 230, 230, 230] });
  await row.getByTestId('cmd-read').click();
  await expect.poll(() => row.getByTestId('cmd-source').getAttribute('data-source')).toBe('query');
  expect(await row.locator('input[type="number"]').first().inputValue()).toBe('230');
  const sent = s.page.waitForRequest((r) => r.url().endsWith('/can-commands/torque') && (r.postDataJSON() as { operation: string }).operation === 'write');
  await row.getByTestId('cmd-write').click();
  expect(((await sent).postDataJSON() as { values: number[] }).values).toEqual([230, 230, 230, 230, 230, 230]);
});

test('an out-of-range value is refused before sending', async () => {
  const row = s.page.getByTestId('cmd-stall-time');
  await row.locator('input').first().fill('300');
  await row.getByTestId('cmd-write').click();
  expect(await row.getByRole('alert').textContent()).toContain('0~255');
});

test('T8: the joints of its control mode, read-back and dynamic tactile pads', async () => {
  await s.page.goto(ctl.ui + '/#/devices/sim1');
  await s.page.locator('[data-testid="readback-status"][data-status="live"]').waitFor();
  const modes = await s.page.getByTestId('control-mode').locator('option').allTextContents();
  expect(modes).toContain('位置控制');
  await s.page.getByTestId('control-mode').selectOption('position');
  const slider = s.page.getByTestId('joint-tip_1').getByTestId('joint-slider');
  await slider.fill('0.9');
  await eventually(async () => {
    const st = await apiCall<{ values: number[] }>(ctl.base, 'GET', '/api/devices/sim1/state?kind=position');
    return Math.abs(st.values[16] - 0.9) < 0.02;
  }, 10000, 'T8 tip_1 to reach 0.9');
  await expect.poll(() => readBackOf('tip_1'), { timeout: 5000 }).toBeCloseTo(0.9, 1);
  await s.page.evaluate(() => document.querySelector('.content')?.scrollTo(0, 0));
  await s.screenshot('control-t8');

  await s.page.getByTestId('tab-tactile').click();
  // The sensor sizes come with the readings, so every pad must have drawn one.
  for (let f = 0; f < 5; f++) {
    await expect.poll(async () => Number((await s.page.getByTestId(`tactile-pad-${f}`).getAttribute('data-nonzero')) || 0), { timeout: 10000 }).toBeGreaterThan(0);
  }
  await s.screenshot('tactile-t8');

  await s.page.getByTestId('tab-state').click();
  await s.page.getByTestId('state-tab-torque').click();
  const form = s.page.getByTestId('state-write-torque');
  await form.locator('input').fill('70');
  // A raw write asks first, showing what goes where; cancelling sends nothing.
  const writes: string[] = [];
  const onWrite = (r: { url(): string; method(): string }) => {
    if (r.method() === 'POST' && r.url().endsWith('/api/devices/sim1/state')) writes.push(r.url());
  };
  s.page.on('request', onWrite);
  const dialog = s.page.getByTestId('confirm-dialog');
  await form.getByRole('button', { name: '写入' }).click();
  await dialog.waitFor();
  expect(await dialog.textContent()).toMatch(/roll_0.*：70/);
  await s.screenshot('state-write-confirm');
  await dialog.getByRole('button', { name: '取消' }).click();
  await dialog.waitFor({ state: 'detached' });
  await new Promise((r) => setTimeout(r, 300));
  expect(writes).toEqual([]);
  await form.getByRole('button', { name: '写入' }).click();
  await dialog.getByRole('button', { name: '确认写入' }).click();
  await expect.poll(() => writes.length).toBe(1);
  s.page.off('request', onWrite);
  await eventually(async () => {
    const st = await apiCall<{ values: number[] }>(ctl.base, 'GET', '/api/devices/sim1/state?kind=torque');
    return st.values[0] === 70;
  }, 10000, 'the written torque values');
  // Kinds the hand does not accept offer no write form.
  await s.page.getByTestId('state-tab-temperature').click();
  expect(await s.page.getByTestId('state-write-temperature').count()).toBe(0);

  await s.page.getByTestId('tab-joints').click();
  // The first apply is held on its way while the slider moves on: its answer
  // must not throw the newer edit away.
  let releaseFirst = () => {};
  const firstHeld = new Promise<void>((r) => { releaseFirst = r; });
  const speedValues: number[][] = [];
  await s.page.route('**/api/devices/sim1/speed', async (route) => {
    speedValues.push((route.request().postDataJSON() as { values: number[] }).values);
    if (speedValues.length === 1) await firstHeld;
    await route.continue();
  });
  const level = s.page.getByTestId('level-speed');
  const speedSource = s.page.getByTestId('level-speed-source');
  await level.getByRole('button', { name: '应用' }).click();
  await expect.poll(() => speedValues.length).toBe(1);
  await level.locator('input[type="range"]').fill('0.7');
  releaseFirst();
  const apply = level.getByRole('button', { name: '应用' });
  await expect.poll(() => apply.getAttribute('aria-busy')).not.toBe('true');
  expect(await speedSource.textContent()).toBe('已修改，尚未应用');
  expect(await level.locator('input[type="range"]').inputValue()).toBe('0.7');
  await apply.click();
  await expect.poll(() => speedSource.textContent()).toMatch(/控制器于 .* 设置为 70%/);
  expect(speedValues).toEqual([[0.5], [0.7]]);
  await s.page.unroute('**/api/devices/sim1/speed');
  // Another page (or this one, reloaded) shows what the controller set, not a default.
  await s.page.reload();
  await s.page.getByTestId('level-speed-source').filter({ hasText: '设置为 70%' }).waitFor();
  expect(await s.page.getByTestId('level-speed').locator('input[type="range"]').inputValue()).toBe('0.7');

  await s.page.getByTestId('tab-info').click();
  expect(await s.page.getByTestId('device-info').textContent()).toContain('T8');
});

test('polling stops when the view is left', async () => {
  await s.page.getByTestId('tab-joints').click();
  await s.page.locator('[data-testid="readback-status"][data-status="live"]').waitFor();
  await s.page.goto(ctl.ui + '/#/devices');
  await s.page.getByTestId('device-sim0').waitFor();
  let reads = 0;
  const onRequest = (r: { url(): string }) => {
    if (/\/api\/devices\/[^/]+\/(state|tactile)/.test(r.url())) reads++;
  };
  s.page.on('request', onRequest);
  await new Promise((r) => setTimeout(r, 1000));
  s.page.off('request', onRequest);
  expect(reads).toBe(0);
});

test('a failing read-back is shown as failed, with the controller message', async () => {
  await s.page.setViewportSize({ width: 800, height: 1100 });
  await s.page.route('**/api/devices/sim0/state?kind=position', (route) =>
    route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ code: 1, message: 'R2: 位置查询(cmd=1): 模拟故障' }) }));
  await s.page.goto(ctl.ui + '/#/devices/sim0');
  await s.page.locator('[data-testid="readback-status"][data-status="failed"]').waitFor();
  expect(await s.page.getByRole('alert').first().textContent()).toContain('R2: 位置查询(cmd=1): 模拟故障');
  // Nothing is presented as read from the hand.
  expect(await s.page.getByTestId('joint-thumb').getByTestId('joint-readback').textContent()).toBe('—');
  await s.screenshot('control-r2-tablet');
  await s.page.unroute('**/api/devices/sim0/state?kind=position');
  await s.page.locator('[data-testid="readback-status"][data-status="live"]').waitFor();
  await s.page.setViewportSize({ width: 1366, height: 860 });
});

test('no errors reached the browser console', () => {
  // Only the failure injected above may appear, as a failed resource.
  expect(s.errors.filter((e) => !/status of 500/.test(e))).toEqual([]);
});
