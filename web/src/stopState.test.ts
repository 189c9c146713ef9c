import { expect, test } from 'vitest';
import { releaseQuestion, StopTracker, type StopView } from './stopState';

function tracker() {
  const seen: StopView[] = [];
  let clock = 1000;
  const t = new StopTracker((v) => seen.push(v), () => clock);
  return { t, seen, tick: (ms: number) => (clock += ms) };
}

test('pressing stop is no evidence: only the controller\'s answer latches, and a failure is an alarm, never the latch', () => {
  const { t } = tracker();
  expect(t.view()).toEqual({ engaged: null, sending: false, overdue: false, failure: null });
  t.stopSent();
  expect(t.view()).toEqual({ engaged: null, sending: true, overdue: false, failure: null });
  t.stopFailed('无法连接控制服务');
  expect(t.view()).toEqual({ engaged: null, sending: false, overdue: false, failure: { text: '无法连接控制服务', at: 1000, attempts: 1 } });
  // A retry that fails again counts up; the controller, once asked, says it is not latched.
  t.stopSent();
  t.stopFailed('HTTP 502');
  const token = t.beginFetch();
  t.fetched(token, false);
  expect(t.view()).toEqual({ engaged: false, sending: false, overdue: false, failure: { text: 'HTTP 502', at: 1000, attempts: 2 } });
  // The retry that gets through latches and ends the alarm.
  t.stopSent();
  t.stopAnswered(true);
  expect(t.view()).toEqual({ engaged: true, sending: false, overdue: false, failure: null });
});

test('a latch confirmed by anyone ends the alarm; a stop answered as not latched does not', () => {
  const cases: [string, (t: StopTracker) => void, StopView][] = [
    ['event engaged', (t) => t.confirmed(true), { engaged: true, sending: false, overdue: false, failure: null }],
    ['fetch engaged', (t) => t.fetched(t.beginFetch(), true), { engaged: true, sending: false, overdue: false, failure: null }],
    ['event released', (t) => t.confirmed(false), { engaged: false, sending: false, overdue: false, failure: { text: 'x', at: 1000, attempts: 1 } }],
    ['stop answered released', (t) => { t.stopSent(); t.stopAnswered(false); }, { engaged: false, sending: false, overdue: false, failure: { text: 'x', at: 1000, attempts: 1 } }],
  ];
  for (const [name, act, want] of cases) {
    const { t } = tracker();
    t.stopSent();
    t.stopFailed('x');
    act(t);
    expect(t.view(), name).toEqual(want);
  }
});

test('a status fetched before an event is not applied over it, and a lost link makes the latch unknown', () => {
  const { t, seen } = tracker();
  const early = t.beginFetch();
  t.confirmed(true);
  t.fetched(early, false);
  expect(t.view().engaged).toBe(true);

  t.linkLost();
  expect(t.view().engaged).toBe(null);
  // A fetch that began before the link went down is stale too.
  const before = t.beginFetch();
  t.linkLost();
  t.fetched(before, true);
  expect(t.view().engaged).toBe(null);
  const after = t.beginFetch();
  t.fetched(after, false);
  expect(t.view().engaged).toBe(false);
  expect(seen.at(-1)).toEqual(t.view());

  t.stopSent();
  t.reset();
  expect(t.view()).toEqual({ engaged: null, sending: false, overdue: false, failure: null });
});

test('the release question names the online hands that take commands again', () => {
  expect(releaseQuestion([
    { iface: 'sim0', model: 'R2', side: 'left', online: true },
    { iface: 'can1', model: 'T3', side: 'unknown', online: false },
    { iface: 'sim1', model: 'T8', side: 'right', online: true },
  ])).toBe('解除后，以下 2 只手将重新接受运动指令（手势、手势舞、滑块和其他控制台的指令）：R2 左手 sim0、T8 右手 sim1。');
  expect(releaseQuestion([{ iface: 'can1', online: false }])).toBe('解除后控制器重新接受运动指令。当前没有在线的手。');
  expect(releaseQuestion([{ iface: 'can2', model: '', online: true }])).toContain('未识别 can2');
});

test('a stop unanswered for long is overdue until some answer comes; a late failure after a latch is no alarm', () => {
  const { t } = tracker();
  t.stopOverdue(); // nothing on its way: nothing is overdue
  expect(t.view().overdue).toBe(false);
  t.stopSent();
  t.stopOverdue();
  expect(t.view()).toEqual({ engaged: null, sending: true, overdue: true, failure: null });
  // A retry while the first hangs; the retry latches, the first then gives up.
  t.stopSent();
  t.stopAnswered(true);
  expect(t.view()).toEqual({ engaged: true, sending: true, overdue: true, failure: null });
  t.stopFailed('控制器 10 秒内没有答复');
  expect(t.view()).toEqual({ engaged: true, sending: false, overdue: false, failure: null });
  // Released later: no alarm comes back from the request that gave up.
  t.confirmed(false);
  expect(t.view()).toEqual({ engaged: false, sending: false, overdue: false, failure: null });

  t.stopSent();
  t.stopOverdue();
  t.stopFailed('控制器 10 秒内没有答复');
  expect(t.view()).toEqual({ engaged: false, sending: false, overdue: false, failure: { text: '控制器 10 秒内没有答复', at: 1000, attempts: 1 } });
});
