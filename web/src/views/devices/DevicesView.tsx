// The attached hands: what probing found, what is in force, manual model
// and side overrides, and the rescan and reconnect operations. The list is
// kept live by the "devices" events; operations also apply their answer.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import { ApiError, errorText } from '../../api/client';
import type { Device } from '../../api/types';
import { href } from '../../router';
import { api, controllerLive, descriptorOf, devices, devicesLoaded, models, notify } from '../../state';
import { Button, Card, Empty, ErrorBox, ModelBadge, OnlineBadge, confirmDialog, sideText } from '../../ui/components';
import { FaultBadge } from '../../ui/FaultBadge';
import { connectionHint, identityDiffers, overrideChoices } from './devices';
import './devices.css';

type ConnOp = 'refresh' | 'reinit';
const OP_TEXT: Record<ConnOp, { busy: string; done: string; fail: string }> = {
  refresh: { busy: '正在重新识别已连接的设备…', done: '重新识别完成', fail: '重新识别失败' },
  reinit: { busy: '正在重新连接全部设备…', done: '重新连接完成', fail: '重新连接失败' },
};

export function DevicesView() {
  const [op, setOp] = useState<ConnOp | null>(null);
  const [opError, setOpError] = useState<{ text: string; hint: string | null } | null>(null);

  const run = async (which: ConnOp) => {
    if (op) return;
    if (which === 'reinit') {
      const ok = await confirmDialog('重新连接设备', '将关闭并重新打开所有 CAN 接口，再重新识别每只手。正在播放的手势和手势舞会停止。', { confirmText: '重新连接' });
      if (!ok) return;
    }
    setOp(which);
    setOpError(null);
    try {
      const list = which === 'refresh' ? await api.refresh() : await api.reinit();
      devices.value = list ?? [];
      devicesLoaded.value = true;
      notify('success', `${OP_TEXT[which].done}：共 ${(list ?? []).length} 台设备`);
    } catch (err) {
      setOpError({ text: errorText(err), hint: err instanceof ApiError ? connectionHint(err.status) : null });
    } finally {
      setOp(null);
    }
  };

  const list = devices.value;
  return (
    <div class="view devices-view">
      <div class="dv-head">
        <h2>设备</h2>
        <div class="row">
          <Button busy={op === 'refresh'} disabled={op !== null} onClick={() => void run('refresh')} title="重新探测已打开接口上的手">重新识别</Button>
          <Button busy={op === 'reinit'} disabled={op !== null} onClick={() => void run('reinit')} title="关闭并重新打开所有接口">重新连接</Button>
        </div>
      </div>
      {op && <div class="banner dv-busy" role="status" data-testid="devices-busy"><span class="spinner" /> {OP_TEXT[op].busy}（最长约 10 秒）</div>}
      {opError && (
        <div data-testid="devices-op-error">
          <ErrorBox text={opError.text} />
          {opError.hint && <p class="hint">{opError.hint}</p>}
        </div>
      )}
      {!devicesLoaded.value ? (
        <Empty>正在读取设备列表…</Empty>
      ) : list.length === 0 ? (
        <Card>
          <div class="dv-empty" data-testid="devices-empty">
            <p><strong>还没有设备。</strong></p>
            <p class="hint">控制器启动后会在后台初始化 CAN 接口并识别灵巧手，完成后列表会自动出现。若已连接的手没有出现，请检查接线与电源后点击“重新识别”或“重新连接”。</p>
          </div>
        </Card>
      ) : (
        <div class="dv-grid">
          {list.map((d) => <DeviceCard key={d.iface} device={d} locked={op !== null} />)}
        </div>
      )}
    </div>
  );
}

function identityText(model: string | undefined, side: string | undefined): string {
  if (!model) return `未识别（${sideText(side)}）`;
  const desc = descriptorOf(model);
  return `${desc?.displayName ?? model} · ${sideText(side)}`;
}

