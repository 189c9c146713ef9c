// The CAN log view under a saturated classic CAN bus (~8,000 frames/s).
//
// Real traffic: a dashboard with many simulated R2 hands, driven by wrk with
// joints requests (each one is one TX frame, so one "canlog" event), which
// the controller pushes to the page over its real /ws. The page counts the
// events that actually reach it (the controller drops events for a client
// that falls behind), animation frames and long tasks.
//
// Synthetic traffic: the same measurements while events are fed in the page
// through the open socket's message handler, i.e. the very path real
// messages take (parsing, dispatch, collector, drawing), at an exact rate.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { apiCall, eventually, openBrowser, startDashboard, type BrowserSession, type Controller } from '../../web/e2e/harness';
import { report, round } from './common';

const HANDS = Number(process.env.BENCH_HANDS ?? 8);
const TARGET = Number(process.env.BENCH_RATE ?? 8000); // events per second
const WARMUP_MS = 2000;
const WINDOW_MS = Number(process.env.BENCH_WINDOW_MS ?? 8000);

let ctl: Controller;
let s: BrowserSession;
let page: Page;
let tmp: string;

// Installed before the app loads: counts canlog messages that arrive on the
// event socket, keeps the socket for injection, and records long tasks.
// With a fresh build served by Vite preview, the event socket is pointed
// straight at the dashboard (as it is when the dashboard serves the UI
// itself), so that the preview's proxy is not what is being measured.
function instrument(wsHost: string) {
  const w = window as unknown as Record<string, unknown>;
  const b = { sockets: [] as WebSocket[], canlog: 0, longTasks: [] as number[] };
  w.__bench = b;
  const Real = window.WebSocket;
  // Counting wraps the handler the app installs rather than adding a
  // listener of its own, so it adds almost nothing per message. It counts
  // every message: other event types are rare next to CAN frames.
  class Counting extends Real {
    constructor(url: string | URL, protocols?: string | string[]) {
      const u = new URL(String(url));
      if (wsHost) u.host = wsHost;
      super(u.toString(), protocols);
      b.sockets.push(this);
    }
    set onmessage(fn: ((ev: MessageEvent) => void) | null) {
      super.onmessage = fn && ((ev: MessageEvent) => {
        b.canlog++;
        fn.call(this, ev);
      });
    }
    get onmessage() {
      return super.onmessage;
    }
  }
  window.WebSocket = Counting as typeof WebSocket;
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) b.longTasks.push(e.duration);
  }).observe({ type: 'longtask', buffered: true });
}

interface Sample {
  seconds: number;
  events: number;
  frames: number;
  longTasks: number[];
  shownBefore: string;
  shownAfter: string;
  heapMB: number;
}

/** Counts animation frames, arriving events and long tasks over `ms`. */
async function measure(ms: number): Promise<Sample> {
  return page.evaluate(async (ms) => {
    const b = (window as unknown as { __bench: { canlog: number; longTasks: number[] } }).__bench;
    const lastRow = () => {
      const rows = [...document.querySelectorAll<HTMLElement>('[data-testid=canlog-rows] [role=row]')].filter((r) => r.style.display !== 'none');
      return rows.length ? rows[rows.length - 1].textContent ?? '' : '';
    };
    const shownBefore = lastRow();
    const e0 = b.canlog;
    const lt0 = b.longTasks.length;
    let frames = 0;
    let running = true;
    const tick = () => {
      frames++;
      if (running) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    const t0 = performance.now();
    await new Promise((r) => setTimeout(r, ms));
    running = false;
    const seconds = (performance.now() - t0) / 1000;
    const mem = (performance as unknown as { memory?: { usedJSHeapSize: number } }).memory;
    return {
      seconds,
      events: b.canlog - e0,
      frames,
      longTasks: b.longTasks.slice(lt0),
      shownBefore,
      shownAfter: lastRow(),
      heapMB: mem ? mem.usedJSHeapSize / 2 ** 20 : NaN,
    };
  }, ms);
}

/**
 * With BENCH_PROFILE set, samples the page's JavaScript during `fn` and
 * prints the functions with the most self time (to see where time goes).
 */
async function profiled<T>(fn: () => Promise<T>): Promise<T> {
  if (!process.env.BENCH_PROFILE) return fn();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Profiler.start');
  const result = await fn();
  const { profile } = await cdp.send('Profiler.stop');
  const self = new Map<string, number>();
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const dt = profile.timeDeltas ?? [];
  (profile.samples ?? []).forEach((id, i) => {
    const n = byId.get(id)!;
    const f = n.callFrame;
    const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0) / 1000);
  });
  const top = [...self].sort((a, b) => b[1] - a[1]).slice(0, 15);
  report('page JavaScript self time during the window (ms)', top.map(([k, v]) => [k, round(v)]));
  await cdp.detach();
  return result;
}

