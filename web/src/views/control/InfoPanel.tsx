// Device identity as the hand reports it (serial, versions).
import { Fragment } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../../api/client';
import type { DeviceInfo } from '../../api/types';
import { api } from '../../state';
import { Button, Card, Empty, ErrorBox, sideText } from '../../ui/components';

const FIELDS: [keyof DeviceInfo, string][] = [
  ['model', '型号'],
  ['handSide', '左右手'],
  ['serialNumber', '序列号'],
  ['deviceUid', '设备 UID'],
  ['mcuUid', '主控芯片 UID'],
  ['softwareVersion', '软件版本'],
  ['hardwareVersion', '硬件版本'],
  ['mechanicalVersion', '机械版本'],
  ['bootloaderVersion', '引导程序版本'],
  ['controlHardwareVersion', '控制板版本'],
  ['interfaceHardwareVersion', '接口板版本'],
  ['adapterHardwareVersion', '转接板版本'],
  ['protocol', '协议'],
  ['protocolVersion', '协议版本'],
  ['nodeId', '节点 ID'],
  ['voltageRange', '电压范围'],
  ['supportedInterfaces', '支持的接口'],
  ['buildTime', '固件构建时间'],
];

export function InfoPanel({ iface, enabled }: { iface: string; enabled: boolean }) {
  const [info, setInfo] = useState<DeviceInfo | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const load = async () => {
    setBusy(true);
    setError(null);
    try {
      setInfo(await api.deviceInfo(iface));
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  useEffect(() => {
    if (enabled) void load();
  }, [iface, enabled]);
  return (
    <Card title="设备信息" actions={<Button busy={busy} disabled={!enabled} onClick={() => void load()}>重新读取</Button>}>
      {!enabled && <p class="hint">设备离线，无法读取设备信息。</p>}
      <ErrorBox text={error && `读取设备信息失败：${error}`} />
      {info ? (
        <dl class="kv" data-testid="device-info">
          {FIELDS.filter(([k]) => info[k] !== undefined && info[k] !== '' && info[k] !== 0).map(([k, label]) => (
            <Fragment key={k}><dt>{label}</dt><dd class={k.endsWith('Uid') || k === 'serialNumber' ? 'mono wrap' : ''}>{k === 'handSide' ? sideText(String(info[k])) : String(info[k])}</dd></Fragment>
          ))}
        </dl>
      ) : !error && enabled && <Empty>正在读取…</Empty>}
    </Card>
  );
}
