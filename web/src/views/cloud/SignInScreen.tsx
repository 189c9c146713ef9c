// Cloud console: sign in, create an account with an invite code from an
// administrator, or set a new password with a one-time reset code (from an
// administrator, or from "cloud --reset-password" on the service's host). The cloud's own texts are shown as they come (a wrong
// password, the login limiter's "try later", a used invite code).
import { useState } from 'preact/hooks';
import { cloud, signedIn } from '../../state';
import { errorText } from '../../api/client';
import { Button, Card, ErrorBox } from '../../ui/components';

export function SignInScreen() {
  const [screen, setScreen] = useState<'login' | 'register' | 'reset'>('login');
  const [note, setNote] = useState<string | null>(null);
  return (
    <div class="pairing-screen">
      {screen === 'register' ? <RegisterForm onCancel={() => setScreen('login')} />
        : screen === 'reset' ? <ResetForm onDone={(text) => { setNote(text); setScreen('login'); }} onCancel={() => setScreen('login')} />
          : <LoginForm note={note} onRegister={() => setScreen('register')} onReset={() => setScreen('reset')} />}
    </div>
  );
}

function ResetForm({ onDone, onCancel }: { onDone: (note: string) => void; onCancel: () => void }) {
  const [code, setCode] = useState('');
  const [password, setPassword] = useState('');
  const { error, busy, submit } = useSubmit(async () => {
    await cloud.resetPassword(code.trim(), password);
    onDone('密码已重置，请用新密码登录。');
  });
  return (
    <Card title="使用重置码设置新密码">
      <p>重置码由管理员签发，或在云服务所在的主机上运行 cloud --reset-password 用户名 得到；只能使用一次。设置新密码后，此账号的所有登录都会结束。</p>
      <form class="form-grid" onSubmit={submit} data-testid="reset-form">
        <label>
          重置码
          <input required value={code} onInput={(e) => setCode(e.currentTarget.value)} data-testid="reset-code" />
        </label>
        <label>
          新密码（10-256 位）
          <input type="password" autoComplete="new-password" required value={password} onInput={(e) => setPassword(e.currentTarget.value)} data-testid="reset-password" />
        </label>
        <ErrorBox text={error} />
        <div class="row">
          <Button type="submit" variant="primary" busy={busy} data-testid="reset-submit">设置新密码</Button>
          <Button variant="ghost" onClick={onCancel}>返回登录</Button>
        </div>
      </form>
    </Card>
  );
}

function useSubmit(fn: () => Promise<void>) {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await fn();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return { error, busy, submit };
}

function LoginForm({ note, onRegister, onReset }: { note: string | null; onRegister: () => void; onReset: () => void }) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const { error, busy, submit } = useSubmit(async () => signedIn(await cloud.login(username.trim(), password)));
  return (
    <Card title="登录云服务">
      <p>登录后可查看并操作你的账号下的控制器。</p>
      {note && <p class="muted" data-testid="login-note">{note}</p>}
      <form class="form-grid" onSubmit={submit} data-testid="login-form">
        <label>
          用户名
          <input autoComplete="username" required value={username} onInput={(e) => setUsername(e.currentTarget.value)} data-testid="login-username" />
        </label>
        <label>
          密码
          <input type="password" autoComplete="current-password" required value={password} onInput={(e) => setPassword(e.currentTarget.value)} data-testid="login-password" />
        </label>
        <ErrorBox text={error} />
        <div class="row">
          <Button type="submit" variant="primary" busy={busy} data-testid="login-submit">登录</Button>
          <Button variant="ghost" onClick={onRegister} data-testid="show-register">用邀请码注册</Button>
          <Button variant="ghost" onClick={onReset} data-testid="show-reset">使用重置码</Button>
        </div>
      </form>
    </Card>
  );
}

function RegisterForm({ onCancel }: { onCancel: () => void }) {
  const [f, setF] = useState({ username: '', displayName: '', password: '', inviteCode: '' });
  const set = (k: keyof typeof f) => (e: { currentTarget: HTMLInputElement }) => setF({ ...f, [k]: e.currentTarget.value });
  const { error, busy, submit } = useSubmit(async () =>
    signedIn(await cloud.register(f.username.trim(), f.displayName.trim(), f.password, f.inviteCode.trim())));
  return (
    <Card title="注册云服务账号">
      <p>新账号需要管理员创建的邀请码（24 小时内有效，只能使用一次）。</p>
      <form class="form-grid" onSubmit={submit} data-testid="register-form">
        <label>
          邀请码
          <input required value={f.inviteCode} onInput={set('inviteCode')} data-testid="register-invite" />
        </label>
        <label>
          用户名（3-64 位字母、数字或 ._@+-）
          <input autoComplete="username" required value={f.username} onInput={set('username')} data-testid="register-username" />
        </label>
        <label>
          显示名称（可不填）
          <input maxLength={64} value={f.displayName} onInput={set('displayName')} data-testid="register-display" />
        </label>
        <label>
          密码（10-256 位）
          <input type="password" autoComplete="new-password" required value={f.password} onInput={set('password')} data-testid="register-password" />
        </label>
        <ErrorBox text={error} />
        <div class="row">
          <Button type="submit" variant="primary" busy={busy} data-testid="register-submit">注册并登录</Button>
          <Button variant="ghost" onClick={onCancel}>返回登录</Button>
        </div>
      </form>
    </Card>
  );
}
