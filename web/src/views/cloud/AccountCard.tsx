// The signed-in account's own settings: where it is signed in (each
// session can be ended, or all others at once), its password (changing
// it ends every other session) and deleting it (after the password is
// given once more; its controllers go to another account or are removed).
import { useEffect, useState } from 'preact/hooks';
import { cloud, notify, notifyError, signOut } from '../../state';
import { errorText } from '../../api/client';
import type { CloudSessionInfo } from '../../api/types';
import { Button, Card, Empty, ErrorBox, useAction } from '../../ui/components';

export function when(t: string | undefined): string {
  if (!t) return '—';
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? t : d.toLocaleString('zh-CN', { hour12: false });
}

function SessionsTable() {
  const [list, setList] = useState<CloudSessionInfo[] | null>(null);
  const load = async () => setList((await cloud.sessions()) ?? []);
  useEffect(() => { load().catch((err) => notifyError(err, '读取登录会话失败：')); }, []);
  const [endingOthers, endOthers] = useAction(async () => {
    const r = await cloud.revokeOtherSessions();
    notify('info', `已结束 ${r.ended} 个其他会话`);
    await load();
  }, '结束会话失败：');
  const [, end] = useAction(async (id: string) => {
    await cloud.revokeSession(id);
    await load();
  }, '结束会话失败：');
  if (list === null) return <Empty>正在加载…</Empty>;
  return (
    <>
      <table class="table" data-testid="account-sessions">
        <thead><tr><th>客户端</th><th>地址</th><th>登录时间</th><th>最近使用</th><th /></tr></thead>
        <tbody>
          {list.map((s) => (
            <tr key={s.id} data-testid={`session-${s.id}`} data-current={s.current ? 'yes' : 'no'}>
              <td>{s.client || '未知客户端'} {s.current && <span class="badge badge-ok">当前</span>}</td>
              <td class="mono">{s.address || '—'}</td>
              <td>{when(s.createdAt)}</td>
              <td>{when(s.lastUsedAt)}</td>
              <td class="row-actions">
                {!s.current && <Button onClick={() => void end(s.id)} data-testid={`session-end-${s.id}`}>结束</Button>}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <div class="row">
        <Button busy={endingOthers} disabled={list.length <= 1} onClick={() => void endOthers()} data-testid="sessions-end-others">结束其他所有会话</Button>
      </div>
    </>
  );
}

function PasswordForm() {
  const [old, setOld] = useState('');
  const [next, setNext] = useState('');
  const [again, setAgain] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    setError(null);
    if (next !== again) {
      setError('两次输入的新密码不一致');
      return;
    }
    setBusy(true);
    try {
      await cloud.changePassword(old, next);
      setOld('');
      setNext('');
      setAgain('');
      notify('info', '密码已修改，其他设备上的登录已结束');
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="cloud-password" onSubmit={(e) => { e.preventDefault(); void submit(); }} data-testid="password-form">
      <label>当前密码 <input type="password" autocomplete="current-password" required value={old} onInput={(e) => setOld(e.currentTarget.value)} data-testid="password-old" /></label>
      <label>新密码 <input type="password" autocomplete="new-password" required minLength={10} value={next} onInput={(e) => setNext(e.currentTarget.value)} data-testid="password-new" /></label>
      <label>再次输入 <input type="password" autocomplete="new-password" required value={again} onInput={(e) => setAgain(e.currentTarget.value)} data-testid="password-again" /></label>
      <ErrorBox text={error} />
      <Button type="submit" variant="primary" busy={busy} data-testid="password-submit">修改密码</Button>
    </form>
  );
}

function DeleteAccount() {
  const [open, setOpen] = useState(false);
  const [password, setPassword] = useState('');
  const [heir, setHeir] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  if (!open) {
    return <Button variant="danger" onClick={() => setOpen(true)} data-testid="account-delete">删除账户</Button>;
  }
  const submit = async () => {
    setError(null);
    setBusy(true);
    try {
      await cloud.deleteAccount(password, heir.trim());
      notify('info', '账户已删除');
      await signOut();
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };
  return (
    <form class="cloud-password" onSubmit={(e) => { e.preventDefault(); void submit(); }} data-testid="account-delete-form">
      <p class="muted">删除后无法恢复，本账户的所有登录会话随之结束。控制器交给下面填写的账户；留空时，只属于本账户的控制器将从云端移除。</p>
      <label>接收控制器的账户（用户名） <input autocomplete="off" value={heir} onInput={(e) => setHeir(e.currentTarget.value)} data-testid="account-delete-heir" /></label>
      <label>当前密码 <input type="password" autocomplete="current-password" required value={password} onInput={(e) => setPassword(e.currentTarget.value)} data-testid="account-delete-password" /></label>
      <ErrorBox text={error} />
      <div class="row">
        <Button type="submit" variant="danger" busy={busy} data-testid="account-delete-confirm">确认删除账户</Button>
        <Button onClick={() => { setOpen(false); setError(null); setPassword(''); }} data-testid="account-delete-cancel">取消</Button>
      </div>
    </form>
  );
}

export function AccountCard() {
  return (
    <Card title="账户">
      <h3>登录会话</h3>
      <p class="muted">会话 30 天后失效，7 天未使用也会失效。</p>
      <SessionsTable />
      <h3>修改密码</h3>
      <PasswordForm />
      <h3>删除账户</h3>
      <DeleteAccount />
    </Card>
  );
}
