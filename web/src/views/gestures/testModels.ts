// Small descriptors for the unit tests of the gesture and dance editors.
import type { Descriptor } from '../../api/types';

/** A classic CAN hand: joints fall back to their defaults when a pose omits them. */
export const CAN_HAND: Descriptor = {
  model: 'C1',
  family: 'can',
  displayName: 'C1',
  capabilities: ['setJoints'],
  joints: [
    { id: 'thumb', name: '拇指', min: 0, max: 200, default: 200, group: '拇指' },
    { id: 'index', name: '食指', min: 0, max: 200, default: 50 },
    { id: 'middle', name: '中指', min: 0, max: 200, default: 0, group: '拇指' },
  ],
  controlModes: [{ id: 'pinch', name: '捏取', jointRefs: ['index', 'thumb'] }],
};

/** A CAN FD hand whose position writes must carry every joint. */
export const FULL_HAND: Descriptor = {
  model: 'F1',
  family: 'canfd',
  displayName: 'F1',
  capabilities: ['setJoints'],
  joints: [
    { id: 'a', name: 'A', min: 0, max: 255, default: 128 },
    { id: 'b', name: 'B', min: 0, max: 255, default: 0 },
  ],
  controlModes: [{ id: 'position', name: '位置', jointRefs: ['a', 'b'] }],
  canfd: { adapter: 't8', positionWritePolicy: 'full-vector' },
};

export const REGISTRY = new Map([CAN_HAND, FULL_HAND].map((d) => [d.model, d]));
