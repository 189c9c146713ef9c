// Application-wide state: the API client, the event stream and the signals
// that views read. Views subscribe to what they need; nothing polls here.
import { signal, computed } from '@preact/signals';
import { ApiClient, ApiError, errorText } from './api/client';
import { CloudClient } from './api/cloud';
import { EventStream, eventsURL, type ConnectionState, type SocketLike } from './api/events';
import { controllerTarget, detectMode, type ConsoleMode } from './api/mode';
import { StopTracker, type StopView } from './stopState';
import type { CloudAccount, CloudDevice, ControllerInfo, DanceStatus, Descriptor, Device, Gesture } from './api/types';
import { controllerId } from './router';

/** The controller routes: the page's own controller, or one relayed by the cloud. */
export const api = new ApiClient((input, init) => fetch(input, init), window.localStorage);
/** The cloud service's own routes (cloud console only). */
export const cloud = new CloudClient((input, init) => fetch(input, init), window.localStorage);

/** Which program served the page; null until it is known. */
export const mode = signal<ConsoleMode | null>(null);
/** Cloud console: the signed-in account, and whether the stored session was checked. */
export const account = signal<CloudAccount | null>(null);
export const sessionChecked = signal(false);
/** Cloud console: the controller the views operate, and whether it is connected to the cloud. */
export const cloudDevice = signal<CloudDevice | null>(null);
export const controllerOnline = signal(true);
/** Bumped when a cloud controller comes back, so the open view starts afresh. */
export const viewEpoch = signal(0);

export const events = new EventStream(
  eventsURL(window.location),
  () => api.token(),
  (url, protocols) => new WebSocket(url, protocols) as unknown as SocketLike,
);

export const connection = signal<ConnectionState>('closed');
events.onState((s) => (connection.value = s));

export const info = signal<ControllerInfo | null>(null);
export const models = signal<Map<string, Descriptor>>(new Map());
export const devices = signal<Device[]>([]);
export const devicesLoaded = signal(false);
export const danceStatus = signal<DanceStatus | null>(null);
/** True when this browser must pair before it may use the API. */
export const needsPairing = signal(false);

api.onUnauthorized = () => {
  api.setToken('');
  events.stop();
  if (mode.value === 'cloud') signedOut();
  else needsPairing.value = true;
};

// The cloud refused the session (expired, or signed out elsewhere): back to
// the sign-in page, the stored token is gone.
cloud.http.onUnauthorized = () => {
  cloud.setToken('');
  events.stop();
  signedOut();
};

function signedOut(): void {
  account.value = null;
  cloudDevice.value = null;
}

// Snapshots fetched over HTTP race the event stream: an answer that was
// computed before an event may arrive after it. Each event bumps its
// generation, and a snapshot is applied only when no event of its kind came
// while it was being fetched, so an older answer never replaces newer state.
const generation = { devices: 0, dance: 0 };

events.on('devices', (list) => {
  generation.devices++;
  devices.value = list ?? [];
  devicesLoaded.value = true;
});
events.on('dance-status', (s) => {
  generation.dance++;
  // Events carry no step progress: the last fetched one stays while the
  // same run plays, until the next fetch replaces it.
  const prev = danceStatus.value;
  const sameRun = s.state === 'playing' && prev?.state === 'playing' && prev.startedAt === s.startedAt;
  danceStatus.value = !s.progress && sameRun && prev.progress ? { ...s, progress: prev.progress } : s;
});

/** Fetches the device list and the dance status, keeping newer event state. */
async function loadSnapshot(): Promise<void> {
  const seen = { ...generation };
  const [devs, status] = await Promise.all([api.devices(), api.danceStatus()]);
  if (generation.devices === seen.devices) {
    devices.value = devs ?? [];
    devicesLoaded.value = true;
  }
  if (generation.dance === seen.dance) danceStatus.value = status;
}

/** Fetches the dance status (with its step progress), unless an event
 * arrived meanwhile. */
export async function refreshDanceStatus(): Promise<void> {
  const seen = generation.dance;
  const status = await api.danceStatus();
  if (generation.dance === seen) danceStatus.value = status;
}

/**
 * What the controller says of its latched stop (null while unknown: never
 * asked yet, or the link to it is down), and this page's own stop requests.
 */
