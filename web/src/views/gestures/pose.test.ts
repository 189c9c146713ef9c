import { describe, expect, test } from 'vitest';
import { completePose, previewSender, fullVectorIssue, groupJoints, moveItem, poseFromReadback, poseJoints, requestValues } from './pose';
import { CAN_HAND, FULL_HAND } from './testModels';

describe('pose joints and values', () => {
  test('a control mode selects and orders its joints; no mode means all joints', () => {
    expect(poseJoints(CAN_HAND, 'pinch').map((j) => j.id)).toEqual(['index', 'thumb']);
    expect(poseJoints(CAN_HAND, '').map((j) => j.id)).toEqual(['thumb', 'index', 'middle']);
    expect(poseJoints(CAN_HAND, 'unknown').map((j) => j.id)).toEqual(['thumb', 'index', 'middle']);
  });

  test('joints are grouped by display group in first-seen order, ungrouped under one heading', () => {
    expect(groupJoints(poseJoints(CAN_HAND, '')).map((g) => [g.name, g.joints.map((j) => j.id)])).toEqual([
      ['拇指', ['thumb', 'middle']],
      ['关节', ['index']],
    ]);
  });

  test.each([
    ['missing joints take their normalised defaults', '', {}, [1, 0.25, 0]],
    ['stored values are kept and clamped', '', { thumb: 0.3, index: 1.5, middle: -2 }, [0.3, 1, 0]],
    ['a mode sends only its joints, in its order', 'pinch', { thumb: 0.9, middle: 0.4 }, [0.25, 0.9]],
    ['a value that is not a number counts as unset', '', { thumb: Number.NaN }, [1, 0.25, 0]],
  ])('request values: %s', (_, mode, values, expected) => {
    expect(requestValues(CAN_HAND, mode, values)).toEqual(expected);
  });

  test('read-back is indexed by descriptor order and only the mode joints are taken', () => {
    expect(poseFromReadback(CAN_HAND, 'pinch', [0.1, 0.2, 0.3])).toEqual({ index: 0.2, thumb: 0.1 });
    expect(poseFromReadback(CAN_HAND, '', [0.1, 1.2, -0.1])).toEqual({ thumb: 0.1, index: 1, middle: 0 });
    expect(() => poseFromReadback(CAN_HAND, '', [0.1])).toThrow(/少于/);
  });

  test('completing a pose gives every joint of the mode a value', () => {
    expect(completePose(FULL_HAND, 'position', { b: 0.5 })).toEqual({ a: 128 / 255, b: 0.5 });
  });
});

describe('full-vector check', () => {
  test.each([
    ['complete pose', FULL_HAND, '', { a: 0, b: 1 }, null],
    ['one joint missing, counts as the controller gives them', FULL_HAND, 'position', { a: 0.5 }, 'full-vector 位置帧缺少关节 "b" (1/2)'],
    ['value above 1', FULL_HAND, '', { a: 1.2, b: 0 }, 'full-vector 关节 "a" 的归一化值必须为 0~1 有限数值'],
    ['extra ids do not count as present joints', FULL_HAND, '', { a: 0, x: 1 }, 'full-vector 位置帧缺少关节 "b" (2/2)'],
    ['a classic CAN hand may omit joints', CAN_HAND, '', {}, null],
    ['an unknown model is not checked', undefined, '', {}, null],
  ])('%s', (_, d, mode, values, expected) => {
    expect(fullVectorIssue(d, mode, values)).toBe(expected);
  });
});

test.each([
  [0, 1, ['b', 'a', 'c']],
  [2, -2, ['c', 'a', 'b']],
  [0, -1, ['a', 'b', 'c']],
  [2, 1, ['a', 'b', 'c']],
])('moveItem(%d, %d)', (from, delta, expected) => {
  expect(moveItem(['a', 'b', 'c'], from, delta)).toEqual(expected);
});

describe('previewSender', () => {
  function harness(minInterval = 100) {
    let now = 0;
    const timers: { at: number; fn: () => void }[] = [];
    const sent: number[] = [];
    const resolvers: (() => void)[] = [];
    const errors: unknown[] = [];
    let fail = false;
    const sender = previewSender<number>(
      (p) => {
        sent.push(p);
        return new Promise<void>((res, rej) => resolvers.push(() => (fail ? rej(new Error('x')) : res())));
      },
      (e) => errors.push(e),
      minInterval,
      { now: () => now, setTimeout: (fn, ms) => timers.push({ at: now + ms, fn }), clearTimeout: () => {} },
    );
    const flush = () => new Promise((r) => setTimeout(r, 0));
    return {
      sender, sent, errors, timers,
      setFail: (v: boolean) => (fail = v),
      async finish() {
        resolvers.shift()!();
        await flush();
      },
      async advance(ms: number) {
        now += ms;
        const due = timers.filter((t) => t.at <= now);
        timers.splice(0, timers.length, ...timers.filter((t) => t.at > now));
        for (const t of due) t.fn();
        await flush();
      },
    };
  }

  test('one request in flight; poses offered meanwhile collapse to the newest', async () => {
    const h = harness();
    h.sender.push(1);
    h.sender.push(2);
    h.sender.push(3);
    expect(h.sent).toEqual([1]);
    await h.finish();
    expect(h.sent).toEqual([1]); // too early: waits for the interval
    await h.advance(100);
    expect(h.sent).toEqual([1, 3]);
    await h.finish();
    expect(h.sender.busy).toBe(false);
  });

  test('requests start at least the interval apart even when each finishes at once', async () => {
    const h = harness(100);
    h.sender.push(1);
    await h.finish();
    await h.advance(40);
    h.sender.push(2);
    expect(h.sent).toEqual([1]);
    await h.advance(59);
    expect(h.sent).toEqual([1]);
    await h.advance(1);
    expect(h.sent).toEqual([1, 2]);
  });

  test('a failure is reported once and drops the waiting pose', async () => {
    const h = harness();
    h.setFail(true);
    h.sender.push(1);
    h.sender.push(2);
    await h.finish();
    await h.advance(200);
    expect(h.sent).toEqual([1]);
    expect(h.errors).toHaveLength(1);
  });

  test('cancel drops a waiting pose', async () => {
    const h = harness();
    h.sender.push(1);
    h.sender.push(2);
    h.sender.cancel();
    await h.finish();
    await h.advance(200);
    expect(h.sent).toEqual([1]);
  });
});
