// Controller identity, pairing and paired clients. A browser outside the
// local network pairs here once and keeps its token in local storage.
import { useEffect, useState } from 'preact/hooks';
import { api, bootstrap, events, info, notify } from '../../state';
import { errorText } from '../../api/client';
import type { CloudLink, PairedClient, Session } from '../../api/types';
import { Button, Card, Empty, ErrorBox, confirmDialog, useAction } from '../../ui/components';

/** Groups a hex fingerprint in pairs so people can compare it by eye. */
export function formatFingerprint(fp: string): string {
  return (fp.match(/.{1,2}/g) ?? []).join(':').toUpperCase();
}

export function PairingScreen() {
  return (
    <div class="pairing-screen">
      <Card title="与控制器配对">
        <p>此浏览器不在控制器所在的局域网内，需要先配对。请在控制器本地的控制台“访问与配对”页面查看六位配对码。</p>
        <PairForm />
      </Card>
    </div>
  );
}

function PairForm() {
  const [code, setCode] = useState('');
  const [name, setName] = useState(() => (navigator.platform ? `浏览器（${navigator.platform}）` : '浏览器'));
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      const cred = await api.pair(code.trim(), name.trim());
      api.setToken(cred.token);
      notify('success', `已与控制器配对（${cred.client.name}）`);
      await bootstrap();
      events.restart();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <form class="form-grid" onSubmit={submit} data-testid="pair-form">
      <label>
        配对码
        <input inputMode="numeric" autoComplete="one-time-code" maxLength={6} pattern="[0-9]{6}" required value={code} onInput={(e) => setCode(e.currentTarget.value)} />
      </label>
      <label>
        本机名称
        <input maxLength={96} value={name} onInput={(e) => setName(e.currentTarget.value)} />
      </label>
      <ErrorBox text={error} />
      <div><Button type="submit" variant="primary" busy={busy}>配对</Button></div>
    </form>
  );
}

function ControllerCard() {
  const ctl = info.value;
  if (!ctl) return <Card title="控制器"><Empty>正在读取控制器信息…</Empty></Card>;
  return (
    <Card title="控制器">
      <dl class="kv">
        <dt>名称</dt><dd>{ctl.name || '—'}</dd>
        <dt>标识</dt><dd class="mono">{ctl.id || '—'}</dd>
        <dt>版本</dt><dd>{ctl.version}（API {ctl.apiVersion}）</dd>
        <dt>传输</dt><dd>{ctl.secure ? 'HTTPS（TLS）' : 'HTTP（未加密）'}</dd>
        {ctl.fingerprint && (<><dt>证书指纹 SHA-256</dt><dd class="mono wrap" data-testid="fingerprint">{formatFingerprint(ctl.fingerprint)}</dd></>)}
        <dt>已配对客户端</dt><dd>{ctl.pairedClients}</dd>
      </dl>
    </Card>
  );
}

/** The controller's link to a cloud account, and forgetting it (local users only). */
function CloudLinkCard({ local }: { local: boolean }) {
  const [link, setLink] = useState<CloudLink | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = async () => {
    try {
      setLink(await api.cloudLink());
      setError(null);
    } catch (err) {
      setError(errorText(err));
    }
  };
  useEffect(() => {
    void load();
    const timer = setInterval(() => void load(), 3000);
    return () => clearInterval(timer);
  }, []);
  const [busy, unlink] = useAction(async () => {
    if (!(await confirmDialog('解除云端关联', '控制器将删除云端凭据并断开云端连接；云端账号将不能再访问它，重新关联需要新的接入码。', { confirmText: '解除关联', danger: true }))) return;
    setLink(await api.unlinkCloud());
    notify('success', '已解除云端关联');
  }, '解除云端关联失败：');
  return (
    <Card title="云端连接">
      <ErrorBox text={error} />
      {link ? (
        <dl class="kv" data-testid="cloud-link" data-enrolled={String(link.enrolled)} data-connected={String(link.connected)}>
          <dt>云服务</dt><dd class="mono" data-testid="cloud-link-url">{link.cloudUrl || '—'}</dd>
          <dt>登记</dt><dd>{link.enrolled ? '已关联云端账号' : '未关联'}</dd>
          <dt>连接</dt><dd data-testid="cloud-link-state">{link.connected ? '已连接' : '未连接'}</dd>
        </dl>
      ) : !error && <Empty>正在读取…</Empty>}
      {link?.enrolled && local && (
        <Button variant="danger" busy={busy} onClick={() => void unlink()} data-testid="cloud-unlink">解除云端关联</Button>
      )}
    </Card>
  );
}

