// Sends targets to a hand at a bounded rate (slider drags, pose previews).
// Only the newest target matters: while a request is in flight or the rate
// limit holds, a newer value replaces the waiting one, so a slow link never
// replays stale poses.

export interface SenderTimers {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: SenderTimers = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export interface LatestSenderOptions<T> {
  send: (value: T, signal: AbortSignal) => Promise<void>;
  /** Least time between the starts of two requests. */
  minIntervalMs: number;
  onResult?: (err: unknown | null) => void;
  timers?: SenderTimers;
}

export class LatestSender<T> {
  private pending: { value: T } | null = null;
  private inFlight: AbortController | null = null;
  private lastStart = -Infinity;
  private timer: unknown = null;
  private disposed = false;
  private readonly timers: SenderTimers;

  constructor(private readonly opts: LatestSenderOptions<T>) {
    this.timers = opts.timers ?? realTimers;
  }

  /** Queues `value` as the next target, replacing any target not yet sent. */
  push(value: T): void {
    if (this.disposed) return;
    this.pending = { value };
    this.pump();
  }

  /** True while a request runs or a target waits. */
  get busy(): boolean {
    return this.inFlight !== null || this.pending !== null;
  }

  /** Drops a target not yet sent; a request in flight runs to its end. */
  cancel(): void {
    this.pending = null;
  }

  /** Drops the waiting target and aborts the running request. */
  dispose(): void {
    this.disposed = true;
    this.pending = null;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
    this.inFlight?.abort();
    this.inFlight = null;
  }

  private pump(): void {
    if (this.disposed || this.inFlight || this.timer !== null || !this.pending) return;
    const wait = this.lastStart + this.opts.minIntervalMs - this.timers.now();
    if (wait > 0) {
      this.timer = this.timers.setTimeout(() => {
        this.timer = null;
        this.pump();
      }, wait);
      return;
    }
    const { value } = this.pending;
    this.pending = null;
    const ctl = new AbortController();
    this.inFlight = ctl;
    this.lastStart = this.timers.now();
    this.opts.send(value, ctl.signal).then(
      () => this.finish(ctl, null),
      (err) => this.finish(ctl, err),
    );
  }

  private finish(ctl: AbortController, err: unknown | null): void {
    if (this.inFlight !== ctl) return;
    this.inFlight = null;
    if (!ctl.signal.aborted) this.opts.onResult?.(err);
    this.pump();
  }
}
