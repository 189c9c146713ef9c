// Function-code commands of a classic CAN hand, generated from the model
// descriptor: grouped by category, a query button and a write form per
// command, a confirmation before anything marked dangerous is sent, and the
// reply frames as the controller returned them.
import { useState } from 'preact/hooks';
import { errorText } from '../../api/client';
import type { CANCommandResult, CANCommandSpec, Descriptor } from '../../api/types';
import { api, estop } from '../../state';
import { Button, Card, Empty, ErrorBox, LatchedNote, confirmDialog } from '../../ui/components';
import { checkWriteValues, commandGroups, hexByte, hexBytes, hexId, isFixedWrite, valuesFromReply, writeFields, writeLimits } from './canCommands';

export function CanCommandsPanel({ iface, desc, enabled }: { iface: string; desc: Descriptor; enabled: boolean }) {
  const groups = commandGroups(desc);
  if (groups.length === 0) return <Empty>此型号没有声明功能码指令。</Empty>;
  return (
    <div class="ct-cmds">
      <p class="hint">直接向手发送功能码。查询不会移动手；设置会先停止此设备上正在播放的手势或手势舞。标记为“危险”的指令会先请你确认。</p>
      {!enabled && <p class="hint">设备离线，无法发送指令。</p>}
      {groups.map((g) => (
        <Card key={g.category} title={g.title} class="ct-cmd-group">
          <div class="ct-cmd-list">
            {g.commands.map((c) => <CommandRow key={c.id} iface={iface} cmd={c} enabled={enabled} desc={desc} />)}
          </div>
        </Card>
      ))}
    </div>
  );
}

const SOURCE_TEXT = {
  default: '当前为描述中的默认值，不是手的设置',
  query: '来自最近一次查询',
  edited: '已修改，尚未设置',
  written: '已设置为这些值',
} as const;

function CommandRow({ iface, cmd, enabled, desc }: { iface: string; cmd: CANCommandSpec; enabled: boolean; desc: Descriptor }) {
  const fields = writeFields(cmd, desc);
  const [texts, setTexts] = useState(() => fields.map((f) => String(f.default)));
  // Where the values in the form come from: the descriptor's defaults until
  // the hand has been asked, then the hand's answer or what was set.
  const [source, setSource] = useState<'default' | 'query' | 'edited' | 'written'>('default');
  const [busy, setBusy] = useState<'read' | 'write' | null>(null);
  const [result, setResult] = useState<{ op: 'read' | 'write'; r: CANCommandResult } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const limits = writeLimits(cmd);

  const run = async (op: 'read' | 'write') => {
    let values: number[] = [];
    if (op === 'write') {
      const checked = checkWriteValues(cmd, texts);
      if (!checked.ok) {
        setError(checked.error);
        return;
      }
      values = checked.values;
    }
    if (cmd.dangerous) {
      const detail = op === 'write' && isFixedWrite(cmd)
        ? `将发送固定数据：${hexBytes(cmd.write?.fixed)}`
        : op === 'write' ? `将发送参数：${values.join(', ')}` : '将发送查询。';
      const ok = await confirmDialog(`确认${op === 'read' ? '查询' : '设置'}：${cmd.name}`, `功能码 0x${hexByte(cmd.code)}（${cmd.name}）被标记为危险操作，可能改变手的配置或状态。\n${detail}`, { confirmText: '确认发送', danger: true });
      if (!ok) return;
    }
    setBusy(op);
    setError(null);
    try {
      const r = await api.canCommand(iface, cmd.id, op, values);
      setResult({ op, r });
      if (op === 'read') {
        const got = valuesFromReply(cmd, r);
        if (got) {
          setTexts(got.map(String));
          setSource('query');
        }
      } else {
        setSource('written');
      }
    } catch (err) {
      setResult(null);
      setError(errorText(err));
    } finally {
      setBusy(null);
    }
  };

  return (
    <div class="ct-cmd" data-testid={`cmd-${cmd.id}`}>
      <div class="ct-cmd-info">
        <div class="ct-cmd-head">
          <span class="mono ct-cmd-code">0x{hexByte(cmd.code)}</span>
          <strong>{cmd.name}</strong>
          {cmd.dangerous && <span class="badge badge-off">危险</span>}
          <span class="mono hint">{cmd.id}</span>
        </div>
        {cmd.description && <p class="hint ct-cmd-desc">{cmd.description}</p>}
      </div>
      <div class="ct-cmd-main">
        <div class="ct-cmd-body">
          {cmd.read && (
            <Button busy={busy === 'read'} disabled={!enabled || busy !== null} onClick={() => void run('read')} data-testid="cmd-read">查询</Button>
          )}
          {cmd.write && (
            <form class="ct-cmd-write" noValidate onSubmit={(e) => { e.preventDefault(); void run('write'); }}>
              {isFixedWrite(cmd) ? (
                <span class="hint">固定数据 <span class="mono">{hexBytes(cmd.write.fixed)}</span></span>
              ) : (
                fields.map((f, i) => (
                  <label key={i} class="ct-cmd-field">
                    {f.label}
                    <input
                      type="number"
                      inputMode="numeric"
                      min={f.min}
                      max={f.max}
                      step={1}
                      value={texts[i]}
                      disabled={!enabled}
                      title={`${f.min}~${f.max}`}
                      onInput={(e) => {
                        const v = e.currentTarget.value;
                        setTexts((t) => t.map((x, j) => (j === i ? v : x)));
                        setSource('edited');
                      }}
                    />
                  </label>
                ))
              )}
              <Button type="submit" variant={cmd.dangerous ? 'danger' : 'primary'} busy={busy === 'write'} disabled={!enabled || busy !== null || estop.value} data-testid="cmd-write">设置</Button>
              <LatchedNote />
              {!isFixedWrite(cmd) && fields.length > 0 && <span class="hint">范围 {limits.min}~{limits.max}</span>}
              {!isFixedWrite(cmd) && fields.length > 0 && (
                <span class={`hint ct-cmd-source ${source === 'default' ? 'is-default' : ''}`} data-testid="cmd-source" data-source={source}>
                  {SOURCE_TEXT[source]}{source === 'default' && cmd.read ? '，先查询可得手的当前值' : ''}
                </span>
              )}
            </form>
          )}
        </div>
        <ErrorBox text={error} />
        {result && <CommandResult op={result.op} r={result.r} expectReply={!!cmd.response} />}
      </div>
    </div>
  );
}

function CommandResult({ op, r, expectReply }: { op: 'read' | 'write'; r: CANCommandResult; expectReply: boolean }) {
  const frames = r.frames ?? [];
  return (
    <div class="ct-cmd-result" data-testid="cmd-result">
      <div class="hint">{op === 'read' ? '查询' : '设置'}完成{expectReply ? `，收到 ${frames.length} 帧应答` : '（此指令没有应答）'}</div>
      {r.text && <div class="ct-cmd-text">解析：<strong data-testid="cmd-text">{r.text}</strong></div>}
      {frames.length > 0 && (
        <table class="table ct-frames">
          <thead><tr><th>ID</th><th>数据</th></tr></thead>
          <tbody>
            {frames.map((f, i) => (
              <tr key={i}><td class="mono">{hexId(f.id)}</td><td class="mono">{hexBytes(f.data)}</td></tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}