export function AccessView() {
  const [session, setSession] = useState<Session | null>(null);
  const [code, setCode] = useState<string | null>(null);
  const [codeError, setCodeError] = useState<string | null>(null);
  const [clients, setClients] = useState<PairedClient[] | null>(null);
  const [clientsError, setClientsError] = useState<string | null>(null);

  const load = async () => {
    try {
      info.value = await api.info();
    } catch (err) {
      notify('error', '读取控制器信息失败：' + errorText(err));
    }
    let s: Session | null = null;
    try {
      s = await api.session();
      setSession(s);
    } catch (err) {
      notify('error', '读取会话失败：' + errorText(err));
    }
    if (s?.local) {
      try {
        setCode((await api.pairingCode()).code);
        setCodeError(null);
      } catch (err) {
        setCodeError(errorText(err));
      }
    }
    try {
      setClients((await api.clients()) ?? []);
      setClientsError(null);
    } catch (err) {
      setClientsError(errorText(err));
    }
  };
  useEffect(() => {
    void load();
  }, []);

  const [revoking, revoke] = useAction(async (c: PairedClient) => {
    if (!(await confirmDialog('撤销配对', `撤销“${c.name}”后，它需要重新配对才能访问控制器。`, { confirmText: '撤销', danger: true }))) return;
    await api.revoke(c.id);
    notify('success', `已撤销 ${c.name}`);
    await load();
  }, '撤销失败：');

  const forget = async () => {
    if (!(await confirmDialog('取消本机配对', '此浏览器将删除保存的访问令牌，之后需要重新配对。', { confirmText: '取消配对', danger: true }))) return;
    api.setToken('');
    events.stop();
    await bootstrap();
  };

  return (
    <div class="view access-view">
      <h2>访问与配对</h2>
      <div class="grid-2">
        <ControllerCard />
        <Card title="本机会话">
          {session ? (
            <dl class="kv">
              <dt>身份</dt><dd class="mono">{session.id}</dd>
              <dt>名称</dt><dd>{session.name}</dd>
              <dt>网络</dt><dd>{session.local ? '本地网络（无需配对）' : '远程（已配对）'}</dd>
            </dl>
          ) : <Empty>正在读取…</Empty>}
          {session && !session.local && <Button variant="danger" onClick={forget}>取消本机配对</Button>}
        </Card>
        <Card title="配对码">
          {session?.local ? (
            code ? (
              <>
                <div class="pairing-code" data-testid="pairing-code">{code}</div>
                <p class="hint">在局域网外的浏览器或应用中输入此配对码即可配对。请勿公开。</p>
              </>
            ) : <ErrorBox text={codeError} />
          ) : <p class="hint">配对码只在控制器所在的本地网络中显示。</p>}
        </Card>
        <CloudLinkCard local={!!session?.local} />
        <Card title="已配对客户端" actions={<Button variant="ghost" onClick={() => void load()}>刷新</Button>}>
          <ErrorBox text={clientsError} />
          {clients && clients.length === 0 && <Empty>还没有已配对的客户端</Empty>}
          {clients && clients.length > 0 && (
            <table class="table">
              <thead><tr><th>名称</th><th>标识</th><th>配对时间</th><th /></tr></thead>
              <tbody>
                {clients.map((c) => (
                  <tr key={c.id}>
                    <td>{c.name}</td>
                    <td class="mono">{c.id}</td>
                    <td>{new Date(c.createdAt).toLocaleString('zh-CN')}</td>
                    <td><Button variant="danger" busy={revoking} onClick={() => void revoke(c)}>撤销</Button></td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </Card>
      </div>
    </div>
  );
}
