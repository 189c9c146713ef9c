// End-to-end harness: a real dashboard with simulated hands on loopback and
// Debian's Chromium driven by playwright-core. Each test file starts its own
// controller (fresh data directory) and browser.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type Page } from 'playwright-core';
import { expect } from 'vitest';

const here = fileURLToPath(new URL('.', import.meta.url));
export const DASHBOARD_BIN = process.env.DASHBOARD_BIN ?? resolve(here, '../../build/apps/dashboard/dashboard');
export const CHROMIUM_BIN = process.env.CHROMIUM_BIN ?? '/usr/bin/chromium';
/** Screenshots of the main views land here (a test artefact). */
export const ARTEFACTS = process.env.E2E_ARTEFACTS ?? resolve(here, '../../build/web-e2e');

export interface Controller {
  /** The controller's own address (API, /ws and the compiled-in web app). */
  base: string;
  /**
   * Where the browser opens the web app: `base`, or, with E2E_WEB_DIR set to
   * a freshly built tree, a Vite preview server that serves that tree and
   * passes /api and /ws through to the controller (no C++ rebuild needed).
   */
  ui: string;
  dataDir: string;
  log: () => string;
  stop(): Promise<void>;
}

export interface DashboardProcess {
  /** The listening address as the program logs it (host:port). */
  addr: string;
  log(): string;
  /** SIGTERM, then SIGKILL if it has not ended within 8 s. */
  stop(): Promise<void>;
}

/**
 * Runs dashboard with `args` (behind `prefix`, e.g. `ip netns exec NS`) and
 * resolves once it listens.
 */
