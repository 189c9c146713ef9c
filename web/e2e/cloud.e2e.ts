// The console served by the cloud: sign in, enrol a controller with a code,
// operate its simulated hand through the relay, see it go offline and come
// back, and share it with a second account. Cloud and controller both run
// on loopback.
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import {
  apiCall, checkConsolePolicy, eventually, launchDashboard, openBrowser, startCloud,
  type BrowserSession, type CloudService, type DashboardProcess,
} from './harness';

const ADMIN = { username: 'admin', password: 'e2e-admin-password' };

let cloud: CloudService;
let s: BrowserSession;
let second: BrowserSession | null = null;
let dash: DashboardProcess | null = null;
let dataDir = '';
let controllerId = '';

// The controller as the enrolment page says to start it, plus what a test
// on loopback needs.
function dashboardArgs(extra: string[]): string[] {
  return ['--addr', '127.0.0.1:0', '--data', dataDir, '--simulate', 'R2:left', '--advertise=false',
    '--ble-provisioning=false', ...extra];
}

const local = () => `http://${dash!.addr}`;

beforeAll(async () => {
  dataDir = mkdtempSync(join(tmpdir(), 'zelvix-e2e-cloudctl-'));
  cloud = await startCloud(ADMIN);
  s = await openBrowser(cloud.base + '/');
});
afterAll(async () => {
  await second?.close();
  await s?.close();
  await dash?.stop();
  await cloud?.stop();
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

async function signIn(page: BrowserSession['page'], username: string, password: string) {
  await page.getByTestId('login-username').fill(username);
  await page.getByTestId('login-password').fill(password);
  await page.getByTestId('login-submit').click();
}

test('the cloud serves the console, which asks for a sign-in and shows the cloud\'s refusal', async () => {
  await s.page.getByTestId('login-form').waitFor();
  expect(await s.page.getByTestId('estop').count()).toBe(0);
  await signIn(s.page, ADMIN.username, 'not-the-password');
  await expect.poll(() => s.page.locator('.error-box').textContent()).toBe('用户名或密码错误');
  await s.screenshot('cloud-signin');
  await signIn(s.page, ADMIN.username, ADMIN.password);
  await s.page.getByTestId('cloud-account').filter({ hasText: 'admin' }).waitFor();
  // The session token is kept like a pairing token: in local storage.
  expect(await s.page.evaluate(() => localStorage.getItem('zelvix.cloudToken'))).toMatch(/^[A-Za-z0-9_-]{43}$/);
});

test('the cloud\'s console runs under its security policy and cannot be framed', async () => {
  await checkConsolePolicy(s, cloud.base + '/', (page) => page.getByTestId('login-form').waitFor());
});

test('an enrolment code gives the dashboard options; the controller started with them turns up online', async () => {
  await s.page.getByTestId('create-enrolment').click();
  const code = (await s.page.getByTestId('enrolment-code').textContent())!;
  expect(code).toMatch(/^[A-Za-z0-9_-]{32}$/);
  expect(await s.page.getByTestId('enrolment-expires').textContent()).toMatch(/\d{4}/);
  const command = (await s.page.getByTestId('enrolment-command').textContent())!;
  expect(command).toBe(`dashboard --cloud-url=${cloud.base} --cloud-enrollment-code=${code}`);

  dash = await launchDashboard(dashboardArgs(command.split(' ').slice(1)));
  controllerId = (await apiCall<{ id: string }>(local(), 'GET', '/api/controller/info')).id;
  const status = s.page.getByTestId(`cloud-status-${controllerId}`);
  await eventually(async () => (await status.getAttribute('data-state')) === 'online', 20000, 'the controller online in the list');
  await s.screenshot('cloud-controllers');
});

test('the opened controller runs the device, control and CAN log views through the relay', async () => {
  await s.page.getByTestId(`cloud-open-${controllerId}`).click();
  await s.page.getByTestId('controller-name').waitFor();
  // Access and pairing are never relayed, so they are not offered.
  expect(await s.page.locator('.sidenav a', { hasText: '访问与配对' }).count()).toBe(0);
  await s.page.getByTestId('connection').filter({ hasText: '已连接' }).waitFor();

  await s.page.goto(`${cloud.base}/#/c/${encodeURIComponent(controllerId)}/devices/sim0`);
  await s.page.locator('[data-testid="readback-status"][data-status="live"]').waitFor({ timeout: 20000 });
  const slider = s.page.getByTestId('joint-index').getByTestId('joint-slider');
  await expect.poll(() => slider.isEnabled()).toBe(true);
  await slider.fill('0.2');
  // The hand itself moved (asked directly at the controller) and the page reads it back.
  await eventually(async () => {
    const st = await apiCall<{ values: number[] }>(local(), 'GET', '/api/devices/sim0/state?kind=position');
    return Math.abs(st.values[2] - 0.2) < 0.02;
  }, 10000, 'the hand to reach 0.2');
  await expect.poll(async () => Number(await s.page.getByTestId('joint-index').getByTestId('joint-readback').getAttribute('data-value')),
    { timeout: 10000 }).toBeCloseTo(0.2, 1);
  await s.page.evaluate(() => document.querySelector('.content')?.scrollTo(0, 0));
  await s.screenshot('cloud-control');

  // The frame that moved it came through the cloud's event stream.
  await s.page.locator('.sidenav a', { hasText: 'CAN 日志' }).click();
  await eventually(async () => {
    const rows = await s.page.evaluate(() =>
      [...document.querySelectorAll<HTMLElement>('[data-testid=canlog-rows] [role=row]')]
        .map((r) => [...r.children].map((c) => c.textContent ?? '')));
    // time, gap, iface, model, dir, id, ext, dlc, function, data; 0.2 of 0..255 is 0x33.
    return rows.some((c) => c[2] === 'sim0' && c[4] === 'TX' && c[5] === '028' && c[9].startsWith('01 ') && c[9].split(' ')[3] === '33');
  }, 10000, 'the TX frame of the move in the CAN log');
  expect(s.page.url()).toContain(`#/c/${encodeURIComponent(controllerId)}/canlog`);

  // Gestures and dances come from the controller's stores, and play on its hand.
  await s.page.locator('.sidenav a', { hasText: /^手势$/ }).click();
  const fist = s.page.locator('tr[data-gesture="握拳_Fist"]');
  await fist.waitFor({ timeout: 10000 });
  const before = (await apiCall<{ values: number[] }>(local(), 'GET', '/api/devices/sim0/state?kind=position')).values;
  await fist.locator('select').selectOption('sim0');
  await fist.getByRole('button', { name: '播放' }).click();
  await eventually(async () => {
    const now = (await apiCall<{ values: number[] }>(local(), 'GET', '/api/devices/sim0/state?kind=position')).values;
    return now.some((v, i) => Math.abs(v - before[i]) > 0.05);
  }, 10000, 'the fist gesture to move sim0');
  await s.page.locator('.sidenav a', { hasText: '手势舞' }).click();
  await s.page.locator('tr[data-dance="循环1-5_Loop1-5"]').waitFor({ timeout: 10000 });
});

test('a stopped controller is shown offline, and the views recover when it comes back', async () => {
  await s.page.goto(`${cloud.base}/#/c/${encodeURIComponent(controllerId)}/devices/sim0`);
  const readback = s.page.getByTestId('readback-status');
  await s.page.locator('[data-testid="readback-status"][data-status="live"]').waitFor({ timeout: 20000 });
  await dash!.stop();
  await s.page.getByTestId('controller-offline').waitFor({ timeout: 20000 });
  // The cloud's stream stays open, but nothing the controller said is current:
  // the header does not claim a connection, the hand is not shown online and
  // the stop's state is unknown.
  const conn = s.page.getByTestId('connection');
  await expect.poll(() => conn.getAttribute('data-state')).toBe('controller-offline');
  expect(await conn.textContent()).toBe('控制器离线');
  await expect.poll(() => s.page.getByTestId('device-online').getAttribute('data-state')).toBe('unknown');
  expect(await s.page.getByTestId('device-online').textContent()).not.toContain('在线');
  expect(await s.page.getByTestId('estop').getAttribute('data-state')).toBe('unknown');
  await s.screenshot('cloud-offline-header');
  // The read-back fails with the cloud's plain answer, and so does any request.
  await eventually(async () => (await readback.getAttribute('data-status')) !== 'live', 10000, 'the read-back to stop');
  await expect.poll(() => readback.getAttribute('title'), { timeout: 10000 }).toContain('控制器当前不在线');
  const answer = await s.page.evaluate(async (id) => {
    const res = await fetch(`/api/v1/devices/${encodeURIComponent(id)}/relay/api/devices`, {
      headers: { Authorization: `Bearer ${localStorage.getItem('zelvix.cloudToken')}` },
    });
    return [res.status, (await res.json()).message];
  }, controllerId);
  expect(answer).toEqual([503, '控制器当前不在线']);

  // The same data directory: cloud.json is enough, no code needed.
  dash = await launchDashboard(dashboardArgs([]));
  await s.page.getByTestId('controller-offline').waitFor({ state: 'detached', timeout: 40000 });
  await expect.poll(() => conn.getAttribute('data-state')).toBe('open');
  await expect.poll(() => s.page.getByTestId('estop').getAttribute('data-state'), { timeout: 10000 }).toBe('released');
  await s.page.locator('[data-testid="readback-status"][data-status="live"]').waitFor({ timeout: 20000 });
  const slider = s.page.getByTestId('joint-middle').getByTestId('joint-slider');
  await expect.poll(() => slider.isEnabled()).toBe(true);
  await slider.fill('0.4');
  await eventually(async () => {
    const st = await apiCall<{ values: number[] }>(local(), 'GET', '/api/devices/sim0/state?kind=position');
    return Math.abs(st.values[3] - 0.4) < 0.02;
  }, 10000, 'the hand to move again');

  // The list follows too.
  await s.page.getByTestId('nav-cloud').click();
  const status = s.page.getByTestId(`cloud-status-${controllerId}`);
  await eventually(async () => (await status.getAttribute('data-state')) === 'online', 10000, 'online in the list');
  await dash!.stop();
  await eventually(async () => (await status.getAttribute('data-state')) === 'offline', 20000, 'offline in the list');
  dash = await launchDashboard(dashboardArgs([]));
  await eventually(async () => (await status.getAttribute('data-state')) === 'online', 40000, 'online again');
}, 120_000);

test('a second account, invited and registered, claims a share code and sees the controller', async () => {
  await s.page.getByTestId('create-invite').click();
  const invite = (await s.page.getByTestId('invite-code').textContent())!;
  await s.page.getByTestId(`cloud-share-${controllerId}`).click();
  const share = (await s.page.getByTestId(`cloud-share-code-${controllerId}-code`).textContent())!;

  second = await openBrowser(cloud.base + '/');
  const p = second.page;
  await p.getByTestId('login-form').waitFor();
  // The login limiter counts per client; behind a proxy on the same machine
  // per forwarded address, so this client's failures lock out nobody else.
  await p.setExtraHTTPHeaders({ 'X-Forwarded-For': '198.51.100.23' });
  for (let i = 0; i < 5; i++) {
    const status = await p.evaluate(async () => (await fetch('/api/v1/auth/login', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ username: 'admin', password: 'wrong-password' }),
    })).status);
    expect(status).toBe(401);
  }
  await signIn(p, ADMIN.username, ADMIN.password);
  await expect.poll(() => p.locator('.error-box').textContent()).toBe('登录尝试过多，请稍后重试');
  await p.setExtraHTTPHeaders({});

  await p.getByTestId('show-register').click();
  await p.getByTestId('register-invite').fill(invite);
  await p.getByTestId('register-username').fill('operator1');
  await p.getByTestId('register-display').fill('Operator One');
  await p.getByTestId('register-password').fill('operator-password');
  await p.getByTestId('register-submit').click();
  await p.getByTestId('cloud-account').filter({ hasText: 'Operator One' }).waitFor();
  expect(await p.getByTestId('create-invite').count()).toBe(0); // invites are for administrators
  expect(await p.getByTestId(`cloud-device-${controllerId}`).count()).toBe(0);

  await p.getByTestId('claim-code').fill(share);
  await p.getByTestId('claim-submit').click();
  const status = p.getByTestId(`cloud-status-${controllerId}`);
  await eventually(async () => (await status.getAttribute('data-state')) === 'online', 10000, 'the shared controller online');
  // And it can be operated from there.
  await p.getByTestId(`cloud-open-${controllerId}`).click();
  await p.getByText('sim0').first().waitFor({ timeout: 10000 });

  // Signing out forgets the session.
  await p.getByTestId('nav-cloud').click();
  await p.getByTestId('sign-out').click();
  await p.getByTestId('login-form').waitFor();
  expect(await p.evaluate(() => localStorage.getItem('zelvix.cloudToken'))).toBeNull();
  expect(second.errors.filter((e) => !/status of (401|429)/.test(e))).toEqual([]);
});

