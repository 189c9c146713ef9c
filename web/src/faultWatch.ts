// Watches the fault codes of every online hand whose model declares a fault
// read, so that the device list and the control view show a fault however
// the page was opened. One read per hand every few seconds, only while the
// controller's word is current and the page is shown.
import { signal } from '@preact/signals';
import { api, controllerLive, descriptorOf, devices, needsPairing, notify, notifyError } from './state';
import { deviceName, faultNotice, faultRead, faultSummary, jointFaults, type JointFault } from './faults';
import type { Device } from './api/types';
import { errorText } from './api/client';

export const FAULT_POLL_MS = 5000;

export interface FaultState {
  /** The model the reading was made for (a reconfigured hand starts afresh). */
  model: string;
  faults: JointFault[];
  at: number;
}

/** The last fault reading of each hand, by interface. */
export const faults = signal<Map<string, FaultState>>(new Map());

export function faultsOf(dev: Device): JointFault[] {
  const f = faults.value.get(dev.iface);
  return f && f.model === dev.model ? f.faults : [];
}

let polling = false;

async function pollOnce(): Promise<void> {
  if (polling || !controllerLive.value || needsPairing.value || document.hidden) return;
  polling = true;
  try {
    const list = devices.value.filter((d) => d.online && faultRead(descriptorOf(d.model)));
    const readings = await Promise.all(list.map(async (dev) => {
      try {
        const r = await api.readState(dev.iface, 'error');
        return { dev, faults: jointFaults(descriptorOf(dev.model)!, r.values ?? []) };
      } catch {
        return null; // the last reading stays until one succeeds
      }
    }));
    const next = new Map<string, FaultState>();
    for (const dev of list) {
      const before = faults.value.get(dev.iface);
      if (before && before.model === dev.model) next.set(dev.iface, before);
    }
    for (const r of readings) {
      if (!r) continue;
      const before = next.get(r.dev.iface);
      // A hand that begins to report faults says so once; more faults on a
      // hand already shown as faulty only change its badge.
      if (r.faults.length > 0 && !(before?.faults.length)) notify('error', faultNotice(r.dev, r.faults));
      next.set(r.dev.iface, { model: r.dev.model, faults: r.faults, at: Date.now() });
    }
    faults.value = next;
  } finally {
    polling = false;
  }
}

let timer: ReturnType<typeof setInterval> | null = null;

/** Starts watching (once; later calls do nothing). */
export function watchFaults(): void {
  if (timer !== null) return;
  timer = setInterval(() => void pollOnce(), FAULT_POLL_MS);
  void pollOnce();
}

/**
 * Asks the hand to clear its faults, then reads them back: success of the
 * command is not success of the clearing. The notices name the device.
 */
export async function clearFaults(dev: Device): Promise<void> {
  const desc = descriptorOf(dev.model);
  const name = deviceName(dev);
  try {
    await api.clearErrors(dev.iface);
  } catch (err) {
    notifyError(err, `${name} 清除故障失败：`);
    return;
  }
  if (!desc || !faultRead(desc)) {
    notify('info', `已向 ${name} 发送清除故障指令；此型号不能读回故障码，无法核对`);
    return;
  }
  try {
    const left = jointFaults(desc, (await api.readState(dev.iface, 'error')).values ?? []);
    const next = new Map(faults.value);
    next.set(dev.iface, { model: dev.model, faults: left, at: Date.now() });
    faults.value = next;
    if (left.length) notify('error', `已向 ${name} 发送清除故障指令，但仍有故障：${faultSummary(left)}`);
    else notify('success', `${name} 的故障已清除（已读回核对）`);
  } catch (err) {
    notify('error', `已向 ${name} 发送清除故障指令，但读回故障码失败：${errorText(err)}`);
  }
}