export async function launchDashboard(args: string[], prefix: string[] = []): Promise<DashboardProcess> {
  if (!existsSync(DASHBOARD_BIN)) throw new Error(`dashboard not built: ${DASHBOARD_BIN}`);
  const [cmd, ...rest] = [...prefix, DASHBOARD_BIN, ...args];
  const child: ChildProcess = spawn(cmd, rest, { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout!.on('data', (b) => (output += b));
  child.stderr!.on('data', (b) => (output += b));
  const addr = await new Promise<string>((res, rej) => {
    const timer = setTimeout(() => rej(new Error('dashboard did not start:\n' + output)), 15000);
    const check = () => {
      const m = /msg=控制台已启动 addr=(\S+)/.exec(output);
      if (m) {
        clearTimeout(timer);
        res(m[1]);
      }
    };
    child.stdout!.on('data', check);
    child.on('exit', (code) => {
      clearTimeout(timer);
      rej(new Error(`dashboard exited with ${code}:\n${output}`));
    });
  });
  return {
    addr,
    log: () => output,
    async stop() {
      if (child.exitCode !== null) return;
      const done = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      await Promise.race([done, new Promise((r) => setTimeout(r, 8000))]);
      if (child.exitCode === null) child.kill('SIGKILL');
    },
  };
}

/**
 * Starts dashboard on a free loopback port; resolves once it listens and
 * its device initialisation (identifying the simulated hands) has ended.
 * The API serves before the hands are identified, and a browser can be
 * connected in less time than that takes.
 */
export async function startDashboard(simulate = 'R2:left,T8:right', extra: string[] = []): Promise<Controller> {
  const dataDir = mkdtempSync(join(tmpdir(), 'zelvix-e2e-'));
  const proc = await launchDashboard(['--addr', '127.0.0.1:0', '--data', dataDir, '--simulate', simulate,
    '--advertise=false', '--ble-provisioning=false', ...extra]);
  await eventually(async () => /msg=(设备初始化完成|设备初始化失败)/.test(proc.log()), 15000, 'device initialisation');
  const base = `http://${proc.addr}`;
  let preview: ChildProcess | null = null;
  let ui = base;
  if (process.env.E2E_WEB_DIR) {
    const port = 20000 + Math.floor(Math.random() * 20000);
    // Vite itself, not through npx, so that stopping it stops the server.
    preview = spawn(resolve(here, '../node_modules/.bin/vite'), ['preview', '--outDir', resolve(process.env.E2E_WEB_DIR),
      '--host', '127.0.0.1', '--port', String(port), '--strictPort'], {
      cwd: resolve(here, '..'),
      env: { ...process.env, DASHBOARD: base.replace('http://', '') },
      stdio: 'ignore',
    });
    ui = `http://127.0.0.1:${port}`;
    await eventually(async () => (await fetch(ui + '/')).ok, 15000, 'vite preview');
  }
  return {
    base,
    ui,
    dataDir,
    log: proc.log,
    async stop() {
      preview?.kill('SIGTERM');
      await proc.stop();
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

export interface BrowserSession {
  browser: Browser;
  page: Page;
  /** Console errors and uncaught exceptions seen so far. */
  errors: string[];
  screenshot(name: string): Promise<void>;
  close(): Promise<void>;
}

/** `extraArgs` are further Chromium flags (e.g. a synthetic camera). */
export async function openBrowser(url: string, viewport = { width: 1366, height: 860 }, extraArgs: string[] = []): Promise<BrowserSession> {
  const browser = await chromium.launch({
    executablePath: CHROMIUM_BIN,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', ...extraArgs],
    // playwright gives every launch a fresh, temporary profile.
  });
  const page = await browser.newPage({ viewport });
  const errors: string[] = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') errors.push(msg.text());
  });
  page.on('pageerror', (err) => errors.push(String(err)));
  await page.goto(url);
  return {
    browser,
    page,
    errors,
    async screenshot(name) {
      mkdirSync(ARTEFACTS, { recursive: true });
      await page.screenshot({ path: join(ARTEFACTS, `${name}.png`), fullPage: true });
    },
    async close() {
      await browser.close();
    },
  };
}

/** Calls the controller API directly (as a local client) and unwraps the envelope. */
/**
 * Opens `url` (a console page) in a new page of `session`'s browser and
 * checks what its security policy means in practice: the answer forbids
 * framing, the page loads and runs its scripts without a single policy
 * violation, and a page of another origin that frames it gets nothing.
 * `ready` waits for something only the running application shows.
 */
export async function checkConsolePolicy(session: BrowserSession, url: string, ready: (page: BrowserSession['page']) => Promise<unknown>): Promise<void> {
  const page = await session.browser.newPage();
  try {
    await page.addInitScript(() => {
      const w = window as unknown as { violations: string[] };
      w.violations = [];
      document.addEventListener('securitypolicyviolation', (e) => w.violations.push(`${e.violatedDirective} ${e.blockedURI}`));
    });
    const res = await page.goto(url);
    expect(res?.headers()['x-frame-options']).toBe('DENY');
    expect(res?.headers()['content-security-policy']).toContain("frame-ancestors 'none'");
    await ready(page);
    await page.waitForLoadState('networkidle');
    // The theme script ran before the application.
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toMatch(/^(light|dark)$/);
    expect(await page.evaluate(() => (window as unknown as { violations: string[] }).violations)).toEqual([]);

    // Framed by another page (even one of its own origin, the only kind a
    // test can serve from loopback without the browser's private-network
    // rules getting in first): the console does not load in the frame.
    await page.setContent(`<iframe src="${url}"></iframe>`);
    const framed = page.frames().find((f) => f !== page.mainFrame());
    expect(framed).toBeDefined();
    await expect.poll(() => framed!.url(), { timeout: 10_000 }).not.toBe('about:blank');
    await page.waitForTimeout(500);
    expect(await framed!.locator('#app').count()).toBe(0);
  } finally {
    await page.close();
  }
}

export async function apiCall<T>(base: string, method: string, path: string, body?: unknown): Promise<T> {
  const res = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const env = (await res.json()) as { code: number; message?: string; data?: T };
  if (env.code !== 0) throw new Error(`${method} ${path}: ${res.status} ${env.message}`);
  return env.data as T;
}

/** Polls `fn` until it returns a truthy value or the time runs out. */
export async function eventually<T>(fn: () => Promise<T | undefined | null | false>, timeoutMs = 10000, what = 'condition'): Promise<T> {
  const end = Date.now() + timeoutMs;
  let last: unknown;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? ': ' + String(last) : ''}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export const CLOUD_BIN = process.env.CLOUD_BIN ?? resolve(here, '../../build/apps/cloud/cloud');

export interface CloudService {
  /** The cloud's address: its API and the compiled-in console. */
  base: string;
  log: () => string;
  stop(): Promise<void>;
}

/**
 * Starts the cloud service on a free loopback port with a fresh data
 * directory and `admin` as its bootstrap administrator; resolves once it
 * listens.
 */
export async function startCloud(admin: { username: string; password: string }): Promise<CloudService> {
  if (!existsSync(CLOUD_BIN)) throw new Error(`cloud not built: ${CLOUD_BIN}`);
  const dataDir = mkdtempSync(join(tmpdir(), 'zelvix-e2e-cloud-'));
  const child = spawn(CLOUD_BIN, ['--addr', '127.0.0.1:0', '--data', dataDir], {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, ZELVIX_CLOUD_BOOTSTRAP_USERNAME: admin.username, ZELVIX_CLOUD_BOOTSTRAP_PASSWORD: admin.password },
  });
  let output = '';
  child.stdout!.on('data', (b) => (output += b));
  child.stderr!.on('data', (b) => (output += b));
  const addr = await new Promise<string>((res, rej) => {
    const timer = setTimeout(() => rej(new Error('cloud did not start:\n' + output)), 15000);
    const check = () => {
      for (const line of output.split('\n')) {
        try {
          const rec = JSON.parse(line) as { msg?: string; addr?: string };
          if (rec.msg === 'ZelvixBot 云服务已启动' && rec.addr) {
            clearTimeout(timer);
            res(rec.addr);
            return;
          }
        } catch {
          /* a partial line */
        }
      }
    };
    child.stdout!.on('data', check);
    child.on('exit', (code) => {
      clearTimeout(timer);
      rej(new Error(`cloud exited with ${code}:\n${output}`));
    });
  });
  return {
    base: `http://${addr}`,
    log: () => output,
    async stop() {
      if (child.exitCode === null) {
        const done = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await Promise.race([done, new Promise((r) => setTimeout(r, 12000))]);
        if (child.exitCode === null) child.kill('SIGKILL');
      }
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

export interface CuttableLink {
  /** The address to open instead of the controller's. */
  url: string;
  /** The network fails: open connections are reset and new ones refused. */
  cut(): void;
  /**
   * The network goes silent: connections stay open (and new ones are
   * accepted) but nothing passes either way, as when packets are dropped.
   */
  stall(): void;
  /** The network is back. */
  restore(): void;
  close(): Promise<void>;
}

/**
 * A TCP relay on loopback in front of `target` (host:port) whose link the
 * test can cut, stall and restore, for a controller that becomes
 * unreachable and comes back without restarting.
 */
export async function startCuttableLink(target: string): Promise<CuttableLink> {
  const net = await import('node:net');
  const [host, port] = [target.slice(0, target.lastIndexOf(':')), Number(target.slice(target.lastIndexOf(':') + 1))];
  let state: 'up' | 'stalled' | 'cut' = 'up';
  type Pair = { client: import('node:net').Socket; upstream: import('node:net').Socket };
  const pairs = new Set<Pair>();
  // Piping is undone rather than paused: a pipe resumes its source on the
  // destination's drain, so a paused pipe can still let data through.
  const flow = (p: Pair) => {
    p.client.pipe(p.upstream);
    p.upstream.pipe(p.client);
  };
  const hold = (p: Pair) => {
    p.client.unpipe(p.upstream);
    p.upstream.unpipe(p.client);
    p.client.pause();
    p.upstream.pause();
  };
  const server = net.createServer((client) => {
    if (state === 'cut') {
      client.resetAndDestroy();
      return;
    }
    const p: Pair = { client, upstream: net.connect(port, host) };
    pairs.add(p);
    const end = () => {
      pairs.delete(p);
      p.client.destroy();
      p.upstream.destroy();
    };
    p.client.on('error', end).on('close', end);
    p.upstream.on('error', end).on('close', end);
    if (state === 'stalled') hold(p);
    else flow(p);
  });
  await new Promise<void>((res) => server.listen(0, '127.0.0.1', () => res()));
  const addr = server.address() as import('node:net').AddressInfo;
  return {
    url: `http://127.0.0.1:${addr.port}`,
    cut() {
      state = 'cut';
      for (const p of pairs) {
        p.client.resetAndDestroy();
        p.upstream.resetAndDestroy();
      }
      pairs.clear();
    },
    stall() {
      state = 'stalled';
      for (const p of pairs) hold(p);
    },
    restore() {
      const was = state;
      state = 'up';
      if (was === 'stalled') for (const p of pairs) flow(p);
    },
    async close() {
      for (const p of pairs) {
        p.client.destroy();
        p.upstream.destroy();
      }
      await new Promise((r) => server.close(() => r(undefined)));
    },
  };
}