export const stopView = signal<StopView>({ engaged: null, sending: false, overdue: false, failure: null });
/** A stop unanswered this long is shown as not confirmed (it may yet arrive). */
export const STOP_CONFIRM_MS = 2000;
/** And this long, as failed: a network that drops packets never answers. */
export const STOP_GIVE_UP_MS = 10_000;
const stop = new StopTracker((v) => (stopView.value = v));
/** True only while the controller has confirmed the stop as latched. */
export const estop = computed(() => stopView.value.engaged === true);

events.on('estop', (s) => stop.confirmed(!!s.engaged));
// Events may be missed while the stream is down: the latch is not known
// again until the controller has been asked.
events.onState((s) => {
  if (s !== 'open') stop.linkLost();
});

async function loadStopState(): Promise<void> {
  const seen = stop.beginFetch();
  try {
    stop.fetched(seen, !!(await api.stopStatus()).engaged);
  } catch {
    /* unreachable, or an older controller without the stop: still unknown */
  }
}

// The controller answers again: the event stream follows at once rather
// than after its back-off.
api.onReachable = () => events.reconnectNow();

// Events missed while the stream was down: the device list, the dance and
// the stop may all have changed meanwhile. The first opening counts too: the
// page's first snapshot may have been taken before the stream was open, and
// whatever changed in between came as an event nobody received.
events.onState((s) => {
  if (s !== 'open' || needsPairing.value) return;
  void loadStopState();
  void (async () => {
    try {
      await loadSnapshot();
    } catch {
      /* the next event or reconnect brings them */
    }
  })();
});

// The cloud says whether the controller is connected: once when the stream
// opens, then on every change. When it comes back, what the views show may
// be stale: fetch afresh and restart the open view.
events.on('controller-online', (d) => {
  const was = controllerOnline.value;
  controllerOnline.value = d.online;
  if (!d.online) stop.linkLost();
  if (d.online && !was) {
    viewEpoch.value++;
    void reloadController();
  }
});

async function reloadController(): Promise<void> {
  void loadStopState();
  try {
    const [list] = await Promise.all([models.value.size ? Promise.resolve(null) : api.models(), loadSnapshot()]);
    if (list) models.value = new Map(list.map((d) => [d.model, d]));
  } catch {
    /* offline again: the next "controller-online" brings it back */
  }
}

/**
 * Latches the stop of every hand; the answer comes when all hold still. A
 * request that fails leaves an alarm (stopView.failure) until a stop is
 * confirmed; it never counts as latched.
 */
export async function stopAllHands(): Promise<void> {
  stop.stopSent();
  const abort = new AbortController();
  const overdue = setTimeout(() => stop.stopOverdue(), STOP_CONFIRM_MS);
  const giveUp = setTimeout(() => abort.abort(), STOP_GIVE_UP_MS);
  try {
    stop.stopAnswered(!!(await api.stopAll(abort.signal))?.engaged);
  } catch (err) {
    stop.stopFailed(abort.signal.aborted ? `控制器 ${STOP_GIVE_UP_MS / 1000} 秒内没有答复` : errorText(err));
    // The request may have arrived although its answer did not.
    await loadStopState();
  } finally {
    clearTimeout(overdue);
    clearTimeout(giveUp);
  }
}

export async function releaseStop(): Promise<void> {
  try {
    stop.confirmed(!!(await api.releaseStop())?.engaged);
  } catch (err) {
    notifyError(err, '解除急停失败：');
    await loadStopState();
  }
}

/**
 * The controller's word on the devices is current: the link is up and, in
 * the cloud console, the controller itself is connected to the cloud.
 */
export const controllerLive = computed(() => connection.value === 'open' && (mode.value !== 'cloud' || controllerOnline.value));

/**
 * Gestures this browser started, by interface, with the time by which they
 * have surely ended (the sum of their holds). Other clients' playbacks are
 * seen only through the read-back.
 */
export const localGestures = signal<Map<string, { name: string; until: number }>>(new Map());

export function noteGestureStarted(iface: string, g: Gesture, model: string): void {
  const steps = g.models[model]?.steps ?? [];
  const ms = steps.reduce((sum, st) => sum + Math.max(0, st.holdMs ?? 0), 0) + 1000;
  const next = new Map(localGestures.value);
  next.set(iface, { name: g.name, until: Date.now() + ms });
  localGestures.value = next;
}

export function noteGestureStopped(iface: string): void {
  if (!localGestures.value.has(iface)) return;
  const next = new Map(localGestures.value);
  next.delete(iface);
  localGestures.value = next;
}

/**
 * Cloud users who sent a motion request for a hand, by interface, with the
 * time until which they count as driving it.
 */
