import { describe, expect, test } from 'vitest';
import type { Dance, DanceStatus, Device } from '../../api/types';
import { REGISTRY } from '../gestures/testModels';
import {
  buildParamsRequest, buildPlayRequest, danceFromDraft, danceIssues, draftFromDance, normaliseAfterRound, paramsFromStatus,
  elapsedText, progressText, rollingModelOrder, stepProgressLines, startedAtText, stepIntervalMatters, targetFit, type DanceDraft, type DanceModelDraft, type PlayForm,
} from './danceLogic';

const model = (over: Partial<DanceModelDraft> & { model: string }): DanceModelDraft => ({ steps: [], stepsBySide: {}, afterRound: '', ...over });
const draft = (models: DanceModelDraft[], name = 'd'): DanceDraft => ({ name, revision: 3, loadedFrom: name, models });
const full = { values: { a: 0, b: 1 } };

describe('dance record from the editor', () => {
  test('a loaded dance saves back as it was, revision included', () => {
    const d: Dance = {
      name: 'x', revision: 7,
      models: {
        C1: { steps: [{ values: { thumb: 1 }, durationMs: 800 }], afterRound: 'hold' },
        F1: { stepsBySide: { left: [{ mode: 'position', values: { a: 0, b: 0 } }], right: [full] } },
      },
    };
    expect(danceFromDraft(draftFromDance(d))).toEqual(d);
  });

  test('empty sequences, empty side lists and an empty rule are left out', () => {
    const out = danceFromDraft(draft([model({ model: 'C1', stepsBySide: { left: [], right: [{ values: {} }] } })]));
    expect(out.models.C1).toEqual({ stepsBySide: { right: [{ values: {} }] } });
  });

  test('a duration of 0 is not written (it means: use the step interval)', () => {
    const out = danceFromDraft(draft([model({ model: 'C1', steps: [{ values: {}, durationMs: 0 }] })]));
    expect(out.models.C1.steps).toEqual([{ values: {} }]);
  });
});

describe('dance issues', () => {
  test.each<[string, DanceDraft, string[]]>([
    ['a dance without any steps', draft([model({ model: 'C1', stepsBySide: { both: [full] } })]),
      ['所有型号的序列都为空（通用、左手、右手至少一个要有步骤）', '左右手标识 "both" 无效']],
    ['duration bounds: 60000 passes, 60001 and fractions fail',
      draft([model({ model: 'C1', steps: [{ values: {}, durationMs: 60000 }, { values: {}, durationMs: 60001 }, { values: {}, durationMs: 1.5 }] })]),
      ['通用第 2 步：时长必须为 0~60000 毫秒的整数', '通用第 3 步：时长必须为 0~60000 毫秒的整数']],
    ['an unknown after-round rule', draft([model({ model: 'C1', steps: [full], afterRound: 'pause' })]), ['轮后策略 "pause" 无效']],
    ['after-round rules in any case and with blanks are valid', draft([model({ model: 'C1', steps: [full], afterRound: ' HOLD ' })]), []],
    ['a full-vector side step missing a joint names its sequence',
      draft([model({ model: 'F1', steps: [full], stepsBySide: { right: [{ values: { a: 1 } }] } })]),
      ['右手第 1 步：full-vector 位置帧缺少关节 "b" (1/2)']],
    ['a model without steps is not position-checked', draft([model({ model: 'C1', steps: [full] }), model({ model: 'F1' })]), []],
    ['a blank name', draft([model({ model: 'C1', steps: [full] })], ' '), ['手势舞名不能为空']],
  ])('%s', (_, d, expected) => {
    expect(danceIssues(d, REGISTRY).map((i) => i.text)).toEqual(expected);
  });

  test.each([['', 'safety'], ['safety', 'safety'], [' Hold ', 'hold'], ['stop', null]])('after-round %j is %j', (v, expected) => {
    expect(normaliseAfterRound(v)).toBe(expected);
  });
});

describe('which hands can take part', () => {
  const dance: Dance = {
    name: 'd',
    models: {
      R2: { steps: [full] },
      T8: { stepsBySide: { right: [full] } },
      T2: {},
    },
  };
  const dev = (model: string, side: string, online = true): Device => ({ iface: 'x', model, side, protocol: 'CAN', online });
  test.each<[string, Device, { ok: boolean; seq?: string; reason?: string }]>([
    ['shared sequence for a left hand', dev('R2', 'left'), { ok: true, seq: 'shared' }],
    ['side list wins for its side', dev('T8', 'right'), { ok: true, seq: 'right' }],
    ['other side without a shared list', dev('T8', 'left'), { ok: false, reason: '没有左手序列，也没有通用序列' }],
    ['unknown side with only side lists', dev('T8', 'unknown'), { ok: false, reason: '设备手别未知且没有通用序列，请先配置左右手' }],
    ['unknown side of an empty model', dev('T2', ''), { ok: false, reason: '序列为空' }],
    ['model not covered', dev('R7', 'left'), { ok: false, reason: '未覆盖型号 R7' }],
    ['offline hand', dev('R2', 'left', false), { ok: false, reason: '设备离线' }],
  ])('%s', (_, d, expected) => {
    expect(targetFit(dance, d)).toEqual(expected);
  });
});

