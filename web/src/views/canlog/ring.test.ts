import { describe, expect, test } from 'vitest';
import { Ring, SeqList } from './ring';

function contents<T>(r: Ring<T>): T[] {
  const out: T[] = [];
  for (let s = r.start; s < r.end; s++) out.push(r.at(s) as T);
  return out;
}

describe('Ring', () => {
  test.each([
    { capacity: 3, pushed: 2, kept: [0, 1], start: 0 },
    { capacity: 3, pushed: 3, kept: [0, 1, 2], start: 0 },
    { capacity: 3, pushed: 7, kept: [4, 5, 6], start: 4 },
    { capacity: 1, pushed: 5, kept: [4], start: 4 },
  ])('capacity $capacity after $pushed pushes keeps the newest', ({ capacity, pushed, kept, start }) => {
    const r = new Ring<number>(capacity);
    for (let i = 0; i < pushed; i++) r.push(i);
    expect(contents(r)).toEqual(kept);
    expect(r.start).toBe(start);
    expect(r.end).toBe(pushed);
    expect(r.at(start - 1)).toBeUndefined();
    expect(r.at(pushed)).toBeUndefined();
  });

  test('clear forgets items but sequence numbers keep counting', () => {
    const r = new Ring<string>(4);
    ['a', 'b', 'c'].forEach((x) => r.push(x));
    r.clear();
    expect(r.size).toBe(0);
    expect(r.at(2)).toBeUndefined();
    r.push('d');
    expect(r.start).toBe(3);
    expect(r.at(3)).toBe('d');
  });

  test('a snapshot keeps its items and numbers while the original moves on', () => {
    const r = new Ring<number>(3);
    for (let i = 0; i < 5; i++) r.push(i);
    const snap = r.snapshot();
    for (let i = 5; i < 9; i++) r.push(i);
    expect(contents(snap)).toEqual([2, 3, 4]);
    expect([snap.start, snap.end]).toEqual([2, 5]);
    expect(contents(r)).toEqual([6, 7, 8]);
  });
});

describe('SeqList', () => {
  test('drops from the front across the wrap-around and reports how many went', () => {
    const l = new SeqList(4);
    [1, 3, 5, 7].forEach((s) => l.push(s));
    expect(l.dropBelow(4)).toBe(2);
    [9, 11].forEach((s) => l.push(s)); // wraps inside the buffer
    expect(Array.from({ length: l.length }, (_, i) => l.get(i))).toEqual([5, 7, 9, 11]);
    expect(l.dropBelow(100)).toBe(4);
    expect(l.length).toBe(0);
  });

  test('never grows past its capacity', () => {
    const l = new SeqList(2);
    [1, 2, 3].forEach((s) => l.push(s));
    expect([l.length, l.get(0), l.get(1)]).toEqual([2, 2, 3]);
  });
});
