import { expect, test } from 'vitest';
import type { Device } from '../../api/types';
import { catalogue } from '../control/catalogue.testutil';
import { connectionHint, identityDiffers, overrideChoices } from './devices';

const dev = (over: Partial<Device>): Device => ({ iface: 'can0', protocol: 'CAN', model: 'R2', side: 'left', detectedModel: 'R2', detectedSide: 'left', online: true, ...over });

test.each([
  ['CAN', ['R2', 'R3', 'R4', 'R5', 'T2', 'T3', 'T4']],
  ['CANFD', ['R7', 'T6', 'T8']],
])('a %s interface is offered the models of its protocol', (protocol, models) => {
  expect(overrideChoices(catalogue(), dev({ protocol })).map((d) => d.model)).toEqual(models);
});

test.each([
  ['as detected', {}, false],
  ['another model', { model: 'T2' }, true],
  ['another side', { side: 'right' }, true],
  ['nothing detected, nothing in force', { model: '', detectedModel: undefined, side: 'unknown', detectedSide: undefined }, false],
])('identity differs: %s', (_n, over, expected) => {
  expect(identityDiffers(dev(over))).toBe(expected);
});

test('busy and time-out failures get a hint; others none', () => {
  expect(connectionHint(409)).toContain('仍在进行');
  expect(connectionHint(504)).toContain('超时');
  expect(connectionHint(500)).toBeNull();
});
