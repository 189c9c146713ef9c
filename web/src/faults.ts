// Fault codes of the hands, as the device list and the control view show
// them: which joints report a fault, in words where the model names its
// fault bits, and a text that names the device.
import type { Descriptor, Device } from './api/types';
import { hasCapability, stateReads } from './model';
import { faultText, valueLabel } from './views/control/stateSeries';

export interface JointFault {
  /** The joint (or channel) as the model names it. */
  label: string;
  code: number;
  text: string;
}

/** The hand's fault read, when the model declares one. */
export function faultRead(d: Descriptor | undefined) {
  return stateReads(d).find((r) => r.kind === 'error');
}

/** Whether the model can be asked to clear its faults. */
export function canClearFaults(d: Descriptor | undefined): boolean {
  return hasCapability(d, 'clearErrors');
}

/** The non-zero codes of one reading of the fault read, joint by joint. */
export function jointFaults(d: Descriptor, codes: readonly number[]): JointFault[] {
  const spec = faultRead(d);
  if (!spec) return [];
  return codes.flatMap((c, i) => (Number.isFinite(c) && c !== 0 ? [{ label: valueLabel(d, spec, i, codes.length), code: c, text: faultText(c) }] : []));
}

const SIDE: Record<string, string> = { left: '左手', right: '右手' };

/** A device as notices name it: model, side and interface. */
export function deviceName(dev: Pick<Device, 'iface' | 'model' | 'side'>): string {
  return [dev.model || '未识别的设备', SIDE[dev.side ?? ''] ?? '', dev.iface].filter(Boolean).join(' ');
}

/**
 * One line for the faults of a device. Joints sharing one code are listed
 * together, so six joints with the same fault read as one sentence.
 */
export function faultSummary(faults: readonly JointFault[]): string {
  const byText = new Map<string, string[]>();
  for (const f of faults) byText.set(f.text, [...(byText.get(f.text) ?? []), f.label]);
  return [...byText].map(([text, labels]) => `${labels.join('、')}：${text}`).join('；');
}

/** The notice of a device that has begun to report faults. */
export function faultNotice(dev: Pick<Device, 'iface' | 'model' | 'side'>, faults: readonly JointFault[]): string {
  return `${deviceName(dev)} 报告故障（${faultSummary(faults)}）`;
}
