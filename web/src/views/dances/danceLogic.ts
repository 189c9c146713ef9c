// Dance editor state, the record it saves, play and parameter requests, and
// the texts of the engine's status. The rules mirror what the controller
// checks so the editor can warn early; the controller's answer still decides.
import type {
  Dance, DanceModelData, DanceSchedule, DanceStatus, DanceStep, Descriptor, Device, PlayDanceRequest,
} from '../../api/types';
import { fullVectorIssue } from '../gestures/pose';
import type { Issue } from '../gestures/gestureLogic';

export const MAX_DURATION_MS = 60000;
export const MAX_GAP_MS = 60000;
/** The order in which models play a rolling round when none is given. */
export const BUILTIN_MODEL_ORDER = ['T2', 'T3', 'R2', 'T4', 'R4', 'R3', 'T6', 'R5', 'T8', 'R7'];

/** Sequence keys: the shared one, then the side lists. */
export type SeqKey = string;
export const SHARED = 'shared';

export interface DanceModelDraft {
  model: string;
  steps: DanceStep[];
  stepsBySide: Record<string, DanceStep[]>;
  afterRound: string;
}
export interface DanceDraft {
  name: string;
  revision: number;
  loadedFrom: string | null;
  models: DanceModelDraft[];
}

export function emptyDanceDraft(): DanceDraft {
  return { name: '', revision: 0, loadedFrom: null, models: [] };
}

const copyStep = (s: DanceStep): DanceStep => ({
  ...(s.mode ? { mode: s.mode } : {}),
  values: { ...(s.values ?? {}) },
  ...(s.durationMs ? { durationMs: s.durationMs } : {}),
});

export function newModelDraft(model: string): DanceModelDraft {
  return { model, steps: [], stepsBySide: {}, afterRound: '' };
}

export function draftFromDance(d: Dance): DanceDraft {
  return {
    name: d.name,
    revision: d.revision ?? 0,
    loadedFrom: d.name,
    models: Object.entries(d.models ?? {}).map(([model, m]) => ({
      model,
      steps: (m?.steps ?? []).map(copyStep),
      stepsBySide: Object.fromEntries(Object.entries(m?.stepsBySide ?? {}).map(([k, v]) => [k, (v ?? []).map(copyStep)])),
      afterRound: m?.afterRound ?? '',
    })),
  };
}

export function danceFromDraft(d: DanceDraft): Dance {
  const models: Dance['models'] = {};
  for (const m of d.models) {
    const data: DanceModelData = {};
    if (m.steps.length) data.steps = m.steps.map(copyStep);
    const sides = Object.entries(m.stepsBySide).filter(([, v]) => v.length > 0);
    if (sides.length) data.stepsBySide = Object.fromEntries(sides.map(([k, v]) => [k, v.map(copyStep)]));
    if (m.afterRound) data.afterRound = m.afterRound;
    models[m.model] = data;
  }
  return { name: d.name.trim(), revision: d.revision, models };
}

/** The sequence keys an editor shows for a model: shared, left, right, then any others stored. */
export function sequenceKeys(m: DanceModelDraft): SeqKey[] {
  const extra = Object.keys(m.stepsBySide).filter((k) => k !== 'left' && k !== 'right');
  return [SHARED, 'left', 'right', ...extra];
}

export function sequenceOf(m: DanceModelDraft, key: SeqKey): DanceStep[] {
  return key === SHARED ? m.steps : m.stepsBySide[key] ?? [];
}

export function withSequence(m: DanceModelDraft, key: SeqKey, steps: DanceStep[]): DanceModelDraft {
  if (key === SHARED) return { ...m, steps };
  return { ...m, stepsBySide: { ...m.stepsBySide, [key]: steps } };
}

export const SEQ_TEXT: Record<string, string> = { shared: '通用', left: '左手', right: '右手' };
export function seqText(key: SeqKey): string {
  return SEQ_TEXT[key] ?? `“${key}”`;
}

