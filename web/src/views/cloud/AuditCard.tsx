// Cloud console: the audit log, newest first, a page at a time. The owner
// of controllers sees what was done to and through them; an administrator
// sees everything, sign-ins included.
import { useEffect, useState } from 'preact/hooks';
import { cloud, notifyError } from '../../state';
import type { CloudAuditEntry } from '../../api/types';
import { Button, Card, Empty, useAction } from '../../ui/components';

const PAGE = 50;

const ACTION_TEXT: Record<string, string> = {
  login: '登录', 'login-failed': '登录失败', 'locked-out': '登录被限制', invite: '创建邀请', register: '注册',
  enrol: '登记控制器', link: '关联账号', share: '创建分享码', claim: '添加共享', role: '更改角色',
  'remove-member': '移除成员', rename: '重命名', transfer: '转交', 'remove-device': '移除控制器',
  'delete-account': '删除账号', relay: '中继请求',
};

function when(t: string): string {
  const d = new Date(t);
  return Number.isNaN(d.getTime()) ? t : d.toLocaleString('zh-CN', { hour12: false });
}

export function AuditCard() {
  const [entries, setEntries] = useState<CloudAuditEntry[] | null>(null);
  const [next, setNext] = useState('');
  const first = async () => {
    const page = await cloud.audit('', PAGE);
    setEntries(page.entries ?? []);
    setNext(page.next ?? '');
  };
  useEffect(() => {
    first().catch((err) => notifyError(err, '读取审计日志失败：'));
  }, []);
  const [moreBusy, more] = useAction(async () => {
    const page = await cloud.audit(next, PAGE);
    setEntries((prev) => [...(prev ?? []), ...(page.entries ?? [])]);
    setNext(page.next ?? '');
  }, '读取审计日志失败：');
  const [reloadBusy, reload] = useAction(first, '读取审计日志失败：');

  return (
    <Card title="审计日志" actions={<Button busy={reloadBusy} onClick={() => void reload()} data-testid="audit-reload">刷新</Button>}>
      {entries === null ? <Empty>正在加载…</Empty> : entries.length === 0 ? <Empty>还没有记录。</Empty> : (
        <table class="table" data-testid="audit-rows">
          <thead><tr><th>时间</th><th>用户</th><th>操作</th><th>控制器</th><th>内容</th><th>结果</th><th>来源</th></tr></thead>
          <tbody>
            {entries.map((e) => (
              <tr key={e.id} data-action={e.action}>
                <td>{when(e.time)}</td>
                <td>{e.username ?? ''}</td>
                <td>{ACTION_TEXT[e.action] ?? e.action}</td>
                <td class="mono">{e.deviceId ?? ''}</td>
                <td class="mono">{e.detail ?? ''}</td>
                <td>{e.status ? String(e.status) : ''}</td>
                <td class="mono">{e.address ?? ''}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {next && <div><Button busy={moreBusy} onClick={() => void more()} data-testid="audit-more">更早的记录</Button></div>}
    </Card>
  );
}
