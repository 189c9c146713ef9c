// The application shell: navigation, connection indicator, theme switch,
// notices, and the view of the current route.
import { lazy, Suspense } from 'preact/compat';
import { useEffect } from 'preact/hooks';
import { route, href, controllerId, type Route } from './router';
import {
  account, bootstrap, cloudDevice, connection, controllerOnline, devices, dismiss, estop, info, mode, needsPairing, notices,
  deviceByIface, openController, releaseStop, sessionChecked, stopAllHands, viewEpoch,
} from './state';
import { viewAvailable } from './api/mode';
import { SignInScreen } from './views/cloud/SignInScreen';
import { CloudView } from './views/cloud/CloudView';
import { canlog } from './views/canlog/collector';
import { isStopKey } from './ui/keys';
import { ConfirmHost } from './ui/components';
import { DevicesView } from './views/devices/DevicesView';
import { ControlView } from './views/control/ControlView';
import { CanLogView } from './views/canlog/CanLogView';
import { GesturesView } from './views/gestures/GesturesView';
import { DancesView } from './views/dances/DancesView';
import { AccessView, PairingScreen } from './views/access/AccessView';

// The camera view pulls in the most code and is opened least often.
const TeleopView = lazy(() => import('./views/teleop/TeleopView').then((m) => ({ default: m.TeleopView })));

const NAV: { view: Route['view']; label: string }[] = [
  { view: 'devices', label: '设备' },
  { view: 'canlog', label: 'CAN 日志' },
  { view: 'gestures', label: '手势' },
  { view: 'dances', label: '手势舞' },
  { view: 'teleop', label: '遥操作' },
  { view: 'access', label: '访问与配对' },
];

const CONNECTION_TEXT = { open: '已连接', connecting: '正在连接…', closed: '连接已断开' } as const;

function toggleTheme() {
  const next = document.documentElement.dataset.theme === 'dark' ? 'light' : 'dark';
  document.documentElement.dataset.theme = next;
  try {
    localStorage.setItem('theme', next);
  } catch {
    /* private mode: the choice lasts for this page only */
  }
}

function CurrentView() {
  const shown = route.value;
  // Views the cloud never relays are not offered there: their addresses show the devices.
  const r: Route = mode.value !== null && viewAvailable(mode.value, shown.view) ? shown : { view: 'devices' };
  switch (r.view) {
    case 'devices': return <DevicesView />;
    case 'control': return <ControlView iface={r.iface} />;
    case 'canlog': return <CanLogView />;
    case 'gestures': return <GesturesView />;
    case 'dances': return <DancesView />;
    case 'teleop': return <Suspense fallback={<div class="empty">正在加载…</div>}><TeleopView /></Suspense>;
    case 'access': return <AccessView />;
    case 'cloud': return <DevicesView />;
  }
}

/**
 * What the page shows instead of the controller views: nothing yet (which
 * program served it is not known), the cloud's sign-in, or the account's
 * page. Null when the controller views are shown.
 */
function cloudScreen() {
  if (mode.value === null) return <div class="empty">正在加载…</div>;
  if (mode.value !== 'cloud') return null;
  if (!sessionChecked.value) return <div class="empty">正在加载…</div>;
  if (!account.value) return <SignInScreen />;
  if (!controllerId.value || route.value.view === 'cloud') return <CloudView />;
  return null;
}

/** No controller to operate (yet): no stop button, no event state, no navigation. */
function withoutController(): boolean {
  return mode.value === null || (mode.value === 'cloud' && (!account.value || !controllerId.value || route.value.view === 'cloud'));
}