function summarise(title: string, m: Sample, extra: [string, string | number][] = []) {
  const lt = m.longTasks;
  const ltTotal = lt.reduce((a, x) => a + x, 0);
  report(title, [
    ['canlog events reaching the page', `${Math.round(m.events / m.seconds)} /s`],
    ['animation frames (rAF callbacks)', `${round(m.frames / m.seconds)} /s`],
    ['long tasks (> 50 ms)', `${lt.length} in ${round(m.seconds)} s, ${round(ltTotal)} ms in all, longest ${round(lt.length ? Math.max(...lt) : 0)} ms`],
    ['table followed the newest frame', m.shownBefore !== m.shownAfter ? 'yes' : 'NO'],
    ['JS heap in use', `${round(m.heapMB)} MiB`],
    ...extra,
  ]);
}

/** A wrk script that posts joints requests round-robin over the hands, each connection pausing `delayMs` between requests. */
async function wrkScript(delayMs: number): Promise<string> {
  const devs = await apiCall<{ iface: string; model: string }[]>(ctl.base, 'GET', '/api/devices');
  const reqs: string[] = [];
  for (const d of devs) {
    const m = await apiCall<{ joints: unknown[] }>(ctl.base, 'GET', `/api/models/${d.model}`);
    const body = JSON.stringify({ mode: '', values: m.joints.map((_, i) => ((i * 37) % 100) / 100) });
    reqs.push(`{"/api/devices/${d.iface}/joints", '${body}'}`);
  }
  const file = join(tmp, `load-${delayMs}.lua`);
  writeFileSync(file, `local reqs = {${reqs.join(',\n')}}
local i = 0
local headers = {["Content-Type"] = "application/json"}
request = function()
  i = i + 1
  local r = reqs[(i % #reqs) + 1]
  return wrk.format("POST", r[1], headers, r[2])
end
${delayMs > 0 ? `delay = function() return ${delayMs} end` : ''}
done = function(summary, latency, requests)
  io.write(string.format("WRK requests=%d non2xx=%d errors=%d\\n", summary.requests, summary.errors.status, summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout))
end
`);
  return file;
}

/** Runs wrk for `seconds` (bounded; it stops by itself). */
function runWrk(script: string, connections: number, seconds: number): Promise<{ requests: number; non2xx: number; errors: number }> {
  return new Promise((resolve, reject) => {
    const url = ctl.base;
    const child = spawn('wrk', ['-t1', `-c${connections}`, `-d${seconds}s`, '-s', script, url], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (b) => (out += b));
    child.stderr.on('data', (b) => (out += b));
    child.on('error', reject);
    child.on('exit', () => {
      const m = /WRK requests=(\d+) non2xx=(\d+) errors=(\d+)/.exec(out);
      if (!m) reject(new Error('wrk failed:\n' + out));
      else resolve({ requests: Number(m[1]), non2xx: Number(m[2]), errors: Number(m[3]) });
    });
  });
}

const received = () => page.evaluate(() => (window as unknown as { __bench: { canlog: number } }).__bench.canlog);

/** Waits until no event has arrived for half a second (bounded), so one run does not spill into the next. */
async function drained(): Promise<void> {
  const end = Date.now() + 20_000;
  let last = await received();
  while (Date.now() < end) {
    await page.waitForTimeout(500);
    const now = await received();
    if (now === last) return;
    last = now;
  }
}

beforeAll(async () => {
  tmp = mkdtempSync(join(tmpdir(), 'bench-canlog-'));
  const hands = Array.from({ length: HANDS }, (_, i) => `R2:${i % 2 ? 'right' : 'left'}`).join(',');
  ctl = await startDashboard(hands);
  s = await openBrowser('about:blank');
  page = await s.browser.newPage({ viewport: { width: 1366, height: 860 } });
  page.on('pageerror', (err) => s.errors.push(String(err)));
  page.on('console', (msg) => msg.type() === 'error' && s.errors.push(msg.text()));
  const direct = process.env.BENCH_WS_VIA_PREVIEW ? '' : ctl.base.replace('http://', '');
  await page.addInitScript(instrument, direct);
  await page.goto(ctl.ui + '/#/canlog');
  await page.getByTestId('connection').filter({ hasText: '已连接' }).waitFor();
  await page.getByTestId('canlog-scroller').waitFor();
}, 60_000);

afterAll(async () => {
  await s?.close();
  await ctl?.stop();
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});

test('idle baseline', async () => {
  summarise('CAN log view, idle (no traffic)', await measure(3000));
});

