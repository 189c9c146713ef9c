// One-Euro filter (Casiez, Roussel and Vogel): a low-pass filter whose cut-off
// rises with the speed of the signal, so a still hand holds steady while a
// fast motion is followed with little lag.

function alpha(cutoffHz: number, dtS: number): number {
  const tau = 1 / (2 * Math.PI * cutoffHz);
  return 1 / (1 + tau / dtS);
}

export interface OneEuroParams {
  /** Cut-off at rest, Hz: lower is smoother and slower. */
  minCutoff: number;
  /** How fast the cut-off rises with speed. */
  beta: number;
  /** Cut-off of the speed estimate, Hz. */
  dCutoff: number;
}

export class OneEuro {
  private x: number | null = null;
  private dx = 0;
  private t = 0;

  constructor(private readonly p: OneEuroParams) {}

  reset(): void {
    this.x = null;
    this.dx = 0;
  }

  /** Filters `value` sampled at `timeS` seconds. */
  filter(value: number, timeS: number): number {
    if (this.x === null) {
      this.x = value;
      this.t = timeS;
      return value;
    }
    const dt = timeS - this.t;
    // A sample that is not newer than the last one carries no motion.
    if (!(dt > 0)) return this.x;
    this.t = timeS;
    const rawDx = (value - this.x) / dt;
    this.dx += alpha(this.p.dCutoff, dt) * (rawDx - this.dx);
    const cutoff = this.p.minCutoff + this.p.beta * Math.abs(this.dx);
    this.x += alpha(cutoff, dt) * (value - this.x);
    return this.x;
  }
}

/** One filter per component of a vector of normalised values. */
export class VectorFilter {
  private filters: OneEuro[] = [];

  constructor(private readonly p: OneEuroParams | null) {}

  reset(): void {
    this.filters = [];
  }

  filter(values: readonly number[], timeS: number): number[] {
    if (!this.p) return [...values];
    if (this.filters.length !== values.length) this.filters = values.map(() => new OneEuro(this.p!));
    return values.map((v, i) => this.filters[i].filter(v, timeS));
  }
}

export type Smoothing = 'off' | 'light' | 'medium' | 'strong';

export const SMOOTHING_TEXT: Record<Smoothing, string> = { off: '关闭', light: '轻', medium: '中', strong: '强' };

// Normalised units per second for `beta`: a finger closing in half a second
// moves about 2 units/s and should open the filter nearly fully.
export const SMOOTHING: Record<Smoothing, OneEuroParams | null> = {
  off: null,
  light: { minCutoff: 3, beta: 3, dCutoff: 1 },
  medium: { minCutoff: 1.5, beta: 2, dCutoff: 1 },
  strong: { minCutoff: 0.6, beta: 1, dCutoff: 1 },
};
