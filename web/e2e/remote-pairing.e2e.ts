// A browser outside the local network: the controller runs in a network
// namespace of this test, reached over a veth pair with documentation
// addresses (203.0.113.0/24), which the access gate treats as remote. The
// browser must pair, keep its token, send it as a bearer token and offer it
// to /ws as a subprotocol entry, never in a URL. Needs root and iproute2.
// It always serves the web app compiled into the dashboard (E2E_WEB_DIR
// does not apply: the page must come from the remote address itself).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { launchDashboard, openBrowser, type BrowserSession, type DashboardProcess } from './harness';

const NS = `zelvix-web-${process.pid}`;
const HOST_IF = `zw${process.pid % 100000}h`;
const NS_IF = `zw${process.pid % 100000}n`;
const HOST_ADDR = '203.0.113.1';
const CTL_ADDR = '203.0.113.2';

const canRun = process.getuid?.() === 0 && (() => {
  try {
    execFileSync('ip', ['netns', 'list'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();

function ip(...args: string[]) {
  execFileSync('ip', args, { stdio: 'pipe' });
}

let ctl: DashboardProcess | null = null;
let dataDir = '';
let port = 0;
let s: BrowserSession;

/** Calls the controller from inside its namespace over loopback: a local client. */
function localCall(method: string, path: string): unknown {
  const script = `fetch('http://127.0.0.1:${port}${path}', { method: '${method}' }).then((r) => r.text()).then((t) => process.stdout.write(t))`;
  const out = execFileSync('ip', ['netns', 'exec', NS, process.execPath, '-e', script], { encoding: 'utf8' });
  const env = JSON.parse(out) as { code: number; message?: string; data?: unknown };
  if (env.code !== 0) throw new Error(`${method} ${path}: ${env.message}`);
  return env.data;
}

describe.skipIf(!canRun)('pairing from outside the local network', () => {
  beforeAll(async () => {
    ip('netns', 'add', NS);
    ip('link', 'add', HOST_IF, 'type', 'veth', 'peer', 'name', NS_IF);
    ip('link', 'set', NS_IF, 'netns', NS);
    ip('addr', 'add', `${HOST_ADDR}/24`, 'dev', HOST_IF);
    ip('link', 'set', HOST_IF, 'up');
    ip('-n', NS, 'addr', 'add', `${CTL_ADDR}/24`, 'dev', NS_IF);
    ip('-n', NS, 'link', 'set', NS_IF, 'up');
    ip('-n', NS, 'link', 'set', 'lo', 'up');

    dataDir = mkdtempSync(join(tmpdir(), 'zelvix-e2e-remote-'));
    ctl = await launchDashboard(['--addr', '0.0.0.0:0', '--data', dataDir, '--simulate', 'R2:left',
      '--advertise=false', '--ble-provisioning=false'], ['ip', 'netns', 'exec', NS]);
    port = Number(/:(\d+)$/.exec(ctl.addr)?.[1] ?? 0);
    s = await openBrowser(`http://${CTL_ADDR}:${port}/`);
  });

  afterAll(async () => {
    await s?.close();
    await ctl?.stop();
    try { ip('netns', 'del', NS); } catch { /* already gone */ }
    try { ip('link', 'del', HOST_IF); } catch { /* went with the namespace */ }
    if (dataDir) rmSync(dataDir, { recursive: true, force: true });
  });

  test('pairs, keeps the token out of URLs, and asks again once revoked', async () => {
    const sockets: string[] = [];
    const requests: string[] = [];
    s.page.on('websocket', (ws) => sockets.push(ws.url()));
    s.page.on('request', (r) => requests.push(r.url()));

    const form = s.page.getByTestId('pair-form');
    await form.waitFor();
    await s.screenshot('pairing');

    // A wrong code is refused with the controller's own message.
    const code = (localCall('GET', '/api/controller/pairing-code') as { code: string }).code;
    const wrong = code === '000000' ? '111111' : '000000';
    await form.getByLabel('配对码').fill(wrong);
    await form.getByRole('button', { name: '配对' }).click();
    await expect.poll(() => form.locator('.error-box').textContent()).toContain('配对码无效');

    await form.getByLabel('配对码').fill(code);
    await form.getByLabel('本机名称').fill('e2e browser');
    await form.getByRole('button', { name: '配对' }).click();
    await s.page.getByTestId('connection').filter({ hasText: '已连接' }).waitFor();
    await s.page.locator('main').getByText('sim0').first().waitFor();

    const token = await s.page.evaluate(() => localStorage.getItem('zelvix.token'));
    expect(token).toBeTruthy();
    expect(sockets.length).toBeGreaterThan(0);
    for (const url of [...sockets, ...requests]) expect(url).not.toContain(token!);
    const clients = localCall('GET', '/api/controller/clients') as { id: string; name: string }[];
    expect(clients.map((c) => c.name)).toEqual(['e2e browser']);

    // A reload needs no pairing: the kept token is used.
    await s.page.reload();
    await s.page.getByTestId('connection').filter({ hasText: '已连接' }).waitFor();
    await s.page.locator('main').getByText('sim0').first().waitFor();

    // Revoked while the page is open: the next refused request sends the
    // browser back to pairing and forgets the token, also after a reload.
    localCall('DELETE', `/api/controller/clients/${encodeURIComponent(clients[0].id)}`);
    await s.page.goto(`http://${CTL_ADDR}:${port}/#/access`);
    await s.page.getByTestId('pair-form').waitFor();
    await s.page.getByTestId('connection').filter({ hasText: '需要配对' }).waitFor();
    expect(await s.page.evaluate(() => localStorage.getItem('zelvix.token'))).toBeNull();
    await s.page.reload();
    await s.page.getByTestId('pair-form').waitFor();

    // Only the deliberate refusals (wrong code, revoked token) may have logged errors.
    for (const e of s.errors) expect(e).toMatch(/status of (400|401)/);
  });
});
