// HTTP client of the controller API. Every answer is an envelope; a failure
// becomes an ApiError carrying the HTTP status and the controller's message,
// so views can show exactly what the controller said.
import type {
  CANCommandResult, CloudLink, Configuration, ControllerInfo, Dance, DanceStatus, Descriptor, Device,
  DeviceInfo, Envelope, Gesture, PairCredential, PairedClient, PlayDanceRequest, Session,
  HandSettings, StateReading, StopState, Tactile,
} from './types';

export class ApiError extends Error {
  readonly status: number;
  constructor(status: number, message: string) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

/** Key/value storage, the browser's localStorage in the app. */
export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export const TOKEN_KEY = 'zelvix.token';
export const CLIENT_ID_KEY = 'zelvix.clientId';
// Header values must be ISO-8859-1, so the name sent to the controller is ASCII.
export const CLIENT_NAME = 'Web console';

export type FetchLike = (input: string, init?: RequestInit) => Promise<Response>;

const enc = encodeURIComponent;

export class ApiClient {
  /**
   * Called when the controller refuses the stored token (401): the pairing
   * was revoked or the controller's identity changed, so pairing is needed again.
   */
  onUnauthorized: (() => void) | null = null;
  /** Called whenever the controller answered (whatever the answer). */
  onReachable: (() => void) | null = null;

  /** The message of a request that never reached the other end. */
  unreachableText = '无法连接控制服务：网络不通或控制服务未运行';

  constructor(
    private readonly fetchFn: FetchLike,
    private readonly storage: KeyValueStore,
    private base = '',
    private tokenKey = TOKEN_KEY,
  ) {}

  /**
   * Sends the controller routes somewhere else: '' for the controller this
   * page came from, or a controller's relay prefix at the cloud; the token
   * is kept under `tokenKey` (a pairing token, or the cloud session).
   */
  useTarget(base: string, tokenKey: string): void {
    this.base = base;
    this.tokenKey = tokenKey;
  }

  /** The bearer token of a pairing (or cloud session), or '' when this browser has none. */
  token(): string {
    return this.storage.getItem(this.tokenKey) ?? '';
  }

  setToken(token: string): void {
    if (token) this.storage.setItem(this.tokenKey, token);
    else this.storage.removeItem(this.tokenKey);
  }

  /** A stable id for this browser, so the controller can tell local apps apart. */
  clientId(): string {
    let id = this.storage.getItem(CLIENT_ID_KEY);
    if (!id) {
      id = 'web-' + Math.random().toString(36).slice(2, 10);
      this.storage.setItem(CLIENT_ID_KEY, id);
    }
    return id;
  }

  async request<T>(method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<T> {
    const headers: Record<string, string> = {
      'X-Zelvix-Client': this.clientId(),
      'X-Zelvix-Client-Name': CLIENT_NAME,
    };
    const token = this.token();
    if (token) headers['Authorization'] = `Bearer ${token}`;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    let res: Response;
    try {
      res = await this.fetchFn(this.base + path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        signal,
        cache: 'no-store',
      });
    } catch (err) {
      if ((err as Error)?.name === 'AbortError') throw err;
      // The browser's own text ("Failed to fetch") says nothing more.
      throw new ApiError(0, this.unreachableText);
    }
    this.onReachable?.();
    const text = await res.text();
    let env: Envelope<T> | undefined;
    try {
      env = text ? (JSON.parse(text) as Envelope<T>) : undefined;
    } catch {
      env = undefined;
    }
    if (!env || typeof env.code !== 'number') {
      if (!res.ok) throw new ApiError(res.status, `请求失败（HTTP ${res.status}）${text ? '：' + text.trim().slice(0, 200) : ''}`);
      throw new ApiError(res.status, '控制服务返回了无法识别的应答');
    }
    if (res.status === 401 && token) this.onUnauthorized?.();
    if (env.code !== 0 || !res.ok) {
      throw new ApiError(res.status, this.failureText(res, env.message || `请求失败（HTTP ${res.status}）`));
    }
    return env.data as T;
  }

  /**
   * Through the cloud relay, the controller's own answers carry
   * X-Zelvix-Relay; a failure without it is the cloud's, and a time-out or
   * a broken relay says so in front of the cloud's (terse) text. The
   * offline answer (503) already says it plainly.
   */
  private failureText(res: Response, text: string): string {
    if (!this.base || res.headers.get('X-Zelvix-Relay')) return text;
    if (res.status === 504) return `控制器未在时限内应答（云端中继超时）：${text}`;
    if (res.status === 502) return `云端中继失败：${text}`;
    return text;
  }

  // Controller and access.
  info() { return this.request<ControllerInfo>('GET', '/api/controller/info'); }
  session() { return this.request<Session>('GET', '/api/controller/session'); }
  pair(code: string, name: string) { return this.request<PairCredential>('POST', '/api/controller/pair', { code, name }); }
  clients() { return this.request<PairedClient[] | null>('GET', '/api/controller/clients'); }
  revoke(id: string) { return this.request<void>('DELETE', `/api/controller/clients/${enc(id)}`); }
  pairingCode() { return this.request<{ code: string }>('GET', '/api/controller/pairing-code'); }
  cloudLink() { return this.request<CloudLink>('GET', '/api/controller/cloud'); }
  /** Forgets the controller's cloud enrolment (local users only). */
  unlinkCloud() { return this.request<CloudLink>('DELETE', '/api/controller/cloud'); }

