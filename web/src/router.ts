// Hash routes, so that every view has an address that survives a reload and
// needs nothing from the server beyond index.html.
//
// In the cloud console the controller views sit below the controller they
// operate: "#/c/{controller id}/devices/sim0"; "#/cloud" is the account's
// page (controllers, codes, invites).
import { signal } from '@preact/signals';

export type Route =
  | { view: 'devices' }
  | { view: 'control'; iface: string }
  | { view: 'canlog' }
  | { view: 'gestures' }
  | { view: 'dances' }
  | { view: 'teleop' }
  | { view: 'access' }
  | { view: 'cloud' };

export interface Location {
  /** The cloud controller the views operate, or null (local console, or the account page). */
  controller: string | null;
  route: Route;
}

function segments(hash: string): string[] {
  return hash.replace(/^#\/?/, '').split('/').filter(Boolean).map((p) => {
    try {
      return decodeURIComponent(p);
    } catch {
      return p;
    }
  });
}

function routeOf(parts: string[]): Route {
  switch (parts[0]) {
    case 'devices':
      return parts[1] ? { view: 'control', iface: parts[1] } : { view: 'devices' };
    case 'canlog':
    case 'gestures':
    case 'dances':
    case 'teleop':
    case 'access':
    case 'cloud':
      return { view: parts[0] };
    default:
      return { view: 'devices' };
  }
}

export function parseLocation(hash: string): Location {
  const parts = segments(hash);
  if (parts[0] === 'c' && parts[1]) return { controller: parts[1], route: routeOf(parts.slice(2)) };
  return { controller: null, route: routeOf(parts) };
}

/** The address of a route; below `controller` when one is given. */
export function hrefIn(controller: string | null, route: Route): string {
  if (route.view === 'cloud') return '#/cloud';
  const path = route.view === 'control' ? `devices/${encodeURIComponent(route.iface)}` : route.view;
  return controller ? `#/c/${encodeURIComponent(controller)}/${path}` : `#/${path}`;
}

// Unit tests import the parsing above without a browser.
const browser = typeof window !== 'undefined';
const initial = parseLocation(browser ? window.location.hash : '');
export const route = signal<Route>(initial.route);
/** The cloud controller of the current address (null in the local console). */
export const controllerId = signal<string | null>(initial.controller);
if (browser) {
  window.addEventListener('hashchange', () => {
    const loc = parseLocation(window.location.hash);
    controllerId.value = loc.controller;
    route.value = loc.route;
  });
}

/** The address of a route for the controller being operated now. */
export function href(r: Route): string {
  return hrefIn(controllerId.value, r);
}