test.each<[string[], string[], string[]]>([
  [[], ['R7', 'T8', 'R2'], ['R2', 'T8', 'R7']],
  [['R7', ' T8 ', 'R7'], ['R2', 'T8', 'R7'], ['R7', 'T8', 'R2']],
  [['T8'], ['X2', 'T8', 'A1', 'T8'], ['T8', 'A1', 'X2']],
])('rolling order %j of %j', (order, present, expected) => {
  expect(rollingModelOrder(order, present)).toEqual(expected);
});

describe('play request', () => {
  const form = (over: Partial<PlayForm>): PlayForm => ({
    targets: [{ iface: 'sim0', on: true, stepInterval: 300 }, { iface: 'sim1', on: false, stepInterval: 100 }],
    mode: 'parallel', gapMs: 500, modelOrder: ['T8', 'R2'], loopCount: 0, loopInterval: 1000, ...over,
  });
  test('parallel sends the chosen targets and drops gap and order', () => {
    expect(buildPlayRequest(form({}))).toEqual({
      request: { targets: [{ iface: 'sim0', stepInterval: 300 }], loopCount: 0, loopInterval: 1000, schedule: { mode: 'parallel', gapMs: 0 } },
      problems: [],
    });
  });
  test('rolling sends gap and model order', () => {
    expect(buildPlayRequest(form({ mode: 'rolling' })).request?.schedule).toEqual({ mode: 'rolling', gapMs: 500, modelOrder: ['T8', 'R2'] });
  });
  test.each<[string, Partial<PlayForm>, string]>([
    ['no target', { targets: [{ iface: 'sim0', on: false, stepInterval: 1 }] }, '请至少选择一个设备'],
    ['gap above the limit', { mode: 'rolling', gapMs: 60001 }, '设备间隔必须在 0~60000ms'],
    ['an emptied number field', { loopCount: Number.NaN }, '循环次数必须为非负整数（0 表示无限循环）'],
    ['negative step interval', { targets: [{ iface: 'sim0', on: true, stepInterval: -1 }] }, 'sim0 的步进间隔必须为非负整数毫秒'],
  ])('%s is refused', (_, over, problem) => {
    const r = buildPlayRequest(form(over));
    expect(r.request).toBeUndefined();
    expect(r.problems).toContain(problem);
  });
});