/** "hold" or "safety" for a valid after-round rule (empty means safety), else null. */
export function normaliseAfterRound(v: string): 'hold' | 'safety' | null {
  const t = v.trim().toLowerCase();
  if (t === '' || t === 'safety') return 'safety';
  if (t === 'hold') return 'hold';
  return null;
}

export function hasSteps(m: DanceModelDraft): boolean {
  return m.steps.length > 0 || (m.stepsBySide.left?.length ?? 0) > 0 || (m.stepsBySide.right?.length ?? 0) > 0;
}

export function validDuration(ms: number | undefined): boolean {
  const v = ms ?? 0;
  return Number.isInteger(v) && v >= 0 && v <= MAX_DURATION_MS;
}

/** What the controller is known to refuse when saving, located by model, sequence and step. */
export function danceIssues(d: DanceDraft, registry: Map<string, Descriptor>): (Issue & { seq?: SeqKey })[] {
  const out: (Issue & { seq?: SeqKey })[] = [];
  if (!d.name.trim()) out.push({ text: '手势舞名不能为空' });
  if (!d.models.some(hasSteps)) out.push({ text: '所有型号的序列都为空（通用、左手、右手至少一个要有步骤）' });
  for (const m of d.models) {
    if (normaliseAfterRound(m.afterRound) === null) out.push({ model: m.model, text: `轮后策略 "${m.afterRound}" 无效` });
    for (const key of Object.keys(m.stepsBySide)) {
      if (key !== 'left' && key !== 'right') out.push({ model: m.model, seq: key, text: `左右手标识 "${key}" 无效` });
    }
    const desc = registry.get(m.model);
    for (const key of sequenceKeys(m)) {
      sequenceOf(m, key).forEach((s, i) => {
        const where = `${seqText(key)}第 ${i + 1} 步`;
        if (!validDuration(s.durationMs)) out.push({ model: m.model, seq: key, index: i, text: `${where}：时长必须为 0~${MAX_DURATION_MS} 毫秒的整数` });
        const issue = hasSteps(m) && (key === SHARED || key === 'left' || key === 'right') ? fullVectorIssue(desc, s.mode ?? '', s.values) : null;
        if (issue) out.push({ model: m.model, seq: key, index: i, text: `${where}：${issue}` });
      });
    }
  }
  return out;
}

/** Models the stored dance has that the draft dropped. */
export { droppedModels } from '../gestures/gestureLogic';

/** Whether a hand can take part in a dance, and why not (same choice the engine makes). */
export function targetFit(dance: Dance | undefined, dev: Device): { ok: boolean; reason?: string; seq?: SeqKey } {
  if (!dance) return { ok: false, reason: '未选择手势舞' };
  if (!dev.online) return { ok: false, reason: '设备离线' };
  const m = dance.models?.[dev.model];
  if (!m) return { ok: false, reason: `未覆盖型号 ${dev.model}` };
  const shared = (m.steps?.length ?? 0) > 0;
  const side = (dev.side ?? '').trim().toLowerCase();
  if (side === 'left' || side === 'right') {
    if ((m.stepsBySide?.[side]?.length ?? 0) > 0) return { ok: true, seq: side };
    if (shared) return { ok: true, seq: SHARED };
    return { ok: false, reason: `没有${SEQ_TEXT[side]}序列，也没有通用序列` };
  }
  if (shared) return { ok: true, seq: SHARED };
  const sided = (m.stepsBySide?.left?.length ?? 0) > 0 || (m.stepsBySide?.right?.length ?? 0) > 0;
  return { ok: false, reason: sided ? '设备手别未知且没有通用序列，请先配置左右手' : '序列为空' };
}

/**
 * The order in which the given models play a rolling round: by position in
 * `order` (the built-in order when it is empty); unlisted models last, by name.
 */
