// Cloud console: what the owner of a controller manages. Its members with
// their roles and last use (a role changed or a member removed at once), its
// name as the cloud shows it, handing it to another account, and removing it
// from the cloud (the controller is told and forgets its link).
import { useEffect, useState } from 'preact/hooks';
import { cloud, notify, notifyError } from '../../state';
import type { CloudDevice, CloudMember, CloudRole } from '../../api/types';
import { Button, Empty, confirmDialog, useAction } from '../../ui/components';

export const ROLE_TEXT: Record<string, string> = { owner: '所有者', control: '可控制', view: '仅查看' };

function when(t?: string): string {
  if (!t) return '从未';
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? t : d.toLocaleString('zh-CN', { hour12: false });
}

export function ControllerAdmin({ d, onChanged }: { d: CloudDevice; onChanged: () => void }) {
  const [members, setMembers] = useState<CloudMember[] | null>(null);
  const load = async () => setMembers((await cloud.members(d.id)) ?? []);
  useEffect(() => {
    load().catch((err) => notifyError(err, '读取成员失败：'));
  }, [d.id]);

  const [roleBusy, setRole] = useAction(async (m: CloudMember, role: CloudRole) => {
    await cloud.setMemberRole(d.id, m.accountId, role);
    await load();
  }, '更改角色失败：');
  const [removeBusy, remove] = useAction(async (m: CloudMember) => {
    if (!(await confirmDialog('移除成员', `移除 ${m.displayName}（${m.username}）？对方将不能再访问这台控制器。`, { confirmText: '移除', danger: true }))) return;
    await cloud.removeMember(d.id, m.accountId);
    await load();
  }, '移除成员失败：');

  const [name, setName] = useState(d.name);
  const [renameBusy, rename] = useAction(async () => {
    await cloud.rename(d.id, name.trim());
    notify('success', '已重命名');
    onChanged();
  }, '重命名失败：');
  const [target, setTarget] = useState('');
  const [transferBusy, transfer] = useAction(async () => {
    const to = target.trim();
    if (!(await confirmDialog('转交控制器', `把控制器“${d.name}”转交给 ${to}？转交后您将不再是它的成员。`, { confirmText: '转交', danger: true }))) return;
    await cloud.transfer(d.id, to);
    notify('success', `已转交给 ${to}`);
    onChanged();
  }, '转交失败：');
  const [dropBusy, drop] = useAction(async () => {
    if (!(await confirmDialog('从云端移除', `从云端移除控制器“${d.name}”？所有成员失去访问，控制器需要新的接入码才能再次登记。`, { confirmText: '移除', danger: true }))) return;
    await cloud.removeDevice(d.id);
    notify('success', '已从云端移除');
    onChanged();
  }, '移除控制器失败：');

  return (
    <div class="cloud-admin" data-testid={`cloud-admin-${d.id}`}>
      <h4>成员</h4>
      {members === null ? <Empty>正在加载…</Empty> : (
        <table class="table" data-testid={`cloud-members-${d.id}`}>
          <thead><tr><th>用户</th><th>角色</th><th>最近使用</th><th /></tr></thead>
          <tbody>
            {members.map((m) => (
              <tr key={m.accountId} data-testid={`member-${m.username}`} data-role={m.role}>
                <td>{m.displayName} <span class="muted">（{m.username}）</span></td>
                <td>
                  {m.role === 'owner' ? ROLE_TEXT.owner : (
                    <select value={m.role} disabled={roleBusy} data-testid={`member-role-${m.username}`}
                      onChange={(e) => void setRole(m, e.currentTarget.value as CloudRole)}>
                      <option value="control">{ROLE_TEXT.control}</option>
                      <option value="view">{ROLE_TEXT.view}</option>
                    </select>
                  )}
                </td>
                <td data-testid={`member-seen-${m.username}`}>{when(m.lastActiveAt)}</td>
                <td class="row-actions">
                  {m.role !== 'owner' && (
                    <Button busy={removeBusy} onClick={() => void remove(m)} data-testid={`member-remove-${m.username}`}>移除</Button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <div class="cloud-admin-forms">
        <form class="row" onSubmit={(e) => { e.preventDefault(); void rename(); }}>
          <input required maxLength={128} value={name} onInput={(e) => setName(e.currentTarget.value)} data-testid={`rename-input-${d.id}`} />
          <Button type="submit" busy={renameBusy} data-testid={`rename-submit-${d.id}`}>重命名</Button>
        </form>
        <form class="row" onSubmit={(e) => { e.preventDefault(); void transfer(); }}>
          <input required placeholder="接收账号的用户名" value={target} onInput={(e) => setTarget(e.currentTarget.value)} data-testid={`transfer-input-${d.id}`} />
          <Button type="submit" busy={transferBusy} data-testid={`transfer-submit-${d.id}`}>转交</Button>
        </form>
        <div>
          <Button variant="danger" busy={dropBusy} onClick={() => void drop()} data-testid={`remove-device-${d.id}`}>从云端移除</Button>
        </div>
      </div>
    </div>
  );
}
