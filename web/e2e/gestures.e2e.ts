import { afterAll, beforeAll, expect, test } from 'vitest';
import { apiCall, eventually, openBrowser, startDashboard, type BrowserSession, type Controller } from './harness';

// The machine is shared and busy: give UI updates more than the default second.
const poll = <T>(fn: () => Promise<T> | T) => expect.poll(fn, { timeout: 10000 });

let ctl: Controller;
let s: BrowserSession;

// Joint order of the R2 descriptor, in which position read-back arrives.
const R2_ORDER = ['thumb', 'thumb_rot', 'index', 'middle', 'ring', 'pinky'];

const position = async (iface: string) =>
  (await apiCall<{ values: number[] }>(ctl.base, 'GET', `/api/devices/${iface}/state?kind=position`)).values;
const near = (a: number[], b: number[]) => a.length === b.length && a.every((v, i) => Math.abs(v - b[i]) < 0.01);
const r2Vector = (values: Record<string, number>) => R2_ORDER.map((id) => values[id]);

beforeAll(async () => {
  ctl = await startDashboard();
  s = await openBrowser(ctl.ui + '/#/gestures');
  await s.page.getByTestId('connection').filter({ hasText: '已连接' }).waitFor();
});
afterAll(async () => {
  await s?.close();
  await ctl?.stop();
});

test('a preset gesture played from the list moves the simulated hand, and stop ends a playback', async () => {
  const row = s.page.locator('tr[data-gesture="握拳_Fist"]');
  await row.waitFor();
  // The device choice lists only hands whose model the gesture covers.
  await poll(() => row.locator('select option').allTextContents()).toEqual(['sim0 · R2 · 左手', 'sim1 · T8 · 右手']);
  await s.screenshot('gestures');

  const fist = await apiCall<{ models: Record<string, { steps: { values: Record<string, number> }[] }> }>(ctl.base, 'GET', '/api/gestures/握拳_Fist');
  const want = r2Vector(fist.models.R2.steps[0].values);
  expect(near(await position('sim0'), want)).toBe(false);
  await row.locator('select').selectOption('sim0');
  await row.getByRole('button', { name: '播放' }).click();
  await eventually(async () => near(await position('sim0'), want), 5000, 'sim0 in the fist pose');

  // A two-step gesture with a long first hold: stopping during the hold must
  // keep the second pose from ever being sent.
  const first = { thumb: 0.2, thumb_rot: 0.2, index: 0.2, middle: 0.2, ring: 0.2, pinky: 0.2 };
  const second = { thumb: 0.9, thumb_rot: 0.9, index: 0.9, middle: 0.9, ring: 0.9, pinky: 0.9 };
  await apiCall(ctl.base, 'POST', '/api/gestures', {
    name: 'e2e-慢动作',
    models: { R2: { steps: [{ values: first, holdMs: 2500 }, { values: second, holdMs: 0 }] } },
  });
  await s.page.reload();
  const slow = s.page.locator('tr[data-gesture="e2e-慢动作"]');
  await slow.getByRole('button', { name: '播放' }).click();
  await eventually(async () => near(await position('sim0'), r2Vector(first)), 5000, 'first pose');
  await slow.getByRole('button', { name: '停止' }).click();
  await s.page.getByText('已停止 sim0 上的手势').waitFor();
  await new Promise((r) => setTimeout(r, 3000));
  expect(near(await position('sim0'), r2Vector(first))).toBe(true);
  expect(s.errors).toEqual([]);
});

