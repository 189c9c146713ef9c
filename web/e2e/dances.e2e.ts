import { afterAll, beforeAll, expect, test } from 'vitest';
import { apiCall, openBrowser, startDashboard, type BrowserSession, type Controller } from './harness';

// The machine is shared and busy: give UI updates more than the default second.
const poll = <T>(fn: () => Promise<T> | T) => expect.poll(fn, { timeout: 10000 });

let ctl: Controller;
let s: BrowserSession;

interface Status { state: string; name?: string; params: { loopCount: number; loopInterval: number }; schedule: { mode: string; gapMs: number } }
interface Dance {
  name: string;
  revision?: number;
  models: Record<string, { steps?: { durationMs?: number }[]; stepsBySide?: Record<string, unknown[]>; afterRound?: string }>;
}

beforeAll(async () => {
  ctl = await startDashboard();
  s = await openBrowser(ctl.ui + '/#/dances');
  await s.page.getByTestId('connection').filter({ hasText: '已连接' }).waitFor();
});
afterAll(async () => {
  await s?.close();
  await ctl?.stop();
});

const state = () => s.page.getByTestId('dance-state').textContent();

test('a preset dance plays on both hands, its live status follows the events, parameters change while it runs, and stop ends it', async () => {
  await s.page.locator('tr[data-dance="循环1-5_Loop1-5"]').waitFor();
  await poll(state).toBe('已停止');
  await s.page.getByTestId('dance-play-select').selectOption('循环1-5_Loop1-5');
  const targets = s.page.getByTestId('dance-targets');
  await poll(() => targets.locator('input[type="checkbox"]:checked').count()).toBe(2);
  await s.page.getByTestId('dance-loop-count').fill('0');
  await s.page.getByTestId('dance-play').click();
  await poll(state).toBe('播放中');
  await poll(() => s.page.getByTestId('dance-status-name').textContent()).toBe('循环1-5_Loop1-5');
  await s.page.getByTestId('dance-status').getByText('无限循环').waitFor();
  const running = await apiCall<Status>(ctl.base, 'GET', '/api/dances/status');
  expect(running).toMatchObject({ state: 'playing', params: { loopCount: 0 }, schedule: { mode: 'parallel' } });
  await s.screenshot('dances');

  await s.page.getByTestId('dance-stop').click();
  await poll(state).toBe('已停止');

  // Rolling, model by model: the status names the group that plays.
  await s.page.getByTestId('dance-mode').selectOption('rolling');
  await s.page.getByTestId('dance-play').click();
  await poll(() => s.page.getByTestId('dance-progress').textContent()).toMatch(/第 1 轮：(R2|T8)/);
  const params = s.page.locator('.params-editor');
  await params.getByLabel('循环次数').fill('7');
  await params.getByLabel('循环间隔（ms）').fill('250');
  await params.getByRole('button', { name: '应用参数' }).click();
  await poll(async () => (await apiCall<Status>(ctl.base, 'GET', '/api/dances/status')).params).toEqual({ loopCount: 7, loopInterval: 250 });
  await s.page.getByTestId('dance-status').getByText('7 轮，间隔 250 ms').waitFor();
  await s.page.getByTestId('dance-stop').click();
  await poll(state).toBe('已停止');
  expect((await apiCall<Status>(ctl.base, 'GET', '/api/dances/status')).state).toBe('stopped');
  expect(s.errors).toEqual([]);
});

test('while a dance plays the play form is locked, restarting asks first, and inert parameters say so', async () => {
  // A dance whose every R2 step times itself and holds after the round.
  const r2 = Object.fromEntries(['thumb', 'thumb_rot', 'index', 'middle', 'ring', 'pinky'].map((j) => [j, 0.5]));
  await apiCall(ctl.base, 'POST', '/api/dances', {
    name: 'timed', models: { R2: { steps: [{ values: r2, durationMs: 400 }, { values: { ...r2, index: 0.9 }, durationMs: 400 }], afterRound: 'hold' } },
  });
  await s.page.reload();
  await s.page.locator('tr[data-dance="timed"]').waitFor();
  await apiCall(ctl.base, 'POST', '/api/dances/timed/play', { targets: [{ iface: 'sim0', stepInterval: 300 }], loopCount: 0, loopInterval: 0 });
  await poll(state).toBe('播放中');
  const startedAt = (await apiCall<{ startedAt: string }>(ctl.base, 'GET', '/api/dances/status')).startedAt;
  // Each hand's round and step, fetched while it plays, moves on.
  const steps = s.page.getByTestId('dance-step-progress');
  await poll(() => steps.textContent()).toMatch(/sim0：第 1 轮 · 第 [12]\/2 步/);
  await poll(() => steps.textContent()).toMatch(/sim0：第 [2-9]\d* 轮 · 第 [12]\/2 步/);

  // The play form cannot be changed while it would have no effect.
  await s.page.getByTestId('dance-form-locked').waitFor();
  expect(await s.page.getByTestId('dance-mode').isDisabled()).toBe(true);
  expect(await s.page.getByTestId('dance-loop-count').isDisabled()).toBe(true);

  // Starting again asks; cancelling leaves the running dance alone.
  await s.page.getByTestId('dance-play-select').selectOption('timed');
  await s.page.getByTestId('dance-play').click();
  const dialog = s.page.getByTestId('confirm-dialog');
  await dialog.waitFor();
  expect(await dialog.textContent()).toContain('正在播放');
  await dialog.getByRole('button', { name: '取消' }).click();
  await new Promise((r) => setTimeout(r, 300));
  expect((await apiCall<{ startedAt: string }>(ctl.base, 'GET', '/api/dances/status')).startedAt).toBe(startedAt);

  // Its step interval cannot change anything, and the editor says so.
  const params = s.page.locator('.params-editor');
  await s.page.getByTestId('params-inert').waitFor();
  expect(await params.getByLabel('sim0 步进间隔（ms）').isDisabled()).toBe(true);
  expect(await s.page.getByTestId('params-apply').isDisabled()).toBe(true);
  await params.getByLabel('循环次数').fill('3');
  await params.getByTestId('params-apply').click();
  await poll(async () => (await apiCall<Status>(ctl.base, 'GET', '/api/dances/status')).params.loopCount).toBe(3);
  await s.page.locator('.notice', { hasText: '循环 3 轮' }).waitFor();
  await steps.waitFor();
  await s.screenshot('dance-progress');
  await s.page.getByTestId('dance-stop').click();
  await poll(state).toBe('已停止');
  expect(await s.page.getByTestId('dance-mode').isDisabled()).toBe(false);
  expect(s.errors).toEqual([]);
});