function DeviceCard({ device: d, locked }: { device: Device; locked: boolean }) {
  const desc = descriptorOf(d.model);
  const [editing, setEditing] = useState(false);
  const [resetBusy, setResetBusy] = useState(false);
  const [resetError, setResetError] = useState<string | null>(null);

  const reset = async () => {
    setResetBusy(true);
    setResetError(null);
    try {
      devices.value = (await api.resetConfiguration(d.iface)) ?? [];
      notify('success', `${d.iface} 已恢复为自动识别结果`);
    } catch (err) {
      setResetError(errorText(err));
    } finally {
      setResetBusy(false);
    }
  };

  return (
    <section class={`card dv-card ${d.online ? '' : 'is-offline'}`} data-testid={`device-${d.iface}`} data-online={d.online ? 'true' : 'false'}>
      <header class="dv-card-head" style={{ '--model-color': desc?.color ?? 'var(--border)' } as JSX.CSSProperties}>
        <div class="dv-title">
          <ModelBadge model={d.model} name={desc?.displayName} color={desc?.color} />
          <span class="dv-name" data-testid="device-name">{desc?.displayName ?? (d.model || '未识别的设备')}</span>
        </div>
        <span class="dv-badges">
          <FaultBadge device={d} />
          <OnlineBadge online={d.online} connected={controllerLive.value} testid="device-online" />
        </span>
      </header>
      <div class="card-body">
        <dl class="kv dv-kv">
          <dt>接口</dt><dd class="mono">{d.iface}{d.backend ? ` · ${d.backend}` : ''} · {d.protocol}</dd>
          <dt>左右手</dt><dd data-testid="device-side">{sideText(d.side)}</dd>
          <dt>自动识别</dt><dd>{identityText(d.detectedModel, d.detectedSide)}</dd>
          <dt>当前生效</dt>
          <dd>
            {identityText(d.model, d.side)}
            {d.override ? <span class="badge badge-warn dv-tag">人工配置</span> : identityDiffers(d) ? null : <span class="badge dv-tag">自动</span>}
          </dd>
          {d.nodeId ? (<><dt>节点 ID</dt><dd>{d.nodeId}</dd></>) : null}
          {d.idPath && (<><dt>硬件路径</dt><dd class="mono wrap">{d.idPath}</dd></>)}
        </dl>
        {!d.online && (
          <p class="hint dv-offline-hint">
            {d.model && !desc ? `型号 ${d.model} 没有可用的描述，无法控制。` : '未能识别或驱动这只手；可以人工指定型号与左右手，或检查连接后重新识别。'}
          </p>
        )}
        <ErrorBox text={resetError} />
        {editing && <OverrideForm device={d} onDone={() => setEditing(false)} />}
        <div class="dv-actions">
          <a class={`btn ${d.online ? 'btn-primary' : ''}`} href={href({ view: 'control', iface: d.iface })} data-testid="device-control-link">
            {d.online ? '控制' : '查看'}
          </a>
          {!editing && <Button disabled={locked} onClick={() => setEditing(true)}>人工配置</Button>}
          {d.override && <Button busy={resetBusy} disabled={locked} onClick={() => void reset()}>恢复自动识别</Button>}
        </div>
      </div>
    </section>
  );
}

function OverrideForm({ device: d, onDone }: { device: Device; onDone: () => void }) {
  const choices = overrideChoices(models.value.values(), d);
  const [model, setModel] = useState(d.override?.model ?? (d.model || choices[0]?.model || ''));
  const [side, setSide] = useState(d.override?.side ?? (d.side === 'left' || d.side === 'right' ? d.side : 'left'));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      devices.value = (await api.configure(d.iface, { model, side })) ?? [];
      notify('success', `${d.iface} 已配置为 ${model} ${sideText(side)}`);
      onDone();
    } catch (err) {
      // The controller's validation text says what is wrong (protocol, node id…).
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="dv-override" onSubmit={submit} data-testid="override-form">
      <div class="dv-override-fields">
        <label>
          型号
          <select value={model} onChange={(e) => setModel(e.currentTarget.value)} data-testid="override-model">
            {choices.length === 0 && <option value="">（没有适用于 {d.protocol} 接口的型号）</option>}
            {choices.map((m) => <option key={m.model} value={m.model}>{m.model} · {m.displayName}</option>)}
          </select>
        </label>
        <label>
          左右手
          <select value={side} onChange={(e) => setSide(e.currentTarget.value)} data-testid="override-side">
            <option value="left">左手</option>
            <option value="right">右手</option>
          </select>
        </label>
      </div>
      <p class="hint">只列出 {d.protocol} 接口可用的型号。人工配置会保存在控制器上，重新识别后仍然生效。</p>
      <ErrorBox text={error} />
      <div class="row">
        <Button type="submit" variant="primary" busy={busy}>应用</Button>
        <Button disabled={busy} onClick={onDone}>取消</Button>
      </div>
    </form>
  );
}
