import { expect, test } from 'vitest';
import { hrefIn, parseLocation, type Route } from './router';

test.each<[string, string | null, Route]>([
  ['', null, { view: 'devices' }],
  ['#/canlog', null, { view: 'canlog' }],
  ['#/devices/sim0', null, { view: 'control', iface: 'sim0' }],
  ['#/cloud', null, { view: 'cloud' }],
  ['#/c/abc', 'abc', { view: 'devices' }],
  ['#/c/abc/devices/sim%200', 'abc', { view: 'control', iface: 'sim 0' }],
  ['#/c/a%2Fb/dances', 'a/b', { view: 'dances' }],
])('%s is controller %s, %o', (hash, controller, route) => {
  const loc = parseLocation(hash);
  expect(loc).toEqual({ controller, route });
  // The address of what was parsed leads back to it.
  if (hash) expect(parseLocation(hrefIn(controller, route))).toEqual(loc);
});

test('addresses below a cloud controller', () => {
  expect(hrefIn('abc', { view: 'control', iface: 'sim0' })).toBe('#/c/abc/devices/sim0');
  expect(hrefIn('abc', { view: 'cloud' })).toBe('#/cloud');
  expect(hrefIn(null, { view: 'gestures' })).toBe('#/gestures');
});