export const cloudDrivers = signal<Map<string, { user: string; until: number }>>(new Map());
/** How long a cloud user's last motion request marks the hand as theirs. */
export const CLOUD_DRIVER_HOLD_MS = 3000;
events.on('cloud-driver', (d) => {
  const next = new Map(cloudDrivers.value);
  next.set(d.iface, { user: d.user, until: Date.now() + CLOUD_DRIVER_HOLD_MS });
  cloudDrivers.value = next;
});

export function descriptorOf(model: string | undefined): Descriptor | undefined {
  return model ? models.value.get(model) : undefined;
}

export function deviceByIface(iface: string): Device | undefined {
  return devices.value.find((d) => d.iface === iface);
}

// Notices: short messages in the corner; errors stay until dismissed.
export interface Notice { id: number; kind: 'error' | 'info' | 'success'; text: string }
export const notices = signal<Notice[]>([]);
let nextNotice = 1;

export function notify(kind: Notice['kind'], text: string): void {
  const id = nextNotice++;
  notices.value = [...notices.value.slice(-4), { id, kind, text }];
  if (kind !== 'error') setTimeout(() => dismiss(id), 4000);
}

export function notifyError(err: unknown, prefix = ''): void {
  notify('error', prefix + errorText(err));
}

export function dismiss(id: number): void {
  notices.value = notices.value.filter((n) => n.id !== id);
}

/** Loads what every view needs and opens the event stream. */
export async function bootstrap(): Promise<void> {
  if (mode.value === null) mode.value = await detectMode((input, init) => fetch(input, init));
  if (mode.value === 'cloud') {
    await bootstrapCloud();
    return;
  }
  try {
    info.value = await api.info();
  } catch (err) {
    notifyError(err, '读取控制器信息失败：');
    return;
  }
  if (info.value.authRequired && !api.token()) {
    needsPairing.value = true;
    return;
  }
  needsPairing.value = false;
  events.start();
  try {
    const [list] = await Promise.all([api.models(), loadSnapshot()]);
    models.value = new Map((list ?? []).map((d) => [d.model, d]));
  } catch (err) {
    // A refused token has already sent us back to pairing (onUnauthorized).
    if ((err as { status?: number }).status === 401) return;
    notifyError(err, '加载失败：');
  }
}

/** Cloud console: checks the stored session, then opens the controller of the address. */
async function bootstrapCloud(): Promise<void> {
  if (cloud.token()) {
    try {
      account.value = await cloud.session();
    } catch (err) {
      // 401 has already cleared the token (onUnauthorized).
      if (!(err instanceof ApiError && err.status === 401)) notifyError(err, '读取账号失败：');
    }
  }
  sessionChecked.value = true;
  if (account.value) await openController(controllerId.value);
}

/** Cloud console: after sign-in or registration. */
export async function signedIn(a: CloudAccount): Promise<void> {
  account.value = a;
  await openController(controllerId.value);
}

export async function signOut(): Promise<void> {
  events.stop();
  try {
    await cloud.logout();
  } catch {
    /* the token is forgotten anyway */
  }
  signedOut();
  window.location.hash = '#/cloud';
}

let opening = 0;

/**
 * Cloud console: points the controller views at controller `id` (its relay
 * routes and its event stream at the cloud), or at none for the account page.
 */
export async function openController(id: string | null): Promise<void> {
  const mine = ++opening;
  events.stop();
  generation.devices++;
  generation.dance++;
  stop.reset();
  devices.value = [];
  devicesLoaded.value = false;
  danceStatus.value = null;
  models.value = new Map();
  info.value = null;
  cloudDevice.value = null;
  controllerOnline.value = true;
  if (!id || !account.value) return;
  const t = controllerTarget('cloud', window.location, id);
  api.useTarget(t.apiBase, t.tokenKey);
  events.retarget(t.eventsURL, t.subprotocol, t.tokenPrefix);
  needsPairing.value = false;
  try {
    const dev = ((await cloud.devices()) ?? []).find((d) => d.id === id);
    if (mine !== opening) return;
    if (!dev) {
      notify('error', `此账号下没有控制器 ${id}`);
      return;
    }
    cloudDevice.value = dev;
    controllerOnline.value = dev.online;
  } catch (err) {
    if (!(err instanceof ApiError && err.status === 401)) notifyError(err, '读取控制器列表失败：');
    return;
  }
  events.start();
  if (controllerOnline.value) await reloadController();
}
