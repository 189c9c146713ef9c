// Keyboard shortcuts of the shell. The stop keys must never fire while the
// person types: a space in a gesture name is not a stop.

/** The few things a key press could be: text entry, or anything else. */
export interface FocusLike {
  tagName: string;
  type?: string;
  isContentEditable?: boolean;
}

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

/** Whether a key press asks for the stop of every hand (Escape or Space). */
export function isStopKey(e: { key: string; altKey?: boolean; ctrlKey?: boolean; metaKey?: boolean }, focus: FocusLike | null | undefined): boolean {
  if (e.altKey || e.ctrlKey || e.metaKey) return false;
  if (e.key !== 'Escape' && e.key !== ' ') return false;
  return !isTyping(focus);
}
