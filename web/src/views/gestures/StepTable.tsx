// The step list of one pose sequence: load a step into the pose editor,
// edit its time, move it up or down, delete it. Gestures time steps with a
// hold, dances with a duration; the table only knows which member it edits.
import type { Descriptor } from '../../api/types';
import { Button, Empty } from '../../ui/components';
import { byJointId, HandSchematic } from '../../ui/HandSchematic';
import { parseMs } from './gestureLogic';
import { fullVectorIssue, moveItem, poseSummary, removeItem, type PoseValues } from './pose';

type TimedStep = { mode?: string; values: PoseValues; holdMs?: number; durationMs?: number };

export function StepTable<S extends TimedStep>({ desc, steps, selected, timeKey, timeLabel, timeIssue, onSelect, onChange }: {
  desc: Descriptor | undefined;
  steps: S[];
  selected: number | null;
  timeKey: 'holdMs' | 'durationMs';
  timeLabel: string;
  /** A problem with a step's time, shown under the step. */
  timeIssue?: (ms: number) => string | null;
  onSelect(i: number): void;
  onChange(steps: S[], selected: number | null): void;
}) {
  if (!steps.length) return <Empty>还没有步骤：调整姿态后点“添加为步骤”</Empty>;
  const move = (i: number, delta: number) =>
    onChange(moveItem(steps, i, delta), selected === i ? i + delta : selected === i + delta ? i : selected);
  const drop = (i: number) =>
    onChange(removeItem(steps, i), selected === i ? null : selected !== null && selected > i ? selected - 1 : selected);
  return (
    <table class="table step-table" data-testid="step-table">
      <thead><tr><th>#</th><th>姿态</th><th>{timeLabel}</th><th /></tr></thead>
      <tbody>
        {steps.map((s, i) => {
          const ms = s[timeKey] ?? 0;
          const issue = fullVectorIssue(desc, s.mode ?? '', s.values) ?? timeIssue?.(ms) ?? null;
          return (
            <tr key={i} class={i === selected ? 'selected' : ''}>
              <td>{i + 1}</td>
              <td class="step-summary">
                {desc && <HandSchematic desc={desc} target={byJointId(s.values)} size={44} title={`第 ${i + 1} 步姿态`} testid="step-hand" />}
                {s.mode && <span class="badge">{s.mode}</span>} {poseSummary(desc, s.values, 4)}
                {issue && <div class="step-issue">{issue}</div>}
              </td>
              <td>
                <input class="ms-input" inputMode="numeric" value={String(ms)} aria-label={`第 ${i + 1} 步${timeLabel}`}
                  onChange={(e) => {
                    const v = parseMs(e.currentTarget.value);
                    if (v === null) e.currentTarget.value = String(ms);
                    else onChange(steps.map((x, k) => (k === i ? { ...x, [timeKey]: v } : x)), selected);
                  }} />
              </td>
              <td class="row-actions">
                <Button variant="ghost" onClick={() => onSelect(i)} title="把这一步的姿态载入编辑器">载入</Button>
                <Button variant="ghost" disabled={i === 0} onClick={() => move(i, -1)} aria-label="上移" title="上移">↑</Button>
                <Button variant="ghost" disabled={i === steps.length - 1} onClick={() => move(i, 1)} aria-label="下移" title="下移">↓</Button>
                <Button variant="ghost" onClick={() => drop(i)}>删除</Button>
              </td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}
