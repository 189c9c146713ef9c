// Administrators: every account with its state (disable and enable, a
// one-time password reset code to hand over), and the invites still open.
import { useEffect, useState } from 'preact/hooks';
import { account, cloud, notifyError } from '../../state';
import type { CloudCode, CloudInvite, CloudUser } from '../../api/types';
import { Button, Card, Empty, useAction } from '../../ui/components';
import { when } from './AccountCard';

function UserRow({ u, reload }: { u: CloudUser; reload: () => Promise<void> }) {
  const [reset, setReset] = useState<CloudCode | null>(null);
  const [toggling, toggle] = useAction(async () => {
    await cloud.setUserDisabled(u.id, !u.disabled);
    await reload();
  }, u.disabled ? '启用账号失败：' : '停用账号失败：');
  const [resetting, issue] = useAction(async () => setReset(await cloud.createPasswordReset(u.id)), '签发重置码失败：');
  const self = account.value?.id === u.id;
  return (
    <>
      <tr data-testid={`user-${u.username}`} data-state={u.disabled ? 'disabled' : 'enabled'}>
        <td>{u.displayName} <span class="muted">（{u.username}）</span></td>
        <td>{u.role === 'admin' ? '管理员' : '操作员'}</td>
        <td>{when(u.createdAt)}</td>
        <td><span class={`badge ${u.disabled ? 'badge-off' : 'badge-ok'}`}>{u.disabled ? '已停用' : '正常'}</span></td>
        <td class="row-actions">
          {!self && <Button busy={toggling} onClick={() => void toggle()} data-testid={`user-toggle-${u.username}`}>{u.disabled ? '启用' : '停用'}</Button>}
          <Button busy={resetting} onClick={() => void issue()} data-testid={`user-reset-${u.username}`}>密码重置码</Button>
        </td>
      </tr>
      {reset && (
        <tr>
          <td colSpan={5} class="cloud-code" data-testid={`user-reset-code-${u.username}`}>
            <span class="mono">{reset.code}</span> <span class="muted">有效期至 {when(reset.expiresAt)}，只能使用一次：在登录页选择“使用重置码”设置新密码。</span>
          </td>
        </tr>
      )}
    </>
  );
}

export function UsersCard() {
  const [users, setUsers] = useState<CloudUser[] | null>(null);
  const [invites, setInvites] = useState<CloudInvite[]>([]);
  const load = async () => {
    const [u, i] = await Promise.all([cloud.users(), cloud.invites()]);
    setUsers(u ?? []);
    setInvites(i ?? []);
  };
  useEffect(() => { load().catch((err) => notifyError(err, '读取用户列表失败：')); }, []);
  const [, revoke] = useAction(async (id: string) => {
    await cloud.revokeInvite(id);
    await load();
  }, '撤销邀请失败：');
  const name = (id: string) => users?.find((u) => u.id === id)?.username ?? id;
  return (
    <Card title="用户" actions={<Button onClick={() => void load()} data-testid="users-reload">刷新</Button>}>
      {users === null ? <Empty>正在加载…</Empty> : (
        <table class="table" data-testid="users">
          <thead><tr><th>用户</th><th>角色</th><th>创建时间</th><th>状态</th><th /></tr></thead>
          <tbody>{users.map((u) => <UserRow key={u.id} u={u} reload={load} />)}</tbody>
        </table>
      )}
      <h3>未使用的邀请</h3>
      {invites.length === 0 ? <Empty>没有未使用的邀请。</Empty> : (
        <table class="table" data-testid="invites">
          <thead><tr><th>创建者</th><th>有效期至</th><th /></tr></thead>
          <tbody>
            {invites.map((i) => (
              <tr key={i.id} data-testid="invite-row">
                <td>{name(i.createdBy)}</td>
                <td>{when(i.expiresAt)}</td>
                <td class="row-actions"><Button onClick={() => void revoke(i.id)} data-testid={`invite-revoke-${i.id}`}>撤销</Button></td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </Card>
  );
}
