import { expect, test } from 'vitest';
import { isStopKey } from './keys';

test('Escape and Space stop the hands unless the person is typing', () => {
  const cases: [string, { tagName: string; type?: string; isContentEditable?: boolean } | null, boolean][] = [
    ['Escape', null, true],
    [' ', { tagName: 'BODY' }, true],
    [' ', { tagName: 'BUTTON' }, true],
    [' ', { tagName: 'INPUT', type: 'range' }, true],
    [' ', { tagName: 'INPUT', type: 'checkbox' }, true],
    [' ', { tagName: 'INPUT', type: 'text' }, false],
    [' ', { tagName: 'INPUT' }, false],
    ['Escape', { tagName: 'INPUT', type: 'number' }, false],
    [' ', { tagName: 'TEXTAREA' }, false],
    [' ', { tagName: 'SELECT' }, false],
    [' ', { tagName: 'DIV', isContentEditable: true }, false],
    ['Enter', null, false],
    ['s', null, false],
  ];
  for (const [key, focus, want] of cases) expect(isStopKey({ key }, focus), `${JSON.stringify(key)} on ${JSON.stringify(focus)}`).toBe(want);
  expect(isStopKey({ key: 'Escape', ctrlKey: true }, null)).toBe(false);
});
