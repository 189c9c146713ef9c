// The fault badge of a hand (device list and control view) and the control
// view's fault notice with its clear button.
import type { Device } from '../api/types';
import { canClearFaults, deviceName, faultSummary } from '../faults';
import { clearFaults, faultsOf } from '../faultWatch';
import { controllerLive, descriptorOf, estop } from '../state';
import { useAction, Button } from './components';

export function FaultBadge({ device }: { device: Device }) {
  const list = faultsOf(device);
  // With the controller's word not current, faults are as unknown as the rest.
  if (!device.online || !controllerLive.value || list.length === 0) return null;
  return (
    <span class="badge badge-fault" data-testid="fault-badge" title={faultSummary(list)}>
      故障 {list.length}
    </span>
  );
}

export function FaultNotice({ device }: { device: Device }) {
  const list = faultsOf(device);
  const desc = descriptorOf(device.model);
  const [busy, clear] = useAction(() => clearFaults(device));
  if (!device.online || !controllerLive.value || list.length === 0) return null;
  return (
    <div class="banner banner-danger fault-banner" role="alert" data-testid="fault-banner">
      <span>
        <strong>{deviceName(device)} 报告故障：</strong>{faultSummary(list)}。
        {!canClearFaults(desc) && <span data-testid="fault-no-clear">此型号没有清除故障的指令：请排除原因后重新上电。</span>}
      </span>
      {canClearFaults(desc) && (
        <Button variant="danger" busy={busy} disabled={estop.value} onClick={() => void clear()} data-testid="fault-clear"
          title={estop.value ? '急停已触发：清除故障会让故障关节重新出力，解除急停后才能清除' : undefined}>清除故障</Button>
      )}
    </div>
  );
}