export function App() {
  useEffect(() => {
    void bootstrap();
  }, []);
  // Cloud console: another controller in the address (or none, the account
  // page) points the views elsewhere.
  const cid = controllerId.value;
  useEffect(() => {
    if (mode.value !== 'cloud' || !account.value) return;
    // The log holds one controller's frames.
    canlog.clear();
    void openController(cid);
  }, [cid]);
  // Escape and Space stop every hand from any view, except while typing.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (needsPairing.value || withoutController() || !isStopKey(e, document.activeElement as HTMLElement | null)) return;
      e.preventDefault();
      if (!e.repeat) void stopAllHands();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);
  const r = route.value;
  const active = r.view === 'control' ? 'devices' : r.view;
  const conn = connection.value;
  const ctl = info.value;
  const cloudMode = mode.value === 'cloud';
  const screen = cloudScreen();
  const bare = withoutController();
  const controllerName = cloudMode ? cloudDevice.value?.name : ctl?.name;
  const offline = cloudMode && !bare && cloudDevice.value !== null && !controllerOnline.value;
  if (bare) {
    return (
      <div class="shell shell-bare">
        <header class="topbar">
          <div class="brand">
            <svg class="brand-mark" viewBox="0 0 16 16" aria-hidden="true"><rect width="16" height="16" rx="3" fill="var(--accent)" /><path d="M5 13V6m2 7V3m2 10V4m2 9V6" stroke="#fff" stroke-width="1.6" stroke-linecap="round" /></svg>
            <span class="brand-name">灵巧手控制台</span>
            {cloudMode && <span class="brand-controller">云服务</span>}
          </div>
          <div class="topbar-right">
            <button class="btn btn-ghost" onClick={toggleTheme} title="切换明暗主题" aria-label="切换明暗主题">◐</button>
          </div>
        </header>
        <main class="content">{screen}</main>
        <Notices />
      </div>
    );
  }
  return (
    <div class="shell">
      <header class="topbar">
        <div class="brand">
          <svg class="brand-mark" viewBox="0 0 16 16" aria-hidden="true"><rect width="16" height="16" rx="3" fill="var(--accent)" /><path d="M5 13V6m2 7V3m2 10V4m2 9V6" stroke="#fff" stroke-width="1.6" stroke-linecap="round" /></svg>
          <span class="brand-name">灵巧手控制台</span>
          {controllerName && <span class="brand-controller" title={cloudMode ? cloudDevice.value?.id : ctl?.id} data-testid="controller-name">{controllerName}</span>}
        </div>
        <div class="topbar-right">
          {needsPairing.value ? (
            <span class="conn conn-connecting" data-testid="connection">
              <span class="dot" />
              需要配对
            </span>
          ) : (
            <span class={`conn conn-${conn}`} data-testid="connection" title="实时事件连接">
              <span class="dot" />
              {CONNECTION_TEXT[conn]}
            </span>
          )}
          {!needsPairing.value && (
            <button class="btn btn-estop" onClick={() => void stopAllHands()} data-testid="estop" title="所有手势和手势舞停止，每只手停在当前位置（Esc 或空格）">
              急停
            </button>
          )}
          <button class="btn btn-ghost" onClick={toggleTheme} title="切换明暗主题" aria-label="切换明暗主题">◐</button>
        </div>
      </header>
      <nav class="sidenav" aria-label="主导航">
        {cloudMode && <a href="#/cloud" data-testid="nav-cloud">‹ 我的控制器</a>}
        {NAV.filter((n) => viewAvailable(mode.value ?? 'local', n.view)).map((n) => (
          <a key={n.view} href={href(n.view === 'control' ? { view: 'devices' } : ({ view: n.view } as Route))} class={active === n.view ? 'active' : ''}>
            {n.label}
            {n.view === 'devices' && <span class="nav-count">{devices.value.filter((d) => d.online).length}</span>}
          </a>
        ))}
        {r.view === 'control' && (
          <a class="active sub" href={href(r)}>{deviceByIface(r.iface)?.model ?? ''} {r.iface}</a>
        )}
      </nav>
      <main class="content">
        {offline && (
          <div class="banner banner-danger" role="alert" data-testid="controller-offline">
            控制器“{cloudDevice.value?.name}”当前不在线（未连接云服务），操作会失败；它重新接入后界面自动恢复。
          </div>
        )}
        {conn === 'closed' && !needsPairing.value && (
          <div class="banner banner-warn" role="status">与控制服务的实时连接已断开，正在自动重连；界面上的状态可能不是最新的。</div>
        )}
        {estop.value && !needsPairing.value && (
          <div class="banner banner-danger estop-banner" role="alert" data-testid="estop-banner">
            <span><strong>急停已触发。</strong>手势和手势舞已停止，每只手停在当前位置；解除前控制器拒绝一切运动指令。</span>
            <button class="btn btn-primary" onClick={() => void releaseStop()} data-testid="estop-release">解除急停</button>
          </div>
        )}
        {screen ?? (needsPairing.value ? <PairingScreen /> : <CurrentView key={viewEpoch.value} />)}
      </main>
      <Notices />
    </div>
  );
}

function Notices() {
  return (
    <>
      <div class="notices" aria-live="polite">
        {notices.value.map((n) => (
          <div key={n.id} class={`notice notice-${n.kind}`} role={n.kind === 'error' ? 'alert' : 'status'}>
            <span>{n.text}</span>
            <button class="notice-close" onClick={() => dismiss(n.id)} aria-label="关闭">×</button>
          </div>
        ))}
      </div>
      <ConfirmHost />
    </>
  );
}