describe('running dance', () => {
  const playing: DanceStatus = {
    state: 'playing', name: 'd', params: { loopCount: 0, loopInterval: 500 },
    perModelStepInterval: { sim0: 200, sim1: 300 }, targets: ['sim1', 'sim0'],
    startedAt: '2024-05-01T10:00:00.5Z',
    schedule: { mode: 'rolling', gapMs: 100, modelOrder: ['T8', 'R2'] },
    groups: [{ model: 'T8', targets: ['sim1'] }, { model: 'R2', targets: ['sim0'] }],
    currentModel: 'T8', currentTargets: ['sim1'], currentRound: 2,
  };
  test('parameters keep the running targets, mode and order', () => {
    const f = paramsFromStatus(playing);
    expect(f).toEqual({ stepIntervals: { sim1: 300, sim0: 200 }, loopCount: 0, loopInterval: 500, gapMs: 100 });
    expect(buildParamsRequest(playing, { ...f, loopCount: 3, gapMs: 0 }).request).toEqual({
      targets: [{ iface: 'sim1', stepInterval: 300 }, { iface: 'sim0', stepInterval: 200 }],
      loopCount: 3, loopInterval: 500,
      schedule: { mode: 'rolling', gapMs: 0, modelOrder: ['T8', 'R2'] },
    });
  });
  test('a parallel run sends no schedule', () => {
    const s: DanceStatus = { ...playing, schedule: { mode: 'parallel', gapMs: 0 } };
    expect(buildParamsRequest(s, paramsFromStatus(s)).request?.schedule).toBeUndefined();
  });
  test('nothing is sent for a stopped engine', () => {
    const s: DanceStatus = { state: 'stopped', params: { loopCount: 0, loopInterval: 0 }, schedule: { mode: '', gapMs: 0 } };
    expect(buildParamsRequest(s, paramsFromStatus(s)).problems).toEqual(['当前没有手势舞在播放']);
  });
  test.each<[Partial<DanceStatus>, string]>([
    [{}, '第 2 轮：T8（sim1）'],
    [{ currentModel: undefined, currentTargets: undefined }, '已完成 2 轮，等待下一轮'],
    [{ currentModel: undefined, currentRound: undefined }, '准备开始'],
    [{ schedule: { mode: 'parallel', gapMs: 0 } }, ''],
    [{ state: 'stopped' }, ''],
  ])('progress of %j', (over, expected) => {
    expect(progressText({ ...playing, ...over })).toBe(expected);
  });
  test.each<[Partial<DanceStatus>, string[]]>([
    [{ targets: ['sim1', 'sim0'], params: { loopCount: 3, loopInterval: 0 }, progress: { sim0: { round: 2, step: 3, steps: 5 }, sim1: { round: 1, step: 1, steps: 2 } } },
      ['sim1：第 1 / 3 轮 · 第 1/2 步', 'sim0：第 2 / 3 轮 · 第 3/5 步']],
    [{ targets: ['sim0'], params: { loopCount: 0, loopInterval: 0 }, progress: { sim0: { round: 7, step: 1, steps: 1 } } }, ['sim0：第 7 轮 · 第 1/1 步']],
    [{ targets: ['sim0', 'sim1'], params: { loopCount: 3, loopInterval: 0 }, progress: { sim1: { round: 1, step: 2, steps: 2 } } }, ['sim1：第 1 / 3 轮 · 第 2/2 步']],
    [{ progress: undefined }, []],
    [{ state: 'stopped', progress: { sim0: { round: 1, step: 1, steps: 1 } } }, []],
  ])('step progress of %j', (over, expected) => {
    expect(stepProgressLines({ ...playing, ...over })).toEqual(expected);
  });
  test('a stopped engine, without a start time or with the zero one, shows a dash', () => {
    expect(startedAtText(undefined)).toBe('—');
    expect(startedAtText('0001-01-01T00:00:00Z')).toBe('—');
    expect(startedAtText(playing.startedAt)).toMatch(/2024/);
  });
});

test('a step interval matters unless every step times itself and the hand holds after the round', () => {
  const dev: Device = { iface: 'can0', model: 'R2', side: 'left', protocol: 'CAN', online: true };
  const step = (durationMs?: number) => ({ values: { a: 0 }, ...(durationMs === undefined ? {} : { durationMs }) });
  const dance = (steps: ReturnType<typeof step>[], afterRound?: string): Dance => ({ name: 'd', models: { R2: { steps, ...(afterRound ? { afterRound } : {}) } } });
  const cases: [string, Dance, boolean][] = [
    ['untimed', dance([step(), step()], 'hold'), true],
    ['all timed, hold', dance([step(500), step(300)], 'hold'), false],
    ['one step without its own duration', dance([step(500), step(0)], 'hold'), true],
    ['all timed, safety pose after the round', dance([step(500), step(300)]), true],
  ];
  for (const [label, d, want] of cases) expect(stepIntervalMatters(d, dev), label).toBe(want);
  // The side's own list decides for a sided hand.
  const sided: Dance = { name: 'd', models: { R2: { steps: [step()], stepsBySide: { left: [step(400)] }, afterRound: 'hold' } } };
  expect(stepIntervalMatters(sided, dev)).toBe(false);
  expect(stepIntervalMatters(sided, { ...dev, side: 'right' })).toBe(true);
});

test('elapsed time of a run', () => {
  const st = { state: 'playing', startedAt: '2026-01-01T10:00:00Z', params: { loopCount: 0, loopInterval: 0 }, schedule: { mode: 'parallel', gapMs: 0 } } as DanceStatus;
  const at = (iso: string) => Date.parse(iso);
  expect(elapsedText(st, at('2026-01-01T10:01:05Z'))).toBe('1:05');
  expect(elapsedText(st, at('2026-01-01T11:02:03Z'))).toBe('1:02:03');
  expect(elapsedText({ ...st, state: 'stopped' }, at('2026-01-01T10:01:05Z'))).toBe('');
  expect(elapsedText({ ...st, startedAt: '0001-01-01T00:00:00Z' }, at('2026-01-01T10:01:05Z'))).toBe('');
  expect(elapsedText({ ...st, startedAt: undefined }, at('2026-01-01T10:01:05Z'))).toBe('');
});
