import { describe, expect, test } from 'vitest';
import type { Device, Gesture } from '../../api/types';
import { draftFromGesture, droppedModels, gestureFromDraft, gestureIssues, parseMs, playableDevices, type GestureDraft } from './gestureLogic';
import { REGISTRY } from './testModels';

const dev = (iface: string, model: string, online = true): Device => ({ iface, model, side: 'left', protocol: 'CAN', online });

describe('gesture record from the editor', () => {
  test('a loaded gesture saves back unchanged, with the name trimmed and steps copied', () => {
    const g: Gesture = {
      name: ' 挥手 ',
      models: { C1: { steps: [{ values: { thumb: 0.5 }, holdMs: 300 }, { mode: 'pinch', values: { index: 1, thumb: 0 }, holdMs: 0 }] }, F1: { steps: [] } },
    };
    const d = draftFromGesture(g);
    const out = gestureFromDraft(d);
    expect(out).toEqual({ ...g, name: '挥手' });
    d.models[0].steps[0].values.thumb = 0.9;
    expect(g.models.C1.steps[0].values.thumb).toBe(0.5);
  });

  test('steps without holdMs are written with 0 (the controller always stores it)', () => {
    const out = gestureFromDraft({ name: 'x', loadedFrom: null, models: [{ model: 'C1', steps: [{ values: {} }] }] });
    expect(out.models.C1.steps[0]).toEqual({ values: {}, holdMs: 0 });
  });
});

describe('gesture issues', () => {
  const base = (over: Partial<GestureDraft>): GestureDraft => ({ name: 'g', loadedFrom: null, models: [], ...over });
  test.each<[string, GestureDraft, string[]]>([
    ['a blank name', base({ name: '  ' }), ['手势名不能为空']],
    ['a full-vector step missing a joint', base({ models: [{ model: 'F1', steps: [{ values: { a: 1, b: 0 }, holdMs: 0 }, { values: { b: 0 }, holdMs: 0 }] }] }),
      ['第 2 步：full-vector 位置帧缺少关节 "a" (1/2)']],
    ['a partial classic CAN step is fine', base({ models: [{ model: 'C1', steps: [{ values: { thumb: 1 }, holdMs: 100 }] }] }), []],
    ['a negative hold', base({ models: [{ model: 'C1', steps: [{ values: {}, holdMs: -5 }] }] }), ['第 1 步：保持时间必须为非负整数毫秒']],
    ['a model the controller does not know', base({ models: [{ model: 'ZZ', steps: [] }] }), ['控制器不认识型号 ZZ']],
  ])('%s', (_, draft, expected) => {
    expect(gestureIssues(draft, REGISTRY).map((i) => i.text)).toEqual(expected);
  });
});

test('a gesture plays only on online devices whose model it covers', () => {
  const g: Gesture = { name: 'g', models: { R2: { steps: [] }, T8: { steps: [] } } };
  const list = [dev('sim0', 'R2'), dev('sim1', 'T8', false), dev('sim2', 'R7'), dev('sim3', 'T8')];
  expect(playableDevices(g, list).map((d) => d.iface)).toEqual(['sim0', 'sim3']);
  expect(playableDevices({ name: 'h', models: { toString: { steps: [] } } }, [dev('x', 'constructor')])).toEqual([]);
});

test.each([
  [undefined, ['R2'], []],
  [{ models: { R2: {}, T8: {} } }, ['R2'], ['T8']],
  [{ models: { R2: {} } }, ['R2', 'T8'], []],
])('dropped models of %j with draft %j', (stored, draft, expected) => {
  expect(droppedModels(stored, draft)).toEqual(expected);
});

test.each([
  ['500', 500], [' 0 ', 0], ['', null], ['-1', null], ['1.5', null], ['abc', null], ['99999999999999999999', null],
])('parseMs(%j)', (text, expected) => {
  expect(parseMs(text)).toBe(expected);
});
