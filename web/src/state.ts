// Application-wide state: the API client, the event stream and the signals
// that views read. Views subscribe to what they need; nothing polls here.
import { signal, computed } from '@preact/signals';
import { ApiClient, errorText } from './api/client';
import { EventStream, eventsURL, type ConnectionState, type SocketLike } from './api/events';
import type { ControllerInfo, DanceStatus, Descriptor, Device } from './api/types';

export const api = new ApiClient((input, init) => fetch(input, init), window.localStorage);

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
  needsPairing.value = true;
};

events.on('devices', (list) => {
  devices.value = list ?? [];
  devicesLoaded.value = true;
});
events.on('dance-status', (s) => (danceStatus.value = s));

export const onlineDevices = computed(() => devices.value.filter((d) => d.online));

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

export async function loadDevices(): Promise<void> {
  devices.value = (await api.devices()) ?? [];
  devicesLoaded.value = true;
}

/** Loads what every view needs and opens the event stream. */
export async function bootstrap(): Promise<void> {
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
    const [list, devs, status] = await Promise.all([api.models(), api.devices(), api.danceStatus()]);
    models.value = new Map((list ?? []).map((d) => [d.model, d]));
    devices.value = devs ?? [];
    devicesLoaded.value = true;
    danceStatus.value = status;
  } catch (err) {
    // A refused token has already sent us back to pairing (onUnauthorized).
    if ((err as { status?: number }).status === 401) return;
    notifyError(err, '加载失败：');
  }
}
