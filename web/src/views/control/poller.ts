// Repeats a read while a view is visible: one request at a time, a pause
// between the end of one and the start of the next, and an abort of the
// running request when the view goes away or the page is hidden.

export interface PollerTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: PollerTimers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export class Poller {
  private running = false;
  private timer: unknown = null;
  private ctl: AbortController | null = null;

  constructor(
    private readonly task: (signal: AbortSignal) => Promise<void>,
    private readonly intervalMs: number,
    private readonly timers: PollerTimers = realTimers,
  ) {}

  get active(): boolean {
    return this.running;
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    this.tick();
  }

  stop(): void {
    this.running = false;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
    this.ctl?.abort();
    this.ctl = null;
  }

  private tick(): void {
    this.timer = null;
    if (!this.running) return;
    const ctl = new AbortController();
    this.ctl = ctl;
    // The task reports its own failures; the poller only keeps the rhythm.
    this.task(ctl.signal).catch(() => undefined).finally(() => {
      if (this.ctl !== ctl) return;
      this.ctl = null;
      if (this.running) this.timer = this.timers.setTimeout(() => this.tick(), this.intervalMs);
    });
  }
}

/** True for the abort of a request that this view cancelled itself. */
export function isAbort(err: unknown): boolean {
  return (err as { name?: string } | null)?.name === 'AbortError';
}
