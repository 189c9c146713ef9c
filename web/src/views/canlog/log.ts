// The CAN log's model, free of the DOM: a collector that keeps the newest
// frames in a ring, and a filtered view over that ring (or over a frozen
// copy of it while the display is paused).
import type { CANLogEntry } from '../../api/types';
import { Ring, SeqList } from './ring';
import { RateCounter } from './rate';
import { matcher, NO_FILTER, type LogFilter } from './filter';

export const DEFAULT_CAPACITY = 100_000;
/** How stale the time frames are counted at may get (the rate buckets are 100 ms). */
const CLOCK_MS = 25;

/**
 * Receives every "canlog" event. `add` is on the hot path (thousands of
 * calls a second on a saturated bus): it stores the entry as received,
 * counts it and raises a flag, and does nothing per event that grows with
 * the log size or allocates.
 */
export class CanLogCollector {
  readonly ring: Ring<CANLogEntry>;
  readonly rates = new RateCounter();
  /** Interfaces seen since the last clear, in order of first appearance. */
  readonly ifaces = new Set<string>();
  /** Frames received since the page was loaded (not reset by clear). */
  received = 0;
  /** Frames the controller could not send to this page because it fell
   * behind (from its "dropped" notices; not reset by clear). */
  missed = 0;
  private cleared = 0;
  private listener: (() => void) | null = null;
  private notified = false;
  /**
   * The time frames are counted at. Reading the clock per frame costs more
   * than the rest of `add`, so it is read for the first frame after a quiet
   * spell and then refreshed by a timer every CLOCK_MS while frames keep
   * coming; the timer stops when they stop, so an idle page has no wake-ups.
   */
  private clock = 0;
  private ticking = false;
  private framesSinceTick = 0;

  constructor(
    capacity = DEFAULT_CAPACITY,
    private readonly now: () => number = () => performance.now(),
    private readonly later: (fn: () => void, ms: number) => void = (fn, ms) => void setTimeout(fn, ms),
  ) {
    this.ring = new Ring(capacity);
  }

  private tick = (): void => {
    if (this.framesSinceTick === 0) {
      this.ticking = false;
      return;
    }
    this.framesSinceTick = 0;
    this.clock = this.now();
    this.later(this.tick, CLOCK_MS);
  };

  add = (e: CANLogEntry): void => {
    this.ring.push(e);
    this.received++;
    if (!this.ticking) {
      this.ticking = true;
      this.clock = this.now();
      this.later(this.tick, CLOCK_MS);
    }
    this.framesSinceTick++;
    this.rates.add(e.iface, this.clock);
    if (!this.ifaces.has(e.iface)) this.ifaces.add(e.iface);
    if (!this.notified && this.listener) {
      this.notified = true;
      this.listener();
    }
  };

  /**
   * Sets the one party told that new frames are waiting. It is told once
   * and then again only after it called `acknowledge`, so a burst of
   * frames costs it one wake-up (one animation frame).
   */
  setListener(fn: (() => void) | null): void {
    this.listener = fn;
    this.notified = false;
  }

  acknowledge(): void {
    this.notified = false;
  }

  /** A "dropped" notice from the controller: frames this page never got. */
  noteMissed = (frames: number): void => {
    if (frames <= 0) return;
    this.missed += frames;
    if (!this.notified && this.listener) {
      this.notified = true;
      this.listener();
    }
  };

  /** Frames dropped from the ring because it was full. */
  get evicted(): number {
    return this.ring.start - this.cleared;
  }

  clear(): void {
    this.ring.clear();
    this.cleared = this.ring.start;
    this.rates.clear();
    this.ifaces.clear();
  }
}

/**
 * The frames that pass a filter, as a list of sequence numbers into a ring.
 * `sync` looks only at frames that arrived since the last call; a filter
 * change rescans the ring once.
 */
export class FilteredLog {
  private readonly index: SeqList;
  private seen: number;
  private test: (e: CANLogEntry) => boolean;
  private current: LogFilter = NO_FILTER;

  constructor(private source: Ring<CANLogEntry>) {
    this.index = new SeqList(source.capacity);
    this.test = matcher(NO_FILTER);
    this.seen = source.start;
    this.sync();
  }

  get filter(): LogFilter {
    return this.current;
  }

  get length(): number {
    return this.index.length;
  }

  /** The i-th shown entry (0 = oldest). */
  entry(i: number): CANLogEntry | undefined {
    return this.source.at(this.index.get(i));
  }

  /** Sequence number of the i-th shown entry (a stable row key). */
  seq(i: number): number {
    return this.index.get(i);
  }

  /**
   * Takes in the frames that arrived since the last call. Returns how many
   * shown rows fell off the front because the ring dropped them, so a
   * reader who scrolled up can keep looking at the same rows.
   */
  sync(): number {
    const src = this.source;
    const start = Math.max(this.seen, src.start);
    for (let s = start; s < src.end; s++) {
      if (this.test(src.at(s) as CANLogEntry)) this.index.push(s);
    }
    this.seen = src.end;
    return this.index.dropBelow(src.start);
  }

  setFilter(f: LogFilter): void {
    this.current = f;
    this.test = matcher(f);
    this.rebuild();
  }

  /** Switches to another ring (the live one or a frozen copy). */
  setSource(source: Ring<CANLogEntry>): void {
    this.source = source;
    this.rebuild();
  }

  rebuild(): void {
    this.index.clear();
    this.seen = this.source.start;
    this.sync();
  }

  /** The shown entries, oldest first (for export). */
  *entries(): IterableIterator<CANLogEntry> {
    for (let i = 0; i < this.index.length; i++) {
      const e = this.entry(i);
      if (e) yield e;
    }
  }
}
