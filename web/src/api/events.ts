// The controller's event stream over /ws, or a controller's stream through
// the cloud. Reconnects with exponential back-off, offers the token as a
// subprotocol entry (never in the URL), and hands every event to the
// listeners of its type.
import type { ControllerEvent } from './types';

export type ConnectionState = 'connecting' | 'open' | 'closed';

export interface SocketLike {
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  close(): void;
}

export type SocketFactory = (url: string, protocols: string[]) => SocketLike;

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  /** Milliseconds on a steady clock; Date.now when absent. */
  now?(): number;
}

/**
 * A connection attempt still pending this long when the controller is seen
 * to answer again is given up for a fresh one: it began while the
 * controller was away and may sit in TCP's retransmission back-off for
 * seconds.
 */
export const STALE_CONNECT_MS = 1000;

type Listener<T> = (data: T) => void;
type ListenerMap = { [K in ControllerEvent['type']]: Set<Listener<Extract<ControllerEvent, { type: K }>['data']>> };

export const SUBPROTOCOL = 'zelvix-v1';
export const TOKEN_PROTOCOL_PREFIX = 'zelvix-token.';
export const MIN_BACKOFF_MS = 500;
export const MAX_BACKOFF_MS = 10_000;

/** The delay before reconnect attempt number `attempt` (0 = first retry). */
export function backoffDelay(attempt: number, random: () => number = Math.random): number {
  const base = Math.min(MAX_BACKOFF_MS, MIN_BACKOFF_MS * 2 ** Math.min(attempt, 10));
  // Up to 20 % jitter so that many tabs do not reconnect in lock-step.
  return Math.round(base * (0.8 + 0.2 * random()));
}

/** Turns one WebSocket message into an event, or null when it is not one. */
export function parseEvent(raw: unknown): ControllerEvent | null {
  if (typeof raw !== 'string') return null;
  let msg: unknown;
  try {
    msg = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!msg || typeof msg !== 'object') return null;
  const { type, data } = msg as { type?: unknown; data?: unknown };
  switch (type) {
    case 'devices':
      return { type, data: Array.isArray(data) ? data : [] } as ControllerEvent;
    case 'canlog':
    case 'dance-status':
    case 'estop':
      if (!data || typeof data !== 'object') return null;
      return { type, data } as ControllerEvent;
    case 'controllers-changed':
      return { type, data: null };
    case 'controller-online': {
      if (!data || typeof data !== 'object') return null;
      const { deviceId, online } = data as { deviceId?: unknown; online?: unknown };
      if (typeof online !== 'boolean') return null;
      return { type, data: typeof deviceId === 'string' ? { deviceId, online } : { online } };
    }
    case 'cloud-driver': {
      if (!data || typeof data !== 'object') return null;
      const { iface, user } = data as { iface?: unknown; user?: unknown };
      if (typeof iface !== 'string' || typeof user !== 'string' || !user) return null;
      return { type, data: { iface, user } };
    }
    case 'dropped': {
      if (!data || typeof data !== 'object') return null;
      const { count, canlog } = data as { count?: unknown; canlog?: unknown };
      const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);
      return { type, data: { count: n(count), canlog: n(canlog) } };
    }
    default:
      return null;
  }
}

export function eventsURL(loc: { protocol: string; host: string }): string {
  return `${loc.protocol === 'https:' ? 'wss:' : 'ws:'}//${loc.host}/ws`;
}

export class EventStream {
  private socket: SocketLike | null = null;
  private timer: unknown = null;
  private connectStarted = 0;
  private attempt = 0;
  private stopped = true;
  private readonly listeners: ListenerMap = {
    devices: new Set(), canlog: new Set(), 'dance-status': new Set(), estop: new Set(), dropped: new Set(), 'controller-online': new Set(),
    'cloud-driver': new Set(),
    'controllers-changed': new Set(),
  };
  private subprotocol = SUBPROTOCOL;
  private tokenPrefix = TOKEN_PROTOCOL_PREFIX;
  private readonly stateListeners = new Set<(s: ConnectionState) => void>();
  private current: ConnectionState = 'closed';

  constructor(
    private url: string,
    private readonly token: () => string,
    private readonly factory: SocketFactory,
    private readonly timers: Timers = globalThis as unknown as Timers,
  ) {}

  get state(): ConnectionState {
    return this.current;
  }

  on<K extends ControllerEvent['type']>(type: K, fn: Listener<Extract<ControllerEvent, { type: K }>['data']>): () => void {
    const set = this.listeners[type] as Set<typeof fn>;
    set.add(fn);
    return () => set.delete(fn);
  }

  onState(fn: (s: ConnectionState) => void): () => void {
    this.stateListeners.add(fn);
    return () => this.stateListeners.delete(fn);
  }

  start(): void {
    if (!this.stopped) return;
    this.stopped = false;
    this.attempt = 0;
    this.connect();
  }

  stop(): void {
    this.stopped = true;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
    const s = this.socket;
    this.socket = null;
    if (s) {
      s.onclose = s.onerror = s.onmessage = s.onopen = null;
      s.close();
    }
    this.setState('closed');
  }

  /**
   * Points the stream at another endpoint (the controller's own /ws, or a
   * controller's stream at the cloud) with that endpoint's subprotocol and
   * token entry prefix. Takes effect at the next connection.
   */
  retarget(url: string, subprotocol: string, tokenPrefix: string): void {
    this.url = url;
    this.subprotocol = subprotocol;
    this.tokenPrefix = tokenPrefix;
  }

  /**
   * Reconnects at once when the stream is down and waiting to retry (an
   * API request has just shown the controller to be back), instead of
   * waiting out the back-off.
   */
  reconnectNow(): void {
    if (this.stopped) return;
    if (this.socket !== null) {
      // Open, or an attempt young enough to finish by itself: nothing to hurry.
      if (this.current !== 'connecting' || this.clock() - this.connectStarted < STALE_CONNECT_MS) return;
      const stale = this.socket;
      this.socket = null;
      stale.onclose = stale.onerror = stale.onmessage = stale.onopen = null;
      stale.close();
    } else if (this.timer === null) {
      return;
    } else {
      this.timers.clearTimeout(this.timer);
    }
    this.attempt = 0;
    this.connect();
  }

  private clock(): number {
    return this.timers.now ? this.timers.now() : Date.now();
  }

  restart(): void {
    this.stop();
    this.start();
  }

  private setState(s: ConnectionState): void {
    if (s === this.current) return;
    this.current = s;
    for (const fn of this.stateListeners) fn(s);
  }

  private connect(): void {
    this.timer = null;
    if (this.stopped) return;
    const protocols = [this.subprotocol];
    const token = this.token();
    if (token) protocols.push(this.tokenPrefix + token);
    this.setState('connecting');
    this.connectStarted = this.clock();
    let socket: SocketLike;
    try {
      socket = this.factory(this.url, protocols);
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      this.attempt = 0;
      this.setState('open');
    };
    socket.onmessage = (ev) => this.dispatch(ev.data);
    socket.onerror = () => {
      /* a close event always follows */
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.setState('closed');
      this.scheduleReconnect();
    };
  }

  private scheduleReconnect(): void {
    if (this.stopped || this.timer !== null) return;
    const delay = backoffDelay(this.attempt++);
    this.timer = this.timers.setTimeout(() => this.connect(), delay);
  }

  private dispatch(raw: unknown): void {
    const ev = parseEvent(raw);
    if (!ev) return;
    for (const fn of this.listeners[ev.type] as Set<Listener<unknown>>) {
      try {
        fn(ev.data);
      } catch (err) {
        console.warn('event listener failed', err);
      }
    }
  }
}
