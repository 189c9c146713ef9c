// Pieces shared by the gesture and dance editors: adding a model entry,
// the list of problems found before saving, and the bar that records the
// current pose as a new step or in place of the selected one, and the guard
// that keeps unsaved edits from being dropped by accident.
import { useState } from 'preact/hooks';
import type { Descriptor } from '../../api/types';
import { Button, confirmDialog } from '../../ui/components';
import type { Issue } from './gestureLogic';

export function AddModelPicker({ available, registry, onAdd, testId }: {
  available: string[];
  registry: Map<string, Descriptor>;
  onAdd(model: string): void;
  testId: string;
}) {
  const [choice, setChoice] = useState('');
  const value = available.includes(choice) ? choice : available[0] ?? '';
  return (
    <span class="row add-model">
      <select value={value} onChange={(e) => setChoice(e.currentTarget.value)} aria-label="添加型号" disabled={!available.length}>
        {available.map((m) => <option key={m} value={m}>{m} · {registry.get(m)?.displayName ?? ''}</option>)}
      </select>
      <Button onClick={() => { if (!value) return; onAdd(value); setChoice(''); }} disabled={!available.length} data-testid={testId}>添加型号</Button>
    </span>
  );
}

export function IssueList({ issues, testId }: { issues: Issue[]; testId: string }) {
  if (!issues.length) return null;
  return (
    <ul class="issues" data-testid={testId}>
      {issues.map((i, k) => <li key={k}>{i.model ? `${i.model}：` : ''}{i.text}</li>)}
    </ul>
  );
}

/** The time field and the add/replace buttons; `ms` is null while the field is not acceptable. */
export function StepAddBar({ label, text, onText, ms, stepCount, selected, onAdd, onReplace, inputTestId, addTestId }: {
  label: string;
  text: string;
  onText(text: string): void;
  ms: number | null;
  stepCount: number;
  selected: number | null;
  onAdd(ms: number): void;
  onReplace(index: number, ms: number): void;
  inputTestId: string;
  addTestId: string;
}) {
  const canReplace = ms !== null && selected !== null && selected < stepCount;
  return (
    <div class="step-add">
      <label>
        {label}
        <input inputMode="numeric" value={text} onInput={(e) => onText(e.currentTarget.value)} class={ms === null ? 'invalid' : ''} data-testid={inputTestId} />
      </label>
      <Button variant="primary" disabled={ms === null} onClick={() => onAdd(ms!)} data-testid={addTestId}>添加为步骤</Button>
      <Button disabled={!canReplace} onClick={() => onReplace(selected!, ms!)}>
        替换第 {selected !== null && selected < stepCount ? selected + 1 : '—'} 步
      </Button>
    </div>
  );
}

/**
 * What an editor needs to protect its draft: whether it differs from what
 * was opened or last saved, whether its problems should be listed yet (not
 * on a fresh, untouched draft), and a close that asks before dropping edits.
 */
export function useDraftGuard<T extends { loadedFrom?: string | null }>(draft: T, onClose: () => void) {
  const [baseline, setBaseline] = useState<string>(() => JSON.stringify(draft));
  const [attempted, setAttempted] = useState(false);
  const dirty = JSON.stringify(draft) !== baseline;
  return {
    dirty,
    showIssues: dirty || attempted || !!draft.loadedFrom,
    // After a save attempt problems are listed even if nothing was typed.
    noteSaveAttempt: () => setAttempted(true),
    noteSaved: (saved: T) => setBaseline(JSON.stringify(saved)),
    close: async () => {
      if (JSON.stringify(draft) !== baseline &&
          !(await confirmDialog('放弃未保存的修改？', '编辑器中有尚未保存的修改，关闭后会丢失。', { confirmText: '放弃修改', danger: true }))) return;
      onClose();
    },
  };
}