export function rollingModelOrder(order: string[], present: string[]): string[] {
  const cleaned = [...new Set(order.map((s) => s.trim()).filter(Boolean))];
  const effective = cleaned.length ? cleaned : BUILTIN_MODEL_ORDER;
  const rank = (m: string) => {
    const i = effective.indexOf(m);
    return i < 0 ? effective.length : i;
  };
  return [...new Set(present)].sort((a, b) => rank(a) - rank(b) || (a < b ? -1 : a > b ? 1 : 0));
}

export interface PlayForm {
  targets: { iface: string; on: boolean; stepInterval: number }[];
  mode: 'parallel' | 'rolling';
  gapMs: number;
  /** Rolling order of the models taking part, as the user arranged it. */
  modelOrder: string[];
  loopCount: number;
  loopInterval: number;
}

const nonNegInt = (v: number) => Number.isInteger(v) && v >= 0;

/** The play request of a form, or the problems that keep it from being sent. */
export function buildPlayRequest(f: PlayForm): { request?: PlayDanceRequest; problems: string[] } {
  const problems: string[] = [];
  const targets = f.targets.filter((t) => t.on).map((t) => ({ iface: t.iface, stepInterval: t.stepInterval }));
  if (!targets.length) problems.push('请至少选择一个设备');
  for (const t of targets) if (!nonNegInt(t.stepInterval)) problems.push(`${t.iface} 的步进间隔必须为非负整数毫秒`);
  if (!nonNegInt(f.loopCount)) problems.push('循环次数必须为非负整数（0 表示无限循环）');
  if (!nonNegInt(f.loopInterval)) problems.push('循环间隔必须为非负整数毫秒');
  let schedule: DanceSchedule = { mode: 'parallel', gapMs: 0 };
  if (f.mode === 'rolling') {
    if (!nonNegInt(f.gapMs) || f.gapMs > MAX_GAP_MS) problems.push(`设备间隔必须在 0~${MAX_GAP_MS}ms`);
    schedule = { mode: 'rolling', gapMs: f.gapMs, ...(f.modelOrder.length ? { modelOrder: [...f.modelOrder] } : {}) };
  }
  if (problems.length) return { problems };
  return { request: { targets, loopCount: f.loopCount, loopInterval: f.loopInterval, schedule }, problems };
}

export interface ParamsForm {
  stepIntervals: Record<string, number>;
  loopCount: number;
  loopInterval: number;
  gapMs: number;
}

/** The editable parameters of a running dance, as its status reports them. */
export function paramsFromStatus(s: DanceStatus): ParamsForm {
  const stepIntervals: Record<string, number> = {};
  for (const iface of s.targets ?? []) stepIntervals[iface] = s.perModelStepInterval?.[iface] ?? 0;
  return { stepIntervals, loopCount: s.params?.loopCount ?? 0, loopInterval: s.params?.loopInterval ?? 0, gapMs: s.schedule?.gapMs ?? 0 };
}

/**
 * A parameter update for the running dance. It keeps the running targets,
 * mode and model order, which cannot change while a dance plays.
 */
export function buildParamsRequest(s: DanceStatus, f: ParamsForm): { request?: PlayDanceRequest; problems: string[] } {
  const problems: string[] = [];
  if (s.state !== 'playing') problems.push('当前没有手势舞在播放');
  const targets = (s.targets ?? []).map((iface) => ({ iface, stepInterval: f.stepIntervals[iface] ?? 0 }));
  for (const t of targets) if (!nonNegInt(t.stepInterval)) problems.push(`${t.iface} 的步进间隔必须为非负整数毫秒`);
  if (!nonNegInt(f.loopCount)) problems.push('循环次数必须为非负整数（0 表示无限循环）');
  if (!nonNegInt(f.loopInterval)) problems.push('循环间隔必须为非负整数毫秒');
  const rolling = s.schedule?.mode === 'rolling';
  if (rolling && (!nonNegInt(f.gapMs) || f.gapMs > MAX_GAP_MS)) problems.push(`设备间隔必须在 0~${MAX_GAP_MS}ms`);
  if (problems.length) return { problems };
  const request: PlayDanceRequest = { targets, loopCount: f.loopCount, loopInterval: f.loopInterval };
  if (rolling) request.schedule = { mode: 'rolling', gapMs: f.gapMs, ...(s.schedule.modelOrder?.length ? { modelOrder: [...s.schedule.modelOrder] } : {}) };
  return { request, problems };
}