  // Models.
  models() { return this.request<Descriptor[]>('GET', '/api/models'); }
  model(name: string) { return this.request<Descriptor>('GET', `/api/models/${enc(name)}`); }

  // Devices.
  devices() { return this.request<Device[] | null>('GET', '/api/devices'); }
  refresh() { return this.request<Device[] | null>('POST', '/api/devices/refresh'); }
  reinit() { return this.request<Device[] | null>('POST', '/api/devices/reinit'); }
  configure(iface: string, c: Configuration) { return this.request<Device[] | null>('PUT', `/api/devices/${enc(iface)}/configuration`, c); }
  resetConfiguration(iface: string) { return this.request<Device[] | null>('DELETE', `/api/devices/${enc(iface)}/configuration`); }
  setJoints(iface: string, mode: string, values: number[], signal?: AbortSignal) {
    return this.request<void>('POST', `/api/devices/${enc(iface)}/joints`, { mode, values }, signal);
  }
  setSpeed(iface: string, values: number[]) { return this.request<void>('POST', `/api/devices/${enc(iface)}/speed`, { values }); }
  setTorque(iface: string, values: number[]) { return this.request<void>('POST', `/api/devices/${enc(iface)}/torque`, { values }); }
  enable(iface: string) { return this.request<void>('POST', `/api/devices/${enc(iface)}/enable`); }
  disable(iface: string) { return this.request<void>('POST', `/api/devices/${enc(iface)}/disable`); }
  clearErrors(iface: string) { return this.request<void>('POST', `/api/devices/${enc(iface)}/clear-errors`); }
  settings(iface: string, signal?: AbortSignal) { return this.request<HandSettings>('GET', `/api/devices/${enc(iface)}/settings`, undefined, signal); }
  home(iface: string) { return this.request<void>('POST', `/api/devices/${enc(iface)}/home`); }
  readState(iface: string, kind: string, signal?: AbortSignal) {
    return this.request<StateReading>('GET', `/api/devices/${enc(iface)}/state?kind=${enc(kind)}`, undefined, signal);
  }
  writeState(iface: string, kind: string, offset: number, values: number[]) {
    return this.request<void>('POST', `/api/devices/${enc(iface)}/state`, { kind, offset, values });
  }
  tactile(iface: string, finger: number, signal?: AbortSignal) {
    return this.request<Tactile>('GET', `/api/devices/${enc(iface)}/tactile?finger=${finger}`, undefined, signal);
  }
  deviceInfo(iface: string) { return this.request<DeviceInfo>('GET', `/api/devices/${enc(iface)}/info`); }
  canCommand(iface: string, command: string, operation: 'read' | 'write', values: number[]) {
    return this.request<CANCommandResult>('POST', `/api/devices/${enc(iface)}/can-commands/${enc(command)}`, { operation, values });
  }

  // Gestures.
  gestures() { return this.request<Gesture[] | null>('GET', '/api/gestures'); }
  gesture(name: string) { return this.request<Gesture>('GET', `/api/gestures/${enc(name)}`); }
  saveGesture(g: Gesture) { return this.request<Gesture>('POST', '/api/gestures', g); }
  deleteGesture(name: string) { return this.request<void>('DELETE', `/api/gestures/${enc(name)}`); }
  playGesture(iface: string, name: string) { return this.request<void>('POST', `/api/devices/${enc(iface)}/gestures/${enc(name)}/play`); }
  stopGesture(iface: string) { return this.request<void>('POST', `/api/devices/${enc(iface)}/gestures/stop`); }

  // Dances.
  dances() { return this.request<Dance[] | null>('GET', '/api/dances'); }
  dance(name: string) { return this.request<Dance>('GET', `/api/dances/${enc(name)}`); }
  saveDance(d: Dance) { return this.request<Dance>('POST', '/api/dances', d); }
  deleteDance(name: string) { return this.request<void>('DELETE', `/api/dances/${enc(name)}`); }
  playDance(name: string, req: PlayDanceRequest) { return this.request<DanceStatus>('POST', `/api/dances/${enc(name)}/play`, req); }
  stopDance() { return this.request<void>('POST', '/api/dances/stop'); }
  updateDanceParams(req: PlayDanceRequest) { return this.request<DanceStatus>('POST', '/api/dances/params', req); }
  danceStatus() { return this.request<DanceStatus>('GET', '/api/dances/status'); }

  // The latched stop of every hand.
  stopStatus() { return this.request<StopState>('GET', '/api/stop'); }
  stopAll(signal?: AbortSignal) { return this.request<StopState>('POST', '/api/stop', undefined, signal); }
  releaseStop() { return this.request<StopState>('DELETE', '/api/stop'); }
}

/** A readable text for any failure, for banners and toasts. */
export function errorText(err: unknown): string {
  if (err instanceof ApiError) return err.message;
  if (err instanceof Error) return err.message;
  return String(err);
}
