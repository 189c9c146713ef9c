// The cloud console's account pages: many controllers on one account-wide
// event stream (one socket, search, pages, a new controller shown without a
// reload), the account's sessions and password, and the administrators'
// user list (disable, reset code, invites), and deleting the account with
// its controllers handed to another. The cloud runs on loopback; the
// controllers are enrolled through the API and stay offline.
import { afterAll, beforeAll, expect, test } from 'vitest';
import { openBrowser, startCloud, type BrowserSession, type CloudService } from './harness';

const ADMIN = { username: 'admin', password: 'e2e-admin-password' };
const OPERATOR = { username: 'operator1', password: 'operator-password-1' };
const CONTROLLERS = 45;

let cloud: CloudService;
let op: BrowserSession;
let admin: BrowserSession | null = null;
let registerToken = '';
const sockets: string[] = [];

interface Envelope<T> { code: number; message?: string; data?: T }

async function call<T>(method: string, path: string, token = '', body?: unknown): Promise<{ status: number; env: Envelope<T> }> {
  const headers: Record<string, string> = {};
  if (token) headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const res = await fetch(cloud.base + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  return { status: res.status, env: (await res.json()) as Envelope<T> };
}

async function enrol(token: string, id: string, name: string) {
  const code = await call<{ code: string }>('POST', '/api/v1/device-enrollments', token);
  const r = await call('POST', '/api/v1/device/enroll', '', { code: code.env.data!.code, id, name, os: 'linux', arch: 'amd64', version: 'v1' });
  expect(r.status).toBe(200);
}

async function signIn(s: BrowserSession, who: { username: string; password: string }) {
  await s.page.getByTestId('login-username').fill(who.username);
  await s.page.getByTestId('login-password').fill(who.password);
  await s.page.getByTestId('login-submit').click();
  await s.page.getByTestId('cloud-account').waitFor();
}

beforeAll(async () => {
  cloud = await startCloud(ADMIN);
  const adminToken = (await call<{ token: string }>('POST', '/api/v1/auth/login', '', ADMIN)).env.data!.token;
  const invite = await call<{ code: string }>('POST', '/api/v1/invites', adminToken);
  const reg = await call<{ token: string }>('POST', '/api/v1/auth/register', '', {
    ...OPERATOR, displayName: 'Operator One', inviteCode: invite.env.data!.code,
  });
  registerToken = reg.env.data!.token;
  for (let i = 0; i < CONTROLLERS; i++) {
    const n = String(i).padStart(2, '0');
    await enrol(registerToken, `ctl-e2e-${n}`, i % 2 ? `Lab ${n}` : `Home ${n}`);
  }
  op = await openBrowser(cloud.base + '/');
  op.page.on('websocket', (ws) => sockets.push(ws.url()));
});
afterAll(async () => {
  await admin?.close();
  await op?.close();
  await cloud?.stop();
});

test('many controllers: one socket, a page at a time, searched, and a new one shown without a reload', async () => {
  await signIn(op, OPERATOR);
  await expect.poll(() => op.page.getByTestId('cloud-device-count').textContent()).toBe(`（${CONTROLLERS} 台，0 台在线）`);
  expect(await op.page.getByTestId('cloud-page').textContent()).toBe('第 1 / 3 页');
  expect(await op.page.locator('[data-testid="cloud-devices"] tbody tr').count()).toBe(20);
  await op.page.getByTestId('cloud-page-next').click();
  await op.page.getByTestId('cloud-page-next').click();
  expect(await op.page.getByTestId('cloud-page').textContent()).toBe('第 3 / 3 页');
  expect(await op.page.locator('[data-testid="cloud-devices"] tbody tr').count()).toBe(5);

  await op.page.getByTestId('cloud-search').fill('lab 1');
  // Every word, in the name or the id: the odd ("Lab") numbers with a 1 in
  // them, 01, 11, 13, 15, 17, 19, 21, 31 and 41.
  await expect.poll(() => op.page.locator('[data-testid="cloud-devices"] tbody tr').count()).toBe(9);
  expect(await op.page.getByTestId('cloud-page').count()).toBe(0);
  await op.page.getByTestId('cloud-search').fill('ctl-e2e-new');
  await op.page.getByText('没有符合').waitFor();

  // Enrolled elsewhere (another client of the account): it turns up here
  // because the stream says the list changed; the console does not poll.
  await enrol(registerToken, 'ctl-e2e-new', 'Brand New');
  await op.page.getByTestId('cloud-device-ctl-e2e-new').waitFor({ timeout: 2500 });
  await op.screenshot('cloud-account-controllers');

  // However many controllers: one socket, the account's.
  const cloudSockets = sockets.filter((u) => u.includes('/api/v1/'));
  expect(cloudSockets.length).toBeGreaterThan(0);
  expect(cloudSockets.every((u) => u.endsWith('/api/v1/events'))).toBe(true);
  expect(new Set(cloudSockets).size).toBe(1);
});

test('the account page lists its sessions, ends the others, and changes the password', async () => {
  const sessions = op.page.locator('[data-testid="account-sessions"] tbody tr');
  // The registration's and this browser's.
  await expect.poll(() => sessions.count()).toBe(2);
  expect(await op.page.locator('[data-testid="account-sessions"] tr[data-current="yes"]').count()).toBe(1);
  expect(await op.page.locator('[data-testid="account-sessions"] tr[data-current="yes"]').textContent()).toContain('当前');
  await op.page.getByTestId('sessions-end-others').click();
  await expect.poll(() => sessions.count()).toBe(1);
  expect((await call('GET', '/api/v1/session', registerToken)).status).toBe(401);

  await op.page.getByTestId('password-old').fill('not the password');
  await op.page.getByTestId('password-new').fill('operator-password-2');
  await op.page.getByTestId('password-again').fill('operator-password-2');
  await op.page.getByTestId('password-submit').click();
  await expect.poll(() => op.page.locator('[data-testid="password-form"] .error-box').textContent()).toBe('当前密码错误');
  await op.page.getByTestId('password-old').fill(OPERATOR.password);
  await op.page.getByTestId('password-again').fill('something else entirely');
  await op.page.getByTestId('password-submit').click();
  await expect.poll(() => op.page.locator('[data-testid="password-form"] .error-box').textContent()).toBe('两次输入的新密码不一致');
  await op.page.getByTestId('password-again').fill('operator-password-2');
  await op.page.getByTestId('password-submit').click();
  await expect.poll(async () => (await op.page.getByTestId('password-old').inputValue()) === '').toBe(true);
  expect((await call('POST', '/api/v1/auth/login', '', OPERATOR)).status).toBe(401);
  expect((await call('POST', '/api/v1/auth/login', '', { ...OPERATOR, password: 'operator-password-2' })).status).toBe(200);
  // This browser's session survived the change.
  expect(await op.page.getByTestId('cloud-account').textContent()).toBe('Operator One');
  await op.screenshot('cloud-account-sessions');
});

test('an administrator disables an account, issues a reset code and revokes an invite', async () => {
  admin = await openBrowser(cloud.base + '/');
  await signIn(admin, ADMIN);
  const row = admin.page.getByTestId(`user-${OPERATOR.username}`);
  await row.waitFor();
  expect(await row.getAttribute('data-state')).toBe('enabled');
  // No disabling of oneself.
  expect(await admin.page.getByTestId(`user-toggle-${ADMIN.username}`).count()).toBe(0);

  await admin.page.getByTestId(`user-toggle-${OPERATOR.username}`).click();
  await expect.poll(() => row.getAttribute('data-state')).toBe('disabled');
  // The operator's browser is signed out at its next request.
  await op.page.reload();
  await op.page.getByTestId('login-form').waitFor();
  const refused = await call('POST', '/api/v1/auth/login', '', { ...OPERATOR, password: 'operator-password-2' });
  expect([refused.status, refused.env.message]).toEqual([403, '账号已停用']);
  await admin.page.getByTestId(`user-toggle-${OPERATOR.username}`).click();
  await expect.poll(() => row.getAttribute('data-state')).toBe('enabled');

  await admin.page.getByTestId(`user-reset-${OPERATOR.username}`).click();
  const codeText = (await admin.page.getByTestId(`user-reset-code-${OPERATOR.username}`).locator('.mono').textContent())!;
  expect(codeText).toMatch(/^[A-Za-z0-9_-]{32}$/);

  // The operator sets a new password with it on the sign-in page.
  await op.page.getByTestId('show-reset').click();
  await op.page.getByTestId('reset-code').fill(codeText);
  await op.page.getByTestId('reset-password').fill('reset-password-3');
  await op.page.getByTestId('reset-submit').click();
  await op.page.getByTestId('login-note').waitFor();
  await signIn(op, { ...OPERATOR, password: 'reset-password-3' });
  // Used once only.
  const again = await call('POST', '/api/v1/auth/password-reset', '', { code: codeText, password: 'reset-password-4' });
  expect([again.status, again.env.message]).toEqual([400, '密码重置码无效、已使用或已过期']);

  await admin.page.getByTestId('create-invite').click();
  await admin.page.getByTestId('invite-code').waitFor();
  await admin.page.getByTestId('users-reload').click();
  const invites = admin.page.getByTestId('invite-row');
  await expect.poll(() => invites.count()).toBe(1);
  await invites.locator('button').click();
  await expect.poll(() => invites.count()).toBe(0);
  const code = (await admin.page.getByTestId('invite-code').textContent())!;
  const reg = await call('POST', '/api/v1/auth/register', '', { username: 'late', password: 'late-password-1', inviteCode: code });
  expect([reg.status, reg.env.message]).toEqual([400, '邀请码无效或已过期']);
  await admin.screenshot('cloud-users');

  expect(admin.errors.filter((e) => !/status of (401|403|409)/.test(e))).toEqual([]);
  expect(op.errors.filter((e) => !/status of (400|401|403)/.test(e))).toEqual([]);
});

test('the operator deletes the account after giving the password, and an heir gets its controllers', async () => {
  const errorsBefore = op.errors.length;
  await op.page.getByTestId('account-delete').click();
  const box = op.page.locator('[data-testid="account-delete-form"] .error-box');
  await op.page.getByTestId('account-delete-password').fill('not the password');
  await op.page.getByTestId('account-delete-confirm').click();
  await expect.poll(() => box.textContent()).toBe('当前密码错误');
  await op.page.getByTestId('account-delete-password').fill('reset-password-3');
  await op.page.getByTestId('account-delete-heir').fill('nobody-here');
  await op.page.getByTestId('account-delete-confirm').click();
  await expect.poll(() => box.textContent()).toBe('接收账号不存在');
  // Both refused: the account is still there.
  expect((await call('POST', '/api/v1/auth/login', '', { ...OPERATOR, password: 'reset-password-3' })).status).toBe(200);

  await op.page.getByTestId('account-delete-heir').fill(ADMIN.username);
  await op.page.getByTestId('account-delete-confirm').click();
  await op.page.getByTestId('login-form').waitFor();
  const refused = await call('POST', '/api/v1/auth/login', '', { ...OPERATOR, password: 'reset-password-3' });
  expect(refused.status).toBe(401);
  const adminToken = (await call<{ token: string }>('POST', '/api/v1/auth/login', '', ADMIN)).env.data!.token;
  const devices = await call<{ id: string; role: string }[]>('GET', '/api/v1/devices', adminToken);
  const heirs = (devices.env.data ?? []).filter((d) => d.id.startsWith('ctl-e2e-'));
  expect(heirs.length).toBe(CONTROLLERS + 1);
  expect(heirs.every((d) => d.role === 'owner')).toBe(true);
  expect(op.errors.slice(errorsBefore).filter((e) => !/status of (401|403|404)/.test(e))).toEqual([]);
});
