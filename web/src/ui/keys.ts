// Keyboard shortcuts of the shell. Escape is the keyboard stop of every
// hand, pressed wherever its ordinary meaning does not apply: an open
// dialog takes it to close (cancel), and text entry keeps it. Space is
// never a stop: it belongs to the focused button, checkbox, slider or list
// (and scrolls the page when nothing is focused).

/** The few things a key press could be: text entry, or anything else. */
export interface FocusLike {
  tagName: string;
  type?: string;
  isContentEditable?: boolean;
}

/** The keyboard stop, as the page shows it. */
export const STOP_KEY_TEXT = 'Esc';

const NON_TEXT_INPUTS = new Set(['range', 'checkbox', 'radio', 'button', 'submit', 'reset', 'color', 'file', 'image']);

/** True when keys pressed now go into text (an input, a text area, a list). */
export function isTyping(el: FocusLike | null | undefined): boolean {
  if (!el) return false;
  if (el.isContentEditable) return true;
  const tag = el.tagName.toUpperCase();
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag === 'INPUT') return !NON_TEXT_INPUTS.has((el.type ?? 'text').toLowerCase());
  return false;
}

export type KeyAction = 'stop' | 'close-dialog' | null;

/** What a key press does in the shell; null leaves it to the page. */
export function shellKeyAction(
  e: { key: string; altKey?: boolean; ctrlKey?: boolean; metaKey?: boolean; shiftKey?: boolean },
  focus: FocusLike | null | undefined,
  dialogOpen: boolean,
): KeyAction {
  if (e.key !== 'Escape' || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return null;
  if (dialogOpen) return 'close-dialog';
  return isTyping(focus) ? null : 'stop';
}
