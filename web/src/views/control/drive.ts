// Who drives a hand, as the control view sees it. The view's sliders hold
// targets only while this page drives the hand; whenever something else does
// (a dance, a gesture, teleoperation, another client) or a send failed, the
// sliders follow the read-back, so that the next touch starts from where the
// hand is and never replays a stale vector.
import type { DanceStatus } from '../../api/types';

export type DriverKind = 'dance' | 'gesture' | 'cloud' | 'other' | 'failed';

export interface Driver {
  kind: DriverKind;
  /** The dance or gesture name, or the cloud user's, when known. */
  name?: string;
}

/** A joint has moved away from this page's target by more than this (normalised). */
export const AWAY_TOLERANCE = 0.04;
/** A joint moved between two read-backs by more than this (normalised). */
export const MOVE_TOLERANCE = 0.01;
/** How long "someone else moved the hand" stays shown after the last movement. */
export const OTHER_HOLD_MS = 3000;

/** The dance driving `iface`, from the engine's status, or null. */
export function danceDriver(status: DanceStatus | null, iface: string): Driver | null {
  if (!status || status.state !== 'playing') return null;
  if (!(status.targets ?? []).includes(iface)) return null;
  return { kind: 'dance', name: status.name };
}

export function driverText(d: Driver): string {
  switch (d.kind) {
    case 'dance':
      return `手势舞“${d.name ?? ''}”正在驱动这只手`;
    case 'gesture':
      return `手势“${d.name ?? ''}”正在这只手上播放`;
    case 'cloud':
      return `云端用户 ${d.name ?? ''} 正在驱动这只手`;
    case 'failed':
      return '上次发送失败，手没有收到这些目标';
    default:
      return '手被其他客户端或遥操作移动了';
  }
}

/**
 * Tracks whether the page is the one driving the hand. `onReadBack` tells
 * the view whether its sliders must follow the read-back and who drives.
 */
export class DriveTracker {
  /** True from the page's first successful target until something else moves the hand. */
  private driving = false;
  private sent: number[] | null = null;
  private minDist: number[] = [];
  private lastRb: number[] | null = null;
  private otherAt = -Infinity;
  private failed = false;

  get isDriving(): boolean {
    return this.driving;
  }

  /** The page sends `targets` (descriptor order) while the read-back was `rb`. */
  onSend(targets: number[], rb: number[] | null): void {
    this.driving = true;
    this.failed = false;
    this.sent = targets.slice();
    this.minDist = targets.map((t, i) => Math.abs((rb?.[i] ?? t) - t));
  }

  /** The last send failed: the hand never got it, so the page drives nothing. */
  onSendFailed(): void {
    this.driving = false;
    this.sent = null;
    this.failed = true;
  }

  /** Something else takes over (a dance starts, the stop latches). */
  release(): void {
    this.driving = false;
    this.sent = null;
  }

  /**
   * A new read-back (descriptor order). `active` holds the indexes the page
   * drives (the joints of its control mode); `external` is a known driver
   * (a dance or gesture) or null.
   */
  onReadBack(values: number[], now: number, active: number[], external: Driver | null): { follow: boolean; driver: Driver | null } {
    const prev = this.lastRb;
    this.lastRb = values.slice();
    if (external) {
      this.release();
      this.failed = false;
      this.otherAt = now;
      return { follow: true, driver: external };
    }
    if (this.driving && this.sent) {
      let away = false;
      for (const i of active) {
        const v = values[i];
        const t = this.sent[i];
        if (typeof v !== 'number' || typeof t !== 'number') continue;
        const d = Math.abs(v - t);
        if (d < this.minDist[i]) this.minDist[i] = d;
        // Moving toward the target only shrinks the distance; growing again
        // means someone else sent the joint elsewhere.
        else if (d > this.minDist[i] + AWAY_TOLERANCE) away = true;
      }
      if (!away) return { follow: false, driver: null };
      this.release();
      this.otherAt = now;
      return { follow: true, driver: { kind: 'other' } };
    }
    if (prev && values.some((v, i) => typeof prev[i] === 'number' && Math.abs(v - prev[i]) > MOVE_TOLERANCE)) this.otherAt = now;
    if (this.failed) return { follow: true, driver: { kind: 'failed' } };
    return { follow: true, driver: now - this.otherAt <= OTHER_HOLD_MS ? { kind: 'other' } : null };
  }
}
