import { describe, expect, test } from 'vitest';
import type { CloudDevice } from '../../api/types';
import { pageOf, searchControllers } from './search';

const dev = (id: string, name: string): CloudDevice => ({ id, name, createdAt: '', online: false });
const list = [dev('ctl-lab-01', 'Lab Left'), dev('ctl-lab-02', 'Lab Right'), dev('ctl-home-01', '客厅 Hand')];

describe('searchControllers', () => {
  test.each([
    ['', ['ctl-lab-01', 'ctl-lab-02', 'ctl-home-01']],
    ['LAB', ['ctl-lab-01', 'ctl-lab-02']],
    ['lab right', ['ctl-lab-02']],        // every word, anywhere in name or id
    ['  01  ', ['ctl-lab-01', 'ctl-home-01']],
    ['客厅', ['ctl-home-01']],
    ['lab home', []],
  ])('%j', (query, want) => {
    expect(searchControllers(list, query).map((d) => d.id)).toEqual(want);
  });
});

describe('pageOf', () => {
  const items = Array.from({ length: 45 }, (_, i) => i);
  test.each([
    [0, 0, 20, 3, 0],
    [2, 2, 5, 3, 40],
    [9, 2, 5, 3, 40],   // past the end: the last page
    [-1, 0, 20, 3, 0],
  ])('page %i', (asked, page, count, pages, first) => {
    const p = pageOf(items, asked);
    expect([p.page, p.items.length, p.pages, p.items[0]]).toEqual([page, count, pages, first]);
  });
  test('an empty list is one empty page', () => {
    expect(pageOf([], 3)).toEqual({ items: [], page: 0, pages: 1 });
  });
});
