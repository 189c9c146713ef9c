// What this page knows of the controller's latched stop. Only the
// controller's word counts: its "estop" event, the answer of a status
// fetch, or the answer of this page's own stop or release. Pressing the
// button is no evidence that the hands stopped, and while the link to the
// controller is down nothing is known at all.

/** A stop this page sent that the controller did not confirm. */
export interface StopFailure {
  /** Why: the controller's message or the network's. */
  text: string;
  /** When the last attempt failed (ms since the epoch). */
  at: number;
  /** How many attempts in a row have failed. */
  attempts: number;
}

export interface StopView {
  /** The controller's latched state: null while unknown. */
  engaged: boolean | null;
  /** A stop request of this page is on its way. */
  sending: boolean;
  /** It has been on its way longer than a stop should take. */
  overdue: boolean;
  /** The last stop request failed and none has been confirmed since. */
  failure: StopFailure | null;
}

export class StopTracker {
  private engaged: boolean | null = null;
  private sending = 0;
  private overdue = false;
  private failure: StopFailure | null = null;
  /** Bumped by every confirmed state, so an older fetch never overwrites it. */
  private generation = 0;

  constructor(private readonly onChange: (v: StopView) => void = () => {}, private readonly now: () => number = Date.now) {}

  view(): StopView {
    return { engaged: this.engaged, sending: this.sending > 0, overdue: this.overdue, failure: this.failure };
  }

  /** The controller said so (an event, or the answer of a stop or release). */
  confirmed(engaged: boolean): void {
    this.generation++;
    this.set(engaged);
  }

  /** Call before fetching the status; pass the result to `fetched`. */
  beginFetch(): number {
    return this.generation;
  }

  /** A status fetch answered; ignored when something newer came meanwhile. */
  fetched(token: number, engaged: boolean): void {
    if (token !== this.generation) return;
    this.set(engaged);
  }

  /** The link to the controller is down: events may be missed from now on. */
  linkLost(): void {
    this.generation++;
    if (this.engaged === null) return;
    this.engaged = null;
    this.emit();
  }

  stopSent(): void {
    this.sending++;
    this.emit();
  }

  /** The stop sent has not been answered in the time a stop takes. */
  stopOverdue(): void {
    if (this.sending === 0 || this.overdue) return;
    this.overdue = true;
    this.emit();
  }

  stopAnswered(engaged: boolean): void {
    this.settle();
    if (engaged) this.failure = null;
    this.confirmed(engaged);
  }

  stopFailed(text: string): void {
    this.settle();
    // Latched meanwhile (another request, another console): nothing failed
    // that still matters.
    if (this.engaged === true) {
      this.emit();
      return;
    }
    this.failure = { text, at: this.now(), attempts: (this.failure?.attempts ?? 0) + 1 };
    this.emit();
  }

  /** Forgets everything (another controller is opened). */
  reset(): void {
    this.generation++;
    this.engaged = null;
    this.sending = 0;
    this.overdue = false;
    this.failure = null;
    this.emit();
  }

  private settle(): void {
    this.sending = Math.max(0, this.sending - 1);
    if (this.sending === 0) this.overdue = false;
  }

  private set(engaged: boolean): void {
    this.engaged = engaged;
    // Latched by whoever: the hands hold still, which is what the failed
    // request asked for.
    if (engaged) this.failure = null;
    this.emit();
  }

  private emit(): void {
    this.onChange(this.view());
  }
}

export interface HandName {
  iface: string;
  model?: string;
  side?: string;
  online: boolean;
}

const SIDE: Record<string, string> = { left: '左手', right: '右手' };

/**
 * The text of the release confirmation: which hands take commands again
 * once the stop is released (the online ones; offline ones take none).
 */
export function releaseQuestion(hands: HandName[]): string {
  const online = hands.filter((h) => h.online);
  if (online.length === 0) return '解除后控制器重新接受运动指令。当前没有在线的手。';
  const names = online.map((h) => [h.model || '未识别', SIDE[h.side ?? ''] ?? '', h.iface].filter(Boolean).join(' '));
  return `解除后，以下 ${online.length} 只手将重新接受运动指令（手势、手势舞、滑块和其他控制台的指令）：${names.join('、')}。`;
}
