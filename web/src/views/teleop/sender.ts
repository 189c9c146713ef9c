// Sends the newest target to the hand at a bounded rate. Tracking produces
// targets faster than a hand (or a slow link) takes them; queueing them
// would make the hand lag further and further behind the user. So at most
// one request is in flight, the only thing kept is the newest target, and
// when a request returns the newest target goes out next, if it differs
// from what was last sent and the minimum interval has passed.

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realClock: Clock = {
  now: () => performance.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export interface SenderOptions<T> {
  /** Upper bound of requests per second. */
  maxRate: number;
  /** True when two targets need not both be sent. */
  same: (a: T, b: T) => boolean;
  /** Extra wait after a failed request before the next one, ms. */
  errorPauseMs?: number;
  clock?: Clock;
  /** Called whenever something shown in the status changes. */
  onChange?: () => void;
}

export interface SenderStats {
  inFlight: boolean;
  sent: number;
  failed: number;
  /** The most recent failure, kept after later successes. */
  lastError: unknown;
  /** The most recent request failed. */
  failing: boolean;
  /** Requests started in the last second. */
  rate: number;
}

export class LatestSender<T> {
  private latest: T | undefined;
  private lastSent: T | undefined;
  private inFlight = false;
  private timer: unknown = null;
  private lastStart = -Infinity;
  private lastFailed = false;
  private stopped = false;
  private readonly starts: number[] = [];
  private sent = 0;
  private failed = 0;
  private lastError: unknown = null;
  private readonly interval: number;
  private readonly clock: Clock;

  constructor(private readonly send: (target: T) => Promise<void>, private readonly opts: SenderOptions<T>) {
    // Rounded up to whole milliseconds so that timer granularity can never
    // squeeze one request too many into a second.
    this.interval = Math.ceil(1000 / opts.maxRate);
    this.clock = opts.clock ?? realClock;
  }

  /** Offers a new target; it replaces any target not yet sent. */
  push(target: T): void {
    if (this.stopped) return;
    this.latest = target;
    this.pump();
  }

  /** Drops what is waiting; a request in flight ends but nothing follows. */
  stop(): void {
    this.stopped = true;
    this.latest = undefined;
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
    this.opts.onChange?.();
  }

  stats(): SenderStats {
    const now = this.clock.now();
    while (this.starts.length && this.starts[0] <= now - 1000) this.starts.shift();
    return { inFlight: this.inFlight, sent: this.sent, failed: this.failed, lastError: this.lastError, failing: this.lastFailed, rate: this.starts.length };
  }

  private pump(): void {
    if (this.stopped || this.inFlight || this.timer !== null) return;
    const target = this.latest;
    if (target === undefined) return;
    if (this.lastSent !== undefined && this.opts.same(target, this.lastSent)) return;
    const now = this.clock.now();
    const due = this.lastStart + this.interval + (this.lastFailed ? this.opts.errorPauseMs ?? 0 : 0);
    if (now < due) {
      this.timer = this.clock.setTimeout(() => {
        this.timer = null;
        this.pump();
      }, due - now);
      return;
    }
    this.inFlight = true;
    this.lastStart = now;
    this.starts.push(now);
    this.opts.onChange?.();
    let ok = false;
    this.send(target).then(
      () => {
        ok = true;
      },
      (err: unknown) => {
        this.lastError = err;
      },
    ).finally(() => {
      this.inFlight = false;
      this.lastFailed = !ok;
      if (ok) {
        this.sent++;
        this.lastSent = target;
      } else {
        // The same target is tried again after the pause, so the hand still
        // ends up where the user's hand is once the fault clears.
        this.failed++;
      }
      this.opts.onChange?.();
      this.pump();
    });
  }
}
