// Cloud console: the account's page. Its controllers with their live status
// and this account's role at each, with a search over them, a page at a
// time, all from one account-wide event stream (one socket however many
// controllers; a controller that joins the account shows up at once);
// enrolment codes for new controllers, share codes (by role) and claiming
// them, what an owner manages, the audit log, the account's sessions and
// password; and for administrators invites and the user list.
import type { ComponentChildren } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { account, cloud, notifyError, signOut } from '../../state';
import { EventStream, type SocketLike } from '../../api/events';
import { accountEventsURL, CLOUD_SUBPROTOCOL, CLOUD_TOKEN_PROTOCOL_PREFIX, enrolmentOptions } from '../../api/mode';
import type { CloudCode, CloudDevice, CloudRole } from '../../api/types';
import { hrefIn } from '../../router';
import { Button, Card, Empty, useAction } from '../../ui/components';
import { AccountCard } from './AccountCard';
import { AuditCard } from './AuditCard';
import { ControllerAdmin, ROLE_TEXT } from './ControllerAdmin';
import { UsersCard } from './UsersCard';
import { pageOf, searchControllers } from './search';
import './cloud.css';

function expiry(c: CloudCode): string {
  const d = new Date(c.expiresAt);
  return Number.isNaN(d.getTime()) ? c.expiresAt : d.toLocaleString('zh-CN', { hour12: false });
}

/**
 * The account's controllers, kept current by the account-wide stream: the
 * list is fetched whenever the stream (re)opens and whenever the cloud says
 * it changed. Online changes are kept apart from the list and win over it:
 * a change can arrive while a fetch is under way, for a controller the
 * list in hand does not have yet, and the fetch's answer may be older.
 */
function useAccountControllers(): { list: CloudDevice[] | null; reload: () => void } {
  const [list, setList] = useState<CloudDevice[] | null>(null);
  const [live, setLive] = useState<Map<string, boolean>>(new Map());
  // After a change made here (a role, a removal): the cloud tells the stream
  // only of controllers joining, so the list is fetched at once.
  const loader = useRef<() => Promise<void>>(async () => {});
  useEffect(() => {
    let stopped = false;
    // One notice per spell of failures.
    let failing = false;
    const load = async () => {
      try {
        const got = (await cloud.devices()) ?? [];
        if (!stopped) setList(got);
        failing = false;
      } catch (err) {
        if (!stopped && !failing) notifyError(err, '读取控制器列表失败：');
        failing = true;
      }
    };
    const url = accountEventsURL(window.location);
    const s = new EventStream(url, () => cloud.token(), (u, protocols) => new WebSocket(u, protocols) as unknown as SocketLike);
    s.retarget(url, CLOUD_SUBPROTOCOL, CLOUD_TOKEN_PROTOCOL_PREFIX);
    s.onState((st) => {
      if (st !== 'open') return;
      // Changes missed while the stream was down are in the new list.
      setLive(new Map());
      void load();
    });
    s.on('controllers-changed', () => void load());
    s.on('controller-online', (d) => {
      const id = d.deviceId;
      if (id) setLive((prev) => new Map(prev).set(id, d.online));
    });
    loader.current = load;
    // The first page does not wait for the socket.
    void load();
    s.start();
    return () => {
      stopped = true;
      s.stop();
    };
  }, []);
  const merged = useMemo(
    () => list && list.map((d) => (live.has(d.id) ? { ...d, online: live.get(d.id)! } : d)),
    [list, live],
  );
  return { list: merged, reload: () => void loader.current() };
}

function CodeBox({ code, testid, children }: { code: CloudCode; testid: string; children?: ComponentChildren }) {
  return (
    <div class="cloud-code" data-testid={testid}>
      <div><span class="mono cloud-code-text" data-testid={`${testid}-code`}>{code.code}</span></div>
      <div class="muted">有效期至 <span data-testid={`${testid}-expires`}>{expiry(code)}</span>，只能使用一次。</div>
      {children}
    </div>
  );
}

function ControllerRow({ d, online, onChanged }: { d: CloudDevice; online: boolean; onChanged: () => void }) {
  const [share, setShare] = useState<CloudCode | null>(null);
  const [shareRole, setShareRole] = useState<CloudRole>('control');
  const [busy, createShare] = useAction(async () => setShare(await cloud.createShare(d.id, shareRole)), '创建分享码失败：');
  const [managing, setManaging] = useState(false);
  const owner = d.role === 'owner';
  return (
    <>
      <tr data-testid={`cloud-device-${d.id}`} data-role={d.role ?? ''}>
        <td><a href={hrefIn(d.id, { view: 'devices' })} data-testid={`cloud-open-${d.id}`}>{d.name}</a></td>
        <td class="mono">{d.id}</td>
        <td>{[d.version, d.os, d.arch].filter(Boolean).join(' · ')}</td>
        <td>
          <span class={`badge ${online ? 'badge-ok' : 'badge-off'}`} data-testid={`cloud-status-${d.id}`} data-state={online ? 'online' : 'offline'}>
            {online ? '在线' : '离线'}
          </span>
        </td>
        <td data-testid={`cloud-role-${d.id}`}>{d.role ? ROLE_TEXT[d.role] ?? d.role : ''}</td>
        <td class="row-actions">
          <a class="btn btn-primary" href={hrefIn(d.id, { view: 'devices' })}>打开</a>
          {owner && (
            <>
              <select value={shareRole} onChange={(e) => setShareRole(e.currentTarget.value as CloudRole)} data-testid={`cloud-share-role-${d.id}`}>
                <option value="control">分享：可控制</option>
                <option value="view">分享：仅查看</option>
              </select>
              <Button busy={busy} onClick={() => void createShare()} data-testid={`cloud-share-${d.id}`}>分享</Button>
              <Button variant="ghost" onClick={() => setManaging(!managing)} data-testid={`cloud-manage-${d.id}`}>{managing ? '收起' : '管理'}</Button>
            </>
          )}
        </td>
      </tr>
      {share && (
        <tr>
          <td colSpan={6}>
            <CodeBox code={share} testid={`cloud-share-code-${d.id}`}>
              <div class="muted">把分享码交给另一个云服务账号，对方在“添加共享的控制器”中输入后即可{shareRole === 'view' ? '查看' : '使用'}这台控制器。</div>
            </CodeBox>
          </td>
        </tr>
      )}
      {owner && managing && (
        <tr>
          <td colSpan={6}><ControllerAdmin d={d} onChanged={onChanged} /></td>
        </tr>
      )}
    </>
  );
}