// Status texts.

export function loopText(count: number): string {
  return count > 0 ? `${count} 轮` : '无限循环';
}

export function scheduleText(s: DanceSchedule | undefined): string {
  if (!s || !s.mode) return '—';
  if (s.mode === 'parallel') return '并行（所有设备同时）';
  if (s.mode === 'rolling') return `轮流（型号间隔 ${s.gapMs} ms${s.modelOrder?.length ? `，顺序 ${s.modelOrder.join(' → ')}` : ''}）`;
  return s.mode;
}

/** The start time as local time, or a dash for the zero time of a stopped engine. */
export function startedAtText(iso: string | undefined): string {
  if (!iso || iso.startsWith('0001-01-01')) return '—';
  const t = new Date(iso);
  return Number.isNaN(t.getTime()) ? iso : t.toLocaleString('zh-CN', { hour12: false });
}

/** Where a rolling run is: the round and group now playing, or the rounds completed. */
export function progressText(s: DanceStatus): string {
  if (s.state !== 'playing' || s.schedule?.mode !== 'rolling') return '';
  const round = s.currentRound ?? 0;
  if (s.currentModel) return `第 ${round} 轮：${s.currentModel}（${(s.currentTargets ?? []).join('、')}）`;
  return round > 0 ? `已完成 ${round} 轮，等待下一轮` : '准备开始';
}

/** Each playing hand's round and step ("sim0：第 2 轮 · 第 3/5 步"), in the
 * order of the run's targets; empty when nothing is known. */
export function stepProgressLines(s: DanceStatus): string[] {
  if (s.state !== 'playing' || !s.progress) return [];
  const order = s.targets?.length ? s.targets : Object.keys(s.progress);
  return order.flatMap((t) => {
    const p = s.progress?.[t];
    if (!p || !(p.step > 0)) return [];
    const loops = s.params.loopCount > 0 ? ` / ${s.params.loopCount}` : '';
    return [`${t}：第 ${p.round}${loops} 轮 · 第 ${p.step}/${p.steps} 步`];
  });
}

/** Time since the run started, as m:ss (h:mm:ss past an hour); '' when stopped. */
export function elapsedText(s: DanceStatus, now: number): string {
  if (s.state !== 'playing' || !s.startedAt || s.startedAt.startsWith('0001-01-01')) return '';
  const t = Date.parse(s.startedAt);
  if (!Number.isFinite(t)) return '';
  const sec = Math.max(0, Math.floor((now - t) / 1000));
  const h = Math.floor(sec / 3600);
  const m = Math.floor((sec % 3600) / 60);
  const ss = String(sec % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

/**
 * Whether a target's step interval changes anything in its playback: it
 * does for untimed sequences (the pause between steps), for timed steps
 * without a duration of their own, and for the pauses around safety steps;
 * a timed sequence whose every step has its own duration and that holds
 * after each round ignores it.
 */
export function stepIntervalMatters(dance: Dance | undefined, dev: Device | undefined): boolean {
  if (!dance || !dev) return true;
  const fit = targetFit(dance, { ...dev, online: true });
  const m = dance.models?.[dev.model];
  if (!fit.ok || !m) return true;
  const steps = (fit.seq === SHARED ? m.steps : m.stepsBySide?.[fit.seq!]) ?? [];
  if (normaliseAfterRound(m.afterRound ?? '') !== 'hold') return true;
  const timed = steps.some((st) => (st.durationMs ?? 0) > 0);
  return !timed || steps.some((st) => (st.durationMs ?? 0) === 0);
}