test('the editor previews and records poses, saves a new gesture and shows the controller\'s refusal', async () => {
  await s.page.getByRole('button', { name: '新建手势' }).click();
  await s.page.getByTestId('gesture-name').fill('e2e-新手势');
  const editor = s.page.locator('.gesture-editor');
  await editor.getByLabel('添加型号').selectOption('R2');
  await s.page.getByTestId('gesture-add-model').click();
  await editor.getByTestId('pose-device').selectOption('sim0');

  // Preview: one slider moved, then the pose is sent to the hand.
  await editor.locator('input[type="range"][data-joint="index"]').fill('0.3');
  await editor.getByRole('button', { name: '预览' }).click();
  await eventually(async () => Math.abs((await position('sim0'))[2] - 0.3) < 0.01, 5000, 'previewed index joint');

  // Move the hand elsewhere through the API, wait until it has settled
  // (the simulated hand moves gradually), then read it back into the sliders.
  const target = [0.2, 0.4, 0.6, 0.8, 0.1, 0.5];
  await apiCall(ctl.base, 'POST', '/api/devices/sim0/joints', { mode: '', values: target });
  const current = await eventually(async () => {
    const p = await position('sim0');
    return near(p, target) ? p : null;
  }, 5000, 'sim0 settled');
  await editor.getByRole('button', { name: '读取当前位置' }).click();
  for (const [i, id] of R2_ORDER.entries()) {
    await poll(async () => Math.abs(Number(await editor.locator(`input[type="range"][data-joint="${id}"]`).inputValue()) - current[i])).toBeLessThan(0.006);
  }
  await s.page.getByTestId('gesture-hold').fill('800');
  await s.page.getByTestId('gesture-add-step').click();
  await s.page.getByTestId('gesture-hold').fill('200');
  await editor.locator('input[type="range"][data-joint="pinky"]').fill('0.75');
  await s.page.getByTestId('gesture-add-step').click();
  // Reorder: the second step moves up.
  await editor.locator('.step-table tbody tr').nth(1).getByRole('button', { name: '上移' }).click();
  // Every step is drawn beside its summary, with the fingers it moves.
  const thumbs = editor.locator('.step-table tbody tr [data-testid="step-hand"]');
  await poll(() => thumbs.count()).toBe(2);
  await poll(() => thumbs.nth(0).locator('.hs-pose path').count()).toBe(5);

  // A second model in the same gesture: T8 needs every joint, which recording a pose gives.
  await editor.getByLabel('添加型号').selectOption('T8');
  await s.page.getByTestId('gesture-add-model').click();
  await s.page.getByTestId('gesture-add-step').click();
  await editor.evaluate((el) => el.scrollIntoView({ block: 'start' }));
  await s.screenshot('gesture-editor');

  await s.page.getByTestId('gesture-save').click();
  await s.page.locator('tr[data-gesture="e2e-新手势"]').waitFor();
  const saved = await apiCall<{ models: Record<string, { steps: { values: Record<string, number>; holdMs: number }[] }> }>(ctl.base, 'GET', '/api/gestures/e2e-新手势');
  expect(Object.keys(saved.models).sort()).toEqual(['R2', 'T8']);
  expect(saved.models.R2.steps.map((x) => x.holdMs)).toEqual([200, 800]);
  expect(saved.models.R2.steps[0].values.pinky).toBe(0.75);
  expect(near(r2Vector(saved.models.R2.steps[1].values), current)).toBe(true);
  expect(Object.keys(saved.models.T8.steps[0].values)).toHaveLength(20);

  // The controller refuses a blank name; its message is shown as it is.
  expect(s.errors).toEqual([]);
  await s.page.getByTestId('gesture-name').fill('   ');
  await s.page.getByTestId('gesture-save').click();
  await editor.getByRole('alert').filter({ hasText: '手势名不能为空' }).waitFor();
  // The browser logs the refused request itself; nothing else may appear.
  expect(s.errors.splice(0)).toEqual(['Failed to load resource: the server responded with a status of 400 (Bad Request)']);
});

test('a stored gesture loads into the editor and can be deleted', async () => {
  await s.page.locator('tr[data-gesture="e2e-新手势"]').getByRole('button', { name: '编辑' }).click();
  const editor = s.page.locator('.gesture-editor');
  await poll(() => s.page.getByTestId('gesture-name').inputValue()).toBe('e2e-新手势');
  await poll(() => editor.locator('.step-table tbody tr').count()).toBe(2);
  await s.page.locator('tr[data-gesture="e2e-新手势"]').getByRole('button', { name: '删除' }).click();
  await s.page.getByTestId('confirm-dialog').getByRole('button', { name: '删除' }).click();
  await s.page.locator('tr[data-gesture="e2e-新手势"]').waitFor({ state: 'detached' });
  await expect(apiCall(ctl.base, 'GET', '/api/gestures/e2e-新手势')).rejects.toThrow(/手势不存在/);
  expect(s.errors).toEqual([]);
});

test('a fresh editor lists no problems before anything is typed, and closing asks before dropping edits', async () => {
  const editor = s.page.locator('.gesture-editor');
  await s.page.getByRole('button', { name: '新建手势' }).click();
  await editor.waitFor();
  expect(await s.page.getByTestId('gesture-issues').count()).toBe(0);
  // An untouched editor closes without a question.
  await s.page.getByTestId('gesture-close').click();
  await editor.waitFor({ state: 'detached' });

  await s.page.getByRole('button', { name: '新建手势' }).click();
  await s.page.getByTestId('gesture-name').fill('e2e-未保存');
  await s.page.getByTestId('gesture-close').click();
  const dialog = s.page.getByTestId('confirm-dialog');
  await dialog.waitFor();
  await dialog.getByRole('button', { name: '取消' }).click();
  await dialog.waitFor({ state: 'detached' });
  expect(await s.page.getByTestId('gesture-name').inputValue()).toBe('e2e-未保存');
  await s.page.getByTestId('gesture-close').click();
  await dialog.getByRole('button', { name: '放弃修改' }).click();
  await editor.waitFor({ state: 'detached' });
  expect(s.errors).toEqual([]);
});
