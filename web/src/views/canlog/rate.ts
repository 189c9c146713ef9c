// Frames per second per interface over a sliding window of one second:
// the ten complete 100 ms buckets before the one now filling. Counting a
// frame is O(1), and an idle interface decays to zero without any timer.

const WINDOW = 10; // complete buckets in the window
const SLOTS = WINDOW + 1; // plus the bucket now filling
const BUCKET_MS = 100;

interface Track { counts: Int32Array; bucket: number /* absolute index of the newest bucket */ }

export class RateCounter {
  private readonly tracks = new Map<string, Track>();

  /** Counts one frame of `key` at time `nowMs` (a monotonic clock). */
  add(key: string, nowMs: number): void {
    let t = this.tracks.get(key);
    const b = Math.floor(nowMs / BUCKET_MS);
    if (!t) {
      t = { counts: new Int32Array(SLOTS), bucket: b };
      this.tracks.set(key, t);
    }
    advance(t, b);
    t.counts[b % SLOTS]++;
  }

  /** Frames per second of every key seen, over the last complete second. */
  rates(nowMs: number): Map<string, number> {
    const b = Math.floor(nowMs / BUCKET_MS);
    const out = new Map<string, number>();
    for (const [key, t] of this.tracks) {
      advance(t, b);
      let sum = 0;
      for (let i = 0; i < SLOTS; i++) if (i !== b % SLOTS) sum += t.counts[i];
      out.set(key, sum * (1000 / (WINDOW * BUCKET_MS)));
    }
    return out;
  }

  clear(): void {
    this.tracks.clear();
  }
}

/** Moves a track's window forward to bucket `b`, zeroing buckets left behind. */
function advance(t: Track, b: number): void {
  if (b <= t.bucket) return;
  const steps = Math.min(b - t.bucket, SLOTS);
  for (let i = 1; i <= steps; i++) t.counts[(t.bucket + i) % SLOTS] = 0;
  t.bucket = b;
}
