// Hash routes, so that every view has an address that survives a reload and
// needs nothing from the server beyond index.html.
import { signal } from '@preact/signals';

export type Route =
  | { view: 'devices' }
  | { view: 'control'; iface: string }
  | { view: 'canlog' }
  | { view: 'gestures' }
  | { view: 'dances' }
  | { view: 'teleop' }
  | { view: 'access' };

export function parseRoute(hash: string): Route {
  const parts = hash.replace(/^#\/?/, '').split('/').filter(Boolean).map((p) => {
    try {
      return decodeURIComponent(p);
    } catch {
      return p;
    }
  });
  switch (parts[0]) {
    case 'devices':
      return parts[1] ? { view: 'control', iface: parts[1] } : { view: 'devices' };
    case 'canlog':
    case 'gestures':
    case 'dances':
    case 'teleop':
    case 'access':
      return { view: parts[0] };
    default:
      return { view: 'devices' };
  }
}

export function href(route: Route): string {
  return route.view === 'control' ? `#/devices/${encodeURIComponent(route.iface)}` : `#/${route.view}`;
}

export const route = signal<Route>(parseRoute(window.location.hash));
window.addEventListener('hashchange', () => (route.value = parseRoute(window.location.hash)));

export function navigate(r: Route): void {
  window.location.hash = href(r);
}