test('synthetic events at the target rate through the socket handler', async () => {
  await eventually(() => page.evaluate(() => (window as unknown as { __bench: { sockets: WebSocket[] } }).__bench.sockets.some((x) => x.readyState === 1)), 5000, 'open socket');
  const seconds = (WARMUP_MS + WINDOW_MS) / 1000 + 1;
  // The feeder tops up to rate × elapsed on every 4 ms timer tick.
  await page.evaluate(({ rate, seconds }) => {
    const b = (window as unknown as { __bench: { sockets: WebSocket[] } }).__bench;
    const sock = b.sockets.filter((x) => x.readyState === 1).pop()!;
    const msgs: string[] = [];
    for (let i = 0; i < 64; i++) {
      const data = Array.from({ length: 8 }, (_, j) => ((i * 31 + j * 7) & 255).toString(16).toUpperCase().padStart(2, '0')).join(' ');
      msgs.push(JSON.stringify({ type: 'canlog', data: { time: new Date().toISOString().replace('Z', '123456Z'), iface: `can${i % 2}`, model: 'R2', dir: i % 3 ? 'TX' : 'RX', id: 0x20 + (i % 16), ext: false, dlc: 8, data } }));
    }
    const t0 = performance.now();
    let sent = 0;
    const timer = setInterval(() => {
      const elapsed = (performance.now() - t0) / 1000;
      if (elapsed >= seconds) {
        clearInterval(timer);
        return;
      }
      const due = Math.floor(elapsed * rate);
      for (; sent < due; sent++) {
        sock.onmessage?.(new MessageEvent('message', { data: msgs[sent & 63] }));
      }
    }, 4);
  }, { rate: TARGET, seconds });
  await page.waitForTimeout(WARMUP_MS);
  const m = await measure(WINDOW_MS);
  summarise(`CAN log view, synthetic ${TARGET} events/s through the socket's message handler`, m);
  await drained();
  expect(s.errors).toEqual([]);
});

async function pacedRun(label: string) {
  // wrk has no rate option: each of C connections waits `delay` ms after an
  // answer, so the rate is at most C × 1000 / delay; latency lowers it.
  const connections = Number(process.env.BENCH_PACED_CONNS ?? 64);
  const delay = Math.max(1, Math.round((connections * 1000) / (TARGET * 1.15)));
  const script = await wrkScript(delay);
  const seconds = Math.ceil((WARMUP_MS + WINDOW_MS) / 1000) + 1;
  await drained();
  const before = await received();
  const load = runWrk(script, connections, seconds);
  await page.waitForTimeout(WARMUP_MS);
  const m = await profiled(() => measure(WINDOW_MS));
  const w = await load;
  await drained();
  const after = await received();
  summarise(`${label}, real traffic (${HANDS} simulated R2, wrk -c${connections}, ${delay} ms pause per connection)`, m, [
    ['frames produced during the run (= requests)', `${w.requests} (${Math.round(w.requests / seconds)} /s), non-2xx ${w.non2xx}, socket errors ${w.errors}`],
    ['of those, events reaching the page', `${after - before} (${w.requests ? round((100 * (after - before)) / w.requests) : 0} %)`],
  ]);
  return m;
}

test('real traffic through the controller, paced near the target rate', async () => {
  const m = await pacedRun('CAN log view');
  expect(m.events).toBeGreaterThan(0);
});

// The same load with another view open: the log still collects, nothing is
// drawn. The difference to the run above is the cost of the table itself.
test('real traffic with the CAN log view closed', async () => {
  await page.evaluate(() => (window.location.hash = '#/access'));
  await page.getByRole('heading', { name: '访问与配对' }).waitFor();
  try {
    await pacedRun('another view open (log collecting, not drawn)');
  } finally {
    await page.evaluate(() => (window.location.hash = '#/canlog'));
    await page.getByTestId('canlog-scroller').waitFor();
  }
});

test('real traffic through the controller, as fast as it goes', async () => {
  const connections = Number(process.env.BENCH_CONNS ?? 24);
  const script = await wrkScript(0);
  const seconds = Math.ceil((WARMUP_MS + WINDOW_MS) / 1000) + 1;
  await drained();
  const before = await received();
  const load = runWrk(script, connections, seconds);
  await page.waitForTimeout(WARMUP_MS);
  const m = await measure(WINDOW_MS);
  const w = await load;
  await drained();
  const after = await received();
  summarise(`CAN log view, real traffic unpaced (${HANDS} simulated R2, wrk -c${connections})`, m, [
    ['frames produced during the run (= requests)', `${w.requests} (${Math.round(w.requests / seconds)} /s), non-2xx ${w.non2xx}, socket errors ${w.errors}`],
    ['of those, events reaching the page', `${after - before} (${w.requests ? round((100 * (after - before)) / w.requests) : 0} %; the controller drops events for a client that falls behind)`],
  ]);
  expect(m.events).toBeGreaterThan(0);
  expect(s.errors).toEqual([]);
});