test('the owner shares view-only, changes roles, renames, reads the audit log and transfers the controller', async () => {
  const p = second!.page;
  // A view-only share for the member who already has control: it now only views.
  await s.page.goto(cloud.base + '/');
  await s.page.getByTestId('cloud-account').waitFor();
  await s.page.getByTestId(`cloud-share-role-${controllerId}`).selectOption('view');
  await s.page.getByTestId(`cloud-share-${controllerId}`).click();
  const share = (await s.page.getByTestId(`cloud-share-code-${controllerId}-code`).textContent())!;
  await signIn(p, 'operator1', 'operator-password');
  await p.getByTestId('claim-code').fill(share);
  await p.getByTestId('claim-submit').click();
  await expect.poll(() => p.getByTestId(`cloud-role-${controllerId}`).textContent(), { timeout: 10000 }).toBe('仅查看');
  // Only the owner shares and manages.
  expect(await p.getByTestId(`cloud-share-${controllerId}`).count()).toBe(0);
  expect(await p.getByTestId(`cloud-manage-${controllerId}`).count()).toBe(0);

  // The owner's member list, with roles and last use; a role change.
  await s.page.getByTestId(`cloud-manage-${controllerId}`).click();
  const row = s.page.getByTestId('member-operator1');
  await expect.poll(() => row.getAttribute('data-role'), { timeout: 10000 }).toBe('view');
  expect(await s.page.getByTestId('member-admin').getAttribute('data-role')).toBe('owner');
  expect(await s.page.getByTestId('member-seen-operator1').textContent()).toMatch(/\d{4}/); // it opened the controller before
  await s.page.getByTestId('member-role-operator1').selectOption('control');
  await expect.poll(() => row.getAttribute('data-role')).toBe('control');
  await p.reload();
  await expect.poll(() => p.getByTestId(`cloud-role-${controllerId}`).textContent(), { timeout: 10000 }).toBe('可控制');

  // Renamed at the cloud, and kept although the controller reports its own name.
  await s.page.getByTestId(`rename-input-${controllerId}`).fill('Lab hand');
  await s.page.getByTestId(`rename-submit-${controllerId}`).click();
  await expect.poll(() => s.page.getByTestId(`cloud-open-${controllerId}`).textContent(), { timeout: 10000 }).toBe('Lab hand');
  await s.screenshot('cloud-manage');

  // The audit log names what was done.
  await s.page.getByTestId('audit-reload').click();
  const actions = async () => s.page.locator('[data-testid=audit-rows] tr[data-action]').evaluateAll(
    (rows) => rows.map((r) => r.getAttribute('data-action')));
  await eventually(async () => {
    const a = await actions();
    return ['share', 'claim', 'role', 'rename', 'login', 'enrol'].every((x) => a.includes(x));
  }, 10000, 'the audit log to list the sharing, the role change and the rename');
  await s.screenshot('cloud-audit');

  // The member is removed, then given the controller outright.
  await s.page.getByTestId('member-remove-operator1').click();
  await s.page.getByTestId('confirm-ok').click();
  await s.page.getByTestId('member-operator1').waitFor({ state: 'detached', timeout: 10000 });
  await p.reload();
  await p.getByTestId('cloud-account').waitFor();
  await expect.poll(() => p.getByTestId(`cloud-device-${controllerId}`).count(), { timeout: 10000 }).toBe(0);
  await s.page.getByTestId(`transfer-input-${controllerId}`).fill('operator1');
  await s.page.getByTestId(`transfer-submit-${controllerId}`).click();
  await s.page.getByTestId('confirm-ok').click();
  await s.page.getByTestId(`cloud-device-${controllerId}`).waitFor({ state: 'detached', timeout: 10000 });
  await p.reload();
  await expect.poll(() => p.getByTestId(`cloud-role-${controllerId}`).textContent(), { timeout: 10000 }).toBe('所有者');
});

