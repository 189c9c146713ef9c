// Per-device control, built from the device's model descriptor alone: the
// tabs shown follow the model's capabilities and declarations.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import type { Descriptor, Device } from '../../api/types';
import { hasCapability, joints, stateReads } from '../../model';
import { href } from '../../router';
import { controllerLive, descriptorOf, deviceByIface, devicesLoaded } from '../../state';
import { Card, Empty, ModelBadge, OnlineBadge, sideText } from '../../ui/components';
import { FaultBadge, FaultNotice } from '../../ui/FaultBadge';
import { CanCommandsPanel } from './CanCommandsPanel';
import { InfoPanel } from './InfoPanel';
import { JointsPanel } from './JointsPanel';
import { StatePanel } from './StatePanel';
import { TactilePanel } from './TactilePanel';
import { tactilePads } from './heat';
import './control.css';

type Tab = 'joints' | 'state' | 'tactile' | 'commands' | 'info';

function tabsFor(d: Descriptor): { id: Tab; label: string }[] {
  const tabs: { id: Tab; label: string }[] = [];
  if (joints(d).length > 0) tabs.push({ id: 'joints', label: '关节控制' });
  if (stateReads(d).length > 0) tabs.push({ id: 'state', label: '状态数据' });
  if (hasCapability(d, 'tactile') && tactilePads(d).length > 0) tabs.push({ id: 'tactile', label: '触觉' });
  if (hasCapability(d, 'canCommands') && (d.can?.commands?.length ?? 0) > 0) tabs.push({ id: 'commands', label: 'CAN 指令' });
  if (hasCapability(d, 'deviceInfo')) tabs.push({ id: 'info', label: '设备信息' });
  return tabs;
}

export function ControlView({ iface }: { iface: string }) {
  const device = deviceByIface(iface);
  if (!device) {
    return (
      <div class="view control-view">
        <BackLink />
        {devicesLoaded.value ? <Empty>没有接口为“{iface}”的设备。它可能已断开，或设备初始化尚未完成。</Empty> : <Empty>正在读取设备列表…</Empty>}
      </div>
    );
  }
  const desc = descriptorOf(device.model);
  // A new model (after a manual override) starts every panel afresh.
  return <DeviceControl key={`${device.iface}/${device.model}`} device={device} desc={desc} />;
}

function BackLink() {
  return <a class="ct-back" href={href({ view: 'devices' })}>← 返回设备列表</a>;
}

function DeviceControl({ device, desc }: { device: Device; desc: Descriptor | undefined }) {
  const tabs = desc ? tabsFor(desc) : [];
  const [tab, setTab] = useState<Tab>(tabs[0]?.id ?? 'joints');
  const enabled = device.online && !!desc;
  const current = tabs.find((t) => t.id === tab) ?? tabs[0];
  return (
    <div class="view control-view" data-testid="control-view" data-model={device.model}>
      <BackLink />
      <div class="ct-head" style={{ '--model-color': desc?.color ?? 'var(--border)' } as JSX.CSSProperties}>
        <ModelBadge model={device.model} name={desc?.displayName} color={desc?.color} />
        <h2>{desc?.displayName ?? (device.model || '未识别的设备')}</h2>
        <span class="hint">{sideText(device.side)} · <span class="mono">{device.iface}</span> · {device.protocol}</span>
        <OnlineBadge online={device.online} connected={controllerLive.value} testid="device-online" />
        <FaultBadge device={device} />
      </div>
      <FaultNotice device={device} />
      {!device.online && (
        <div class="banner banner-warn" role="status" data-testid="offline-banner">
          设备离线，控制已禁用：控制器没有为这只手建立驱动（未识别、型号未知或连接中断）。可在设备列表中人工指定型号或重新识别。
        </div>
      )}
      {!desc ? (
        <Card><Empty>{device.model ? `控制器没有型号 ${device.model} 的描述，无法生成控制界面。` : '尚未识别型号，无法生成控制界面。'}</Empty></Card>
      ) : (
        <>
          <div class="ct-tabs" role="tablist">
            {tabs.map((t) => (
              <button key={t.id} role="tab" aria-selected={t.id === current?.id} class={`ct-tab ${t.id === current?.id ? 'active' : ''}`} onClick={() => setTab(t.id)} data-testid={`tab-${t.id}`}>
                {t.label}
              </button>
            ))}
          </div>
          {/* Only the shown panel exists, so only it polls the hand. */}
          {current?.id === 'joints' && <JointsPanel iface={device.iface} desc={desc} enabled={enabled} side={device.side} />}
          {current?.id === 'state' && <StatePanel iface={device.iface} desc={desc} enabled={enabled} />}
          {current?.id === 'tactile' && <TactilePanel iface={device.iface} desc={desc} enabled={enabled} />}
          {current?.id === 'commands' && <CanCommandsPanel iface={device.iface} desc={desc} enabled={enabled} />}
          {current?.id === 'info' && <InfoPanel iface={device.iface} enabled={enabled} />}
        </>
      )}
    </div>
  );
}
