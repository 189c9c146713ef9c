import { describe, expect, test } from 'vitest';
import type { Tactile } from '../../api/types';
import { descriptor } from './catalogue.testutil';
import { heatColor, nonZeroCells, tactileGrid, tactilePads } from './heat';

describe('tactile pads', () => {
  test.each([
    ['R2', 5, 12, 6],
    ['T2', 5, 10, 4],
    ['R7', 5, 12, 6],
  ])('%s declares %i pads of %ix%i', (model, count, rows, cols) => {
    const pads = tactilePads(descriptor(model));
    expect(pads).toHaveLength(count);
    expect(pads.map((p) => p.finger)).toEqual([0, 1, 2, 3, 4]);
    for (const p of pads) expect([p.rows, p.cols]).toEqual([rows, cols]);
  });

  test('T8 pads follow its sensor list and take their size from the readings', () => {
    const pads = tactilePads(descriptor('T8'));
    expect(pads.map((p) => [p.finger, p.name, p.rows, p.cols])).toEqual([
      [0, '拇指', null, null], [1, '食指', null, null], [2, '中指', null, null], [3, '无名指', null, null], [4, '小指', null, null],
    ]);
  });

  const reading = (rows: number, cols: number, data: number[] | null): Tactile => ({ finger: 0, rows, cols, online: true, data });

  test('a dynamic pad uses the reading size; a declared one pads or cuts the data', () => {
    const dyn = { finger: 0, name: 'x', rows: null, cols: null };
    expect(tactileGrid(dyn, reading(2, 3, [1, 2, 3, 4, 5, 6]))).toEqual({ rows: 2, cols: 3, cells: [1, 2, 3, 4, 5, 6] });
    const fixed = { finger: 0, name: 'x', rows: 2, cols: 2 };
    expect(tactileGrid(fixed, reading(9, 9, [7]))?.cells).toEqual([7, 0, 0, 0]);
    expect(tactileGrid(fixed, reading(2, 2, [1, 2, 3, 4, 5]))?.cells).toEqual([1, 2, 3, 4]);
    expect(tactileGrid(dyn, reading(0, 0, null))).toBeNull();
  });

  test('non-zero cells are counted', () => {
    expect(nonZeroCells([0, 3, 0, 255, 1])).toBe(3);
    expect(nonZeroCells([])).toBe(0);
  });
});

describe('colour scale', () => {
  const lum = ([r, g, b]: number[]) => 0.2126 * r + 0.7152 * g + 0.0722 * b;

  test('ends of the range and values beyond them', () => {
    expect(heatColor(0, 0, 255)).toEqual(heatColor(-50, 0, 255));
    expect(heatColor(255, 0, 255)).toEqual(heatColor(999, 0, 255));
    expect(heatColor(0, 0, 255)).not.toEqual(heatColor(255, 0, 255));
    expect(heatColor(NaN, 0, 255)).toEqual(heatColor(0, 0, 255));
  });

  test('the scale is fixed: the same value gets the same colour whatever else is shown', () => {
    expect(heatColor(100, 0, 255)).toEqual(heatColor(100, 0, 255));
    expect(heatColor(100, 0, 255)).not.toEqual(heatColor(200, 0, 255));
  });

  test('lightness grows with pressure up to the yellow band', () => {
    let prev = -1;
    for (let v = 0; v <= 190; v += 10) {
      const l = lum(heatColor(v, 0, 255));
      expect(l).toBeGreaterThanOrEqual(prev);
      prev = l;
    }
  });
});