test('the controller names the cloud user who drives, and shows its cloud link, which a local user unlinks', async () => {
  const own = await openBrowser(local() + '/');
  try {
    // A cloud user's motion shows on the controller's own console as theirs.
    await own.page.goto(`${local()}/#/devices/sim0`);
    await own.page.locator('[data-testid="readback-status"][data-status="live"]').waitFor({ timeout: 20000 });
    const p = second!.page;
    const moved = await p.evaluate(async (id) => (await fetch(`/api/v1/devices/${encodeURIComponent(id)}/relay/api/devices/sim0/joints`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${localStorage.getItem('zelvix.cloudToken')}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ mode: '', values: [0.3, 0.3, 0.3, 0.3, 0.3, 0.3] }),
    })).status, controllerId);
    expect(moved).toBe(200);
    await expect.poll(() => own.page.getByTestId('drive-banner').textContent(), { timeout: 10000 })
      .toContain('云端用户 operator1 正在驱动这只手');
    expect(await own.page.getByTestId('drive-banner').getAttribute('data-driver')).toBe('cloud');
    await own.screenshot('controller-cloud-driver');

    await own.page.locator('.sidenav a', { hasText: '访问与配对' }).click();
    const link = own.page.getByTestId('cloud-link');
    await expect.poll(() => link.getAttribute('data-connected'), { timeout: 20000 }).toBe('true');
    expect(await link.getAttribute('data-enrolled')).toBe('true');
    expect(await own.page.getByTestId('cloud-link-url').textContent()).toBe(cloud.base);
    await own.screenshot('controller-cloud-link');
    await own.page.getByTestId('cloud-unlink').click();
    await own.page.getByTestId('confirm-ok').click();
    await expect.poll(() => link.getAttribute('data-enrolled'), { timeout: 10000 }).toBe('false');
    expect(await link.getAttribute('data-connected')).toBe('false');
    expect(existsSync(join(dataDir, 'cloud.json'))).toBe(false);
    expect(own.errors).toEqual([]);
  } finally {
    await own.close();
  }
  // The cloud sees it go; its new owner then removes it from the cloud.
  const p = second!.page;
  await eventually(async () => (await p.getByTestId(`cloud-status-${controllerId}`).getAttribute('data-state')) === 'offline',
    20000, 'the unlinked controller offline at the cloud');
  await p.getByTestId(`cloud-manage-${controllerId}`).click();
  await p.getByTestId(`remove-device-${controllerId}`).click();
  await p.getByTestId('confirm-ok').click();
  await p.getByTestId(`cloud-device-${controllerId}`).waitFor({ state: 'detached', timeout: 10000 });
});
