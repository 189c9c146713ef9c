import { readFileSync } from 'node:fs';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { apiCall, eventually, openBrowser, startDashboard, type BrowserSession, type Controller } from './harness';

let ctl: Controller;
let s: BrowserSession;

// Six exact multiples of 1/255 so the raw bytes are unambiguous: the R2
// joints range over 0..255 and its position frame is the command code 01
// followed by one byte per joint.
const SIM0_VALUES = [0, 0.2, 0.4, 0.6, 0.8, 1];
const SIM0_DATA = '01 00 33 66 99 CC FF';
const SIM0_ID = '028'; // R2 left hand

type Row = string[]; // time, iface, model, dir, id, ext, dlc, data

/** The table rows now in the DOM (the visible window of the log), every column. */
async function fullRows(): Promise<string[][]> {
  return s.page.evaluate(() =>
    [...document.querySelectorAll<HTMLElement>('[data-testid=canlog-rows] [role=row]')]
      .filter((r) => r.style.display !== 'none')
      .map((r) => [...r.children].map((c) => c.textContent ?? '')));
}

/** The rows without the gap and function columns (time, gap, iface, model, dir, id, ext, dlc, function, data). */
async function rows(): Promise<Row[]> {
  return (await fullRows()).map((c) => [c[0], c[2], c[3], c[4], c[5], c[6], c[7], c[9]]);
}

async function selectFilter(testId: string, value: string) {
  await s.page.getByTestId(testId).selectOption(value);
}

async function setIds(text: string) {
  await s.page.getByTestId('canlog-ids').fill(text);
}

beforeAll(async () => {
  ctl = await startDashboard();
  s = await openBrowser(ctl.ui + '/#/canlog');
  await s.page.getByTestId('connection').filter({ hasText: '已连接' }).waitFor();
});
afterAll(async () => {
  await s?.close();
  await ctl?.stop();
});

test('a joints request shows up as its TX frame on sim0', async () => {
  await apiCall(ctl.base, 'POST', '/api/devices/sim0/joints', { mode: '', values: SIM0_VALUES });
  const row = await eventually(async () => (await rows()).find((r) => r[1] === 'sim0' && r[3] === 'TX' && r[7] === SIM0_DATA), 10000, 'the sim0 TX row');
  expect(row).toEqual([expect.stringMatching(/^\d\d:\d\d:\d\d\.\d{6}$/), 'sim0', 'R2', 'TX', SIM0_ID, '', '7', SIM0_DATA]);
  // The classic frame is named by its function code, and the gap to the frame before it is shown.
  const full = (await fullRows()).find((c) => c[2] === 'sim0' && c[4] === 'TX' && c[9] === SIM0_DATA)!;
  expect(full[8]).toBe('关节位置');
  expect(full[1]).toMatch(/^(\+\d+\.\d{3} m?s)?$/);
  await expect.poll(() => s.page.getByTestId('canlog-rates').textContent()).toContain('sim0');
});

test('interface, direction and identifier filters narrow the table', async () => {
  const t8 = await apiCall<{ joints: unknown[] }>(ctl.base, 'GET', '/api/models/T8');
  await apiCall(ctl.base, 'POST', '/api/devices/sim1/joints', { mode: '', values: t8.joints.map(() => 0.5) });
  // The simulated T8 answers, so sim1 has both directions.
  await eventually(async () => {
    const r = await rows();
    return r.some((x) => x[1] === 'sim1' && x[3] === 'TX') && r.some((x) => x[1] === 'sim1' && x[3] === 'RX');
  }, 10000, 'sim1 TX and RX rows');

  const cases: { iface: string; dir: string; ids: string; expect: (r: Row) => boolean }[] = [
    { iface: 'sim1', dir: '', ids: '', expect: (r) => r[1] === 'sim1' },
    { iface: 'sim1', dir: 'RX', ids: '', expect: (r) => r[1] === 'sim1' && r[3] === 'RX' },
    { iface: '', dir: 'TX', ids: '', expect: (r) => r[3] === 'TX' },
    { iface: '', dir: '', ids: '28', expect: (r) => r[4] === SIM0_ID },
    { iface: '', dir: '', ids: '0-27, 29-1FFFFFFF', expect: (r) => r[4] !== SIM0_ID },
  ];
  for (const c of cases) {
    await selectFilter('canlog-iface', c.iface);
    await selectFilter('canlog-dir', c.dir);
    await setIds(c.ids);
    await expect.poll(async () => {
      const r = await rows();
      return r.length > 0 && r.every(c.expect);
    }, { message: JSON.stringify({ iface: c.iface, dir: c.dir, ids: c.ids }) }).toBe(true);
  }

  await setIds('zz');
  await expect.poll(() => s.page.getByRole('alert').filter({ hasText: '无法识别的标识符“zz”' }).count()).toBe(1);
  await setIds('');
  await selectFilter('canlog-iface', '');
  await selectFilter('canlog-dir', '');
});

