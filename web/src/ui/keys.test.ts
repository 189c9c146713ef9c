import { expect, test } from 'vitest';
import { shellKeyAction, type FocusLike } from './keys';

test('Escape stops the hands, closes an open dialog instead, and Space is left to the focused control', () => {
  const cases: [string, FocusLike | null, boolean, ReturnType<typeof shellKeyAction>][] = [
    ['Escape', null, false, 'stop'],
    ['Escape', { tagName: 'BODY' }, false, 'stop'],
    ['Escape', { tagName: 'BUTTON' }, false, 'stop'],
    ['Escape', { tagName: 'INPUT', type: 'range' }, false, 'stop'],
    ['Escape', { tagName: 'INPUT', type: 'checkbox' }, false, 'stop'],
    // A dialog takes Escape, wherever the focus is.
    ['Escape', { tagName: 'BUTTON' }, true, 'close-dialog'],
    ['Escape', null, true, 'close-dialog'],
    ['Escape', { tagName: 'INPUT', type: 'text' }, true, 'close-dialog'],
    // Text entry keeps it.
    ['Escape', { tagName: 'INPUT', type: 'number' }, false, null],
    ['Escape', { tagName: 'INPUT' }, false, null],
    ['Escape', { tagName: 'TEXTAREA' }, false, null],
    ['Escape', { tagName: 'SELECT' }, false, null],
    ['Escape', { tagName: 'DIV', isContentEditable: true }, false, null],
    // Space acts on what has the focus, or scrolls.
    [' ', null, false, null],
    [' ', { tagName: 'BUTTON' }, false, null],
    [' ', { tagName: 'INPUT', type: 'checkbox' }, false, null],
    [' ', { tagName: 'INPUT', type: 'range' }, false, null],
    [' ', { tagName: 'SELECT' }, true, null],
    ['Enter', null, false, null],
    ['s', null, false, null],
  ];
  for (const [key, focus, dialog, want] of cases) {
    expect(shellKeyAction({ key }, focus, dialog), `${JSON.stringify(key)} on ${JSON.stringify(focus)}, dialog ${dialog}`).toBe(want);
  }
  for (const mod of ['ctrlKey', 'altKey', 'metaKey', 'shiftKey']) {
    expect(shellKeyAction({ key: 'Escape', [mod]: true }, null, false), mod).toBe(null);
  }
});