test('a new dance is built per model and side and saved; a stale save offers to reload and the other change wins', async () => {
  await s.page.getByRole('button', { name: '新建手势舞' }).click();
  const editor = s.page.locator('.dance-editor');
  await s.page.getByTestId('dance-name').fill('e2e-舞');
  await editor.getByLabel('添加型号').selectOption('R2');
  await s.page.getByTestId('dance-add-model').click();
  await s.page.getByTestId('dance-duration').fill('700');
  await s.page.getByTestId('dance-add-step').click();
  await s.page.getByTestId('dance-duration').fill('0');
  await s.page.getByTestId('dance-add-step').click();
  await editor.getByLabel('添加型号').selectOption('T8');
  await s.page.getByTestId('dance-add-model').click();
  await editor.getByRole('tab', { name: /右手/ }).click();
  await s.page.getByTestId('dance-add-step').click();
  await s.page.getByTestId('dance-after-round').selectOption('hold');
  await s.page.getByTestId('dance-save').click();
  await s.page.locator('tr[data-dance="e2e-舞"]').waitFor();
  await poll(() => s.page.getByTestId('dance-revision').textContent()).toBe('版本 1');
  const saved = await apiCall<Dance>(ctl.base, 'GET', '/api/dances/e2e-舞');
  expect(saved.revision).toBe(1);
  expect(saved.models.R2.steps?.map((x) => x.durationMs ?? 0)).toEqual([700, 0]);
  expect(saved.models.T8.steps).toBeUndefined();
  expect(Object.keys(saved.models.T8.stepsBySide ?? {})).toEqual(['right']);
  expect(saved.models.T8.afterRound).toBe('hold');
  await editor.evaluate((el) => el.scrollIntoView({ block: 'start' }));
  await s.screenshot('dance-editor');

  // Someone else saves the dance after this editor loaded it.
  const other = { ...saved, models: { R2: { ...saved.models.R2, afterRound: 'hold' } } };
  const theirs = await apiCall<Dance>(ctl.base, 'POST', '/api/dances', other);
  expect(theirs.revision).toBe(2);
  await editor.getByRole('tab', { name: /^R2/ }).click();
  await s.page.getByTestId('dance-after-round').selectOption('safety');
  await s.page.getByTestId('dance-save').click();
  const dialog = s.page.getByTestId('confirm-dialog');
  await dialog.waitFor();
  expect(await dialog.textContent()).toContain('手势舞版本冲突');
  expect(await dialog.textContent()).toContain('以控制器上的版本为准');
  await s.screenshot('dance-conflict');
  await dialog.getByRole('button', { name: '重新加载' }).click();
  await poll(() => s.page.getByTestId('dance-revision').textContent()).toBe('版本 2');
  await poll(() => s.page.getByTestId('dance-after-round').inputValue()).toBe('hold');
  const after = await apiCall<Dance>(ctl.base, 'GET', '/api/dances/e2e-舞');
  expect(after.revision).toBe(2);
  expect(after.models.R2.afterRound).toBe('hold');
  // The browser logs the refused (409) request itself; nothing else may appear.
  expect(s.errors.splice(0)).toEqual(['Failed to load resource: the server responded with a status of 409 (Conflict)']);

  // Saving the reloaded copy works and moves the revision on.
  await s.page.getByTestId('dance-after-round').selectOption('safety');
  await s.page.getByTestId('dance-save').click();
  await poll(() => s.page.getByTestId('dance-revision').textContent()).toBe('版本 3');
  expect((await apiCall<Dance>(ctl.base, 'GET', '/api/dances/e2e-舞')).models.R2.afterRound).toBe('safety');
  expect(s.errors).toEqual([]);
});

test('the controller\'s refusal of a step duration is shown as it is', async () => {
  const editor = s.page.locator('.dance-editor');
  await editor.getByRole('tab', { name: /^R2/ }).click();
  const duration = editor.locator('.step-table tbody tr').first().locator('input.ms-input');
  await duration.fill('70000');
  await duration.press('Tab');
  await s.page.getByTestId('dance-save').click();
  await editor.getByRole('alert').filter({ hasText: '手势舞 "e2e-舞"[R2]: durationMs 必须在 0~60000ms' }).waitFor();
  expect(s.errors.splice(0)).toEqual(['Failed to load resource: the server responded with a status of 400 (Bad Request)']);
});

test('closing the editor with unsaved edits asks first', async () => {
  // The refused duration of the previous test is still unsaved.
  const editor = s.page.locator('.dance-editor');
  await s.page.getByTestId('dance-close').click();
  const dialog = s.page.getByTestId('confirm-dialog');
  await dialog.waitFor();
  expect(await dialog.textContent()).toContain('放弃未保存的修改');
  await dialog.getByRole('button', { name: '放弃修改' }).click();
  await editor.waitFor({ state: 'detached' });
  expect(s.errors).toEqual([]);
});
