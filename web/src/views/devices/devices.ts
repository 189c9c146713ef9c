// Pure helpers of the device list: which models an override may choose,
// how detected and effective identities compare, and the hint that goes
// with a failed connection operation.
import type { Descriptor, Device } from '../../api/types';

/** The bus protocol a model speaks, as device records name it. */
export function modelProtocol(d: Descriptor): string {
  return d.family === 'canfd' ? 'CANFD' : 'CAN';
}

/** Models that can drive a device on this interface (same bus protocol), sorted by name. */
export function overrideChoices(all: Iterable<Descriptor>, device: Device): Descriptor[] {
  return [...all].filter((d) => modelProtocol(d) === device.protocol).sort((a, b) => (a.model < b.model ? -1 : a.model > b.model ? 1 : 0));
}

/** True when the effective identity differs from what probing found. */
export function identityDiffers(d: Device): boolean {
  return (d.detectedModel ?? '') !== (d.model ?? '') || (d.detectedSide ?? 'unknown') !== (d.side || 'unknown');
}

/** An extra line under the controller's message for the failures people can act on. */
export function connectionHint(status: number): string | null {
  switch (status) {
    case 409: return '另一项设备连接操作仍在进行，请等它结束后再试。';
    case 504: return '操作超时：厂家驱动仍可能在后台运行，稍后再试；若持续无响应请重启控制台。';
    case 408: return '请求已取消。';
    default: return null;
  }
}
