// Helpers shared by the web benchmarks: statistics and a plain report that
// stands out in Vitest's output.
import { appendFileSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';

export function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  const n = s.length;
  if (n === 0) return NaN;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}

export function round(x: number, digits = 1): number {
  const f = 10 ** digits;
  return Math.round(x * f) / f;
}

/**
 * Prints one result block. With BENCH_OUT set, the same lines are appended
 * to that file, so a runner can show all figures together at the end.
 */
export function report(title: string, rows: [string, string | number][]): void {
  // Figures taken on a busy machine mean less: say how busy it was.
  const [l1, l5] = loadavg();
  rows = [...rows, ['machine load (1 / 5 min)', `${l1.toFixed(1)} / ${l5.toFixed(1)} on ${cpus().length} cores`]];
  const width = Math.max(...rows.map(([k]) => k.length));
  const text = [`\n=== ${title}`, ...rows.map(([k, v]) => `  ${k.padEnd(width)}  ${v}`)].join('\n') + '\n';
  console.log(text);
  if (process.env.BENCH_OUT) appendFileSync(process.env.BENCH_OUT, text);
}

export function kib(bytes: number): string {
  return `${(bytes / 1024).toFixed(1)} KiB (${bytes} B)`;
}

/** The web tree the benchmarks look at: BENCH_WEB_DIR, else E2E_WEB_DIR. */
export function webDir(): string | undefined {
  return process.env.BENCH_WEB_DIR || process.env.E2E_WEB_DIR || undefined;
}