export function CloudView() {
  const me = account.value;
  const { list, reload } = useAccountControllers();
  const [query, setQuery] = useState('');
  const [page, setPage] = useState(0);
  const found = useMemo(() => searchControllers(list ?? [], query), [list, query]);
  const { items: visible, page: shown, pages } = pageOf(found, page);
  const onlineCount = (list ?? []).filter((d) => d.online).length;

  const [enrolment, setEnrolment] = useState<CloudCode | null>(null);
  const [enrolBusy, createEnrolment] = useAction(async () => setEnrolment(await cloud.createEnrollment()), '创建接入码失败：');
  const [invite, setInvite] = useState<CloudCode | null>(null);
  const [inviteBusy, createInvite] = useAction(async () => setInvite(await cloud.createInvite()), '创建邀请码失败：');
  const [claimCode, setClaimCode] = useState('');
  const [claimBusy, claim] = useAction(async () => {
    await cloud.claimShare(claimCode.trim());
    setClaimCode('');
  }, '添加共享的控制器失败：');

  return (
    <div class="view cloud-view">
      <Card
        title={<>账号 <span data-testid="cloud-account">{me?.displayName}</span> <span class="muted">（{me?.username}，{me?.role === 'admin' ? '管理员' : '操作员'}）</span></>}
        actions={<Button onClick={() => void signOut()} data-testid="sign-out">退出登录</Button>}
      >
        <p class="muted">此页面由云服务提供：打开一台控制器后，设备、控制、CAN 日志、手势和手势舞经云端中继到该控制器。</p>
      </Card>

      <Card
        title={<>我的控制器 {list && <span class="muted" data-testid="cloud-device-count">（{list.length} 台，{onlineCount} 台在线）</span>}</>}
        actions={
          <input
            type="search" placeholder="搜索名称或 ID" value={query}
            onInput={(e) => { setQuery(e.currentTarget.value); setPage(0); }}
            data-testid="cloud-search"
          />
        }
      >
        {list === null ? <Empty>正在加载…</Empty> : list.length === 0 ? (
          <Empty>此账号下还没有控制器。用下面的“添加控制器”创建接入码。</Empty>
        ) : found.length === 0 ? (
          <Empty>没有符合“{query}”的控制器。</Empty>
        ) : (
          <>
            <table class="table" data-testid="cloud-devices">
              <thead><tr><th>名称</th><th>控制器 ID</th><th>版本</th><th>状态</th><th>角色</th><th /></tr></thead>
              <tbody>
                {visible.map((d) => <ControllerRow key={d.id} d={d} online={d.online} onChanged={reload} />)}
              </tbody>
            </table>
            {pages > 1 && (
              <div class="row cloud-pager">
                <Button disabled={shown === 0} onClick={() => setPage(shown - 1)} data-testid="cloud-page-prev">上一页</Button>
                <span data-testid="cloud-page">第 {shown + 1} / {pages} 页</span>
                <Button disabled={shown >= pages - 1} onClick={() => setPage(shown + 1)} data-testid="cloud-page-next">下一页</Button>
              </div>
            )}
          </>
        )}
      </Card>

      <Card title="添加控制器" actions={<Button variant="primary" busy={enrolBusy} onClick={() => void createEnrolment()} data-testid="create-enrolment">创建接入码</Button>}>
        <p>接入码把一台控制器登记到此账号，15 分钟内有效。用它启动控制器（其余选项照常）：</p>
        {enrolment ? (
          <CodeBox code={enrolment} testid="enrolment">
            <pre class="mono cloud-command" data-testid="enrolment-command">dashboard {enrolmentOptions(window.location.origin, enrolment.code)}</pre>
            <div class="muted">登记成功后，控制器把云端凭据保存在数据目录的 cloud.json 中，以后启动不再需要这两个选项。</div>
          </CodeBox>
        ) : <Empty>尚未创建接入码。</Empty>}
      </Card>

      <Card title="添加共享的控制器">
        <form class="row" onSubmit={(e) => { e.preventDefault(); void claim(); }} data-testid="claim-form">
          <input placeholder="分享码" required value={claimCode} onInput={(e) => setClaimCode(e.currentTarget.value)} data-testid="claim-code" />
          <Button type="submit" variant="primary" busy={claimBusy} data-testid="claim-submit">添加</Button>
        </form>
      </Card>

      <AuditCard />

      {me?.role === 'admin' && (
        <Card title="邀请新用户" actions={<Button busy={inviteBusy} onClick={() => void createInvite()} data-testid="create-invite">创建邀请码</Button>}>
          <p>新用户凭邀请码注册账号（24 小时内有效）。</p>
          {invite && <CodeBox code={invite} testid="invite" />}
        </Card>
      )}

      <AccountCard />
      {me?.role === 'admin' && <UsersCard />}
    </div>
  );
}
