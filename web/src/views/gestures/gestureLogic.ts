// Gesture editor state and the record it saves. Saving merges on the
// controller (models left out of a save keep their stored steps), which is
// why removing a model needs the whole gesture to be replaced.
import type { Descriptor, Device, Gesture, GestureStep } from '../../api/types';
import { fullVectorIssue } from './pose';

export interface GestureModelDraft { model: string; steps: GestureStep[] }
export interface GestureDraft {
  name: string;
  /** The stored name this draft was loaded from; null for a new gesture. */
  loadedFrom: string | null;
  models: GestureModelDraft[];
}

export function emptyGestureDraft(): GestureDraft {
  return { name: '', loadedFrom: null, models: [] };
}

const copyStep = (s: GestureStep): GestureStep => ({
  ...(s.mode ? { mode: s.mode } : {}),
  values: { ...(s.values ?? {}) },
  holdMs: s.holdMs ?? 0,
});

export function draftFromGesture(g: Gesture): GestureDraft {
  return {
    name: g.name,
    loadedFrom: g.name,
    models: Object.entries(g.models ?? {}).map(([model, m]) => ({ model, steps: (m?.steps ?? []).map(copyStep) })),
  };
}

export function gestureFromDraft(d: GestureDraft): Gesture {
  const models: Gesture['models'] = {};
  for (const m of d.models) models[m.model] = { steps: m.steps.map(copyStep) };
  return { name: d.name.trim(), models };
}

export interface Issue { model?: string; index?: number; text: string }

/**
 * What the controller is known to refuse, for warnings next to the steps.
 * The controller stays the judge: saving shows its own message.
 */
export function gestureIssues(d: GestureDraft, models: Map<string, Descriptor>): Issue[] {
  const out: Issue[] = [];
  if (!d.name.trim()) out.push({ text: '手势名不能为空' });
  for (const m of d.models) {
    const desc = models.get(m.model);
    if (!desc) {
      out.push({ model: m.model, text: `控制器不认识型号 ${m.model}` });
      continue;
    }
    m.steps.forEach((s, i) => {
      if (!Number.isInteger(s.holdMs ?? 0) || (s.holdMs ?? 0) < 0) out.push({ model: m.model, index: i, text: `第 ${i + 1} 步：保持时间必须为非负整数毫秒` });
      const issue = fullVectorIssue(desc, s.mode ?? '', s.values);
      if (issue) out.push({ model: m.model, index: i, text: `第 ${i + 1} 步：${issue}` });
    });
  }
  return out;
}

/** Online devices whose model the gesture covers (the only ones it can play on). */
export function playableDevices(g: Gesture, list: Device[]): Device[] {
  return list.filter((d) => d.online && Object.prototype.hasOwnProperty.call(g.models ?? {}, d.model));
}

/** Models the stored gesture has that the draft dropped. */
export function droppedModels(stored: { models: Record<string, unknown> } | undefined, draftModels: string[]): string[] {
  if (!stored) return [];
  return Object.keys(stored.models ?? {}).filter((m) => !draftModels.includes(m));
}

/** Parses a non-negative whole number of milliseconds from an input, or null. */
export function parseMs(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return Number.isSafeInteger(n) ? n : null;
}