test('pause freezes the display and counts what arrives meanwhile', async () => {
  await s.page.getByTestId('canlog-pause').click();
  await s.page.getByTestId('canlog-paused').waitFor();
  const frozen = await rows();
  await apiCall(ctl.base, 'POST', '/api/devices/sim0/joints', { mode: '', values: [1, 1, 1, 1, 1, 1] });
  await expect.poll(() => s.page.getByTestId('canlog-paused').textContent()).toMatch(/又收到 [1-9]\d* 帧/);
  expect(await rows()).toEqual(frozen);

  await s.page.getByTestId('canlog-pause').click();
  await expect.poll(async () => (await rows()).some((r) => r[1] === 'sim0' && r[7] === '01 FF FF FF FF FF FF')).toBe(true);
  expect(await s.page.getByTestId('canlog-paused').count()).toBe(0);
});

test('candump and CSV exports hold exactly the frames shown', async () => {
  await selectFilter('canlog-iface', 'sim0');
  await expect.poll(async () => (await rows()).every((r) => r[1] === 'sim0')).toBe(true);
  // Freeze the display so that what is shown cannot move while exporting.
  await s.page.getByTestId('canlog-pause').click();
  const shown = await rows();
  expect(shown.length).toBeGreaterThanOrEqual(2);

  const [candump] = await Promise.all([s.page.waitForEvent('download'), s.page.getByTestId('canlog-export-candump').click()]);
  expect(candump.suggestedFilename()).toMatch(/^canlog-\d{8}-\d{6}\.log$/);
  const lines = readFileSync((await candump.path())!, 'utf8').trimEnd().split('\n');
  expect(lines.length).toBe(shown.length);
  lines.forEach((line, i) => {
    const r = shown[i];
    const m = /^\((\d+)\.(\d{6})\) (\S+) ([0-9A-F]{3}|[0-9A-F]{8})(#|##0)([0-9A-F]*)$/.exec(line);
    expect(m, line).not.toBeNull();
    const [, , usec, iface, id, sep, data] = m!;
    expect([usec, iface, id, sep, data]).toEqual([r[0].split('.')[1], r[1], r[4], Number(r[6]) > 8 ? '##0' : '#', r[7].replace(/ /g, '')]);
  });

  const [csv] = await Promise.all([s.page.waitForEvent('download'), s.page.getByTestId('canlog-export-csv').click()]);
  const csvLines = readFileSync((await csv.path())!, 'utf8').split('\r\n');
  expect(csvLines[0]).toBe('time,iface,model,dir,id,ext,dlc,data');
  expect(csvLines.slice(1, -1).map((l) => l.split(',').slice(1, 8))).toEqual(shown.map((r) => [r[1], r[2], r[3], r[4], r[5] ? '1' : '0', r[6], r[7]]));

  await s.page.getByTestId('canlog-pause').click();
  await selectFilter('canlog-iface', '');
});

test('the table follows the newest frame unless the reader scrolled up', async () => {
  const move = (v: number) => apiCall(ctl.base, 'POST', '/api/devices/sim0/joints', { mode: '', values: [v, v, v, v, v, v] });
  // More frames than the table has room for, each with its own payload.
  for (let i = 0; i < 60; i++) await move(i / 255);
  const last = (r: Row[]) => r[r.length - 1]?.[7];
  await expect.poll(async () => last(await rows())).toBe('01 3B 3B 3B 3B 3B 3B');

  await s.page.getByTestId('canlog-scroller').evaluate((el) => el.scrollTo(0, 0));
  await expect.poll(async () => (await rows())[0]?.[7]).toBe(SIM0_DATA);
  await s.page.getByRole('button', { name: '回到最新' }).waitFor();
  const status = () => s.page.getByTestId('canlog-status').textContent();
  const before = await status();
  await move(200 / 255);
  await expect.poll(status).not.toBe(before); // the frame has arrived
  await s.page.waitForTimeout(100);
  expect((await rows())[0]?.[7]).toBe(SIM0_DATA); // still where the reader left it

  await s.page.getByRole('button', { name: '回到最新' }).click();
  await expect.poll(async () => last(await rows())).toBe('01 C8 C8 C8 C8 C8 C8');
  await expect.poll(() => s.page.getByRole('button', { name: '回到最新' }).count()).toBe(0);
});

test('the view looks right and the console stayed clean', async () => {
  await s.page.waitForTimeout(400); // one stats refresh, so the rates are current
  await s.screenshot('canlog');
  await s.page.getByTestId('canlog-clear').click();
  await expect.poll(async () => (await rows()).length).toBe(0);
  await s.page.getByText('还没有收到 CAN 帧').waitFor();
  expect(s.errors).toEqual([]);
});
