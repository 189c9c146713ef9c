// The application shell: navigation, connection indicator, theme switch,
// notices, and the view of the current route.
import { lazy, Suspense } from 'preact/compat';
import { useEffect } from 'preact/hooks';
import { route, href, controllerId, type Route } from './router';
import {
  account, bootstrap, cloudDevice, connection, controllerOnline, devices, dismiss, info, mode, needsPairing, notices,
  deviceByIface, openController, releaseStop, sessionChecked, STOP_GIVE_UP_MS, stopAllHands, stopView, viewEpoch,
} from './state';
import { releaseQuestion } from './stopState';
import { viewAvailable } from './api/mode';
import { watchFaults } from './faultWatch';
import { SignInScreen } from './views/cloud/SignInScreen';
import { CloudView } from './views/cloud/CloudView';
import { canlog } from './views/canlog/collector';
import { shellKeyAction, STOP_KEY_TEXT } from './ui/keys';
import { cancelDialog, ConfirmHost, confirmDialog, dialogOpen } from './ui/components';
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
    watchFaults();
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
  // Escape stops every hand from any view (see keys.ts for where it does not).
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const action = shellKeyAction(e, document.activeElement as HTMLElement | null, dialogOpen());
      if (action === 'close-dialog') {
        e.preventDefault();
        cancelDialog();
        return;
      }
      if (action !== 'stop' || needsPairing.value || withoutController()) return;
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
          ) : offline ? (
            <span class="conn conn-closed" data-testid="connection" data-state="controller-offline" title="控制器没有连接云服务">
              <span class="dot" />
              控制器离线
            </span>
          ) : (
            <span class={`conn conn-${conn}`} data-testid="connection" data-state={conn} title="实时事件连接">
              <span class="dot" />
              {CONNECTION_TEXT[conn]}
            </span>
          )}
          {!needsPairing.value && <StopButton />}
          <button class="btn btn-ghost" onClick={toggleTheme} title="切换明暗主题" aria-label="切换明暗主题">◐</button>
        </div>
      </header>
      <nav class="sidenav" aria-label="主导航">
        {cloudMode && <a href="#/cloud" data-testid="nav-cloud">‹ 我的控制器</a>}
        {NAV.filter((n) => viewAvailable(mode.value ?? 'local', n.view)).map((n) => (
          <a key={n.view} href={href(n.view === 'control' ? { view: 'devices' } : ({ view: n.view } as Route))} class={active === n.view ? 'active' : ''}>
            {n.label}
            {n.view === 'devices' && !offline && <span class="nav-count">{devices.value.filter((d) => d.online).length}</span>}
          </a>
        ))}
        {r.view === 'control' && (
          <a class="active sub" href={href(r)}>{deviceByIface(r.iface)?.model ?? ''} {r.iface}</a>
        )}
      </nav>
      <main class="content">
        {!needsPairing.value && <StopBanners />}
        {offline && (
          <div class="banner banner-danger" role="alert" data-testid="controller-offline">
            控制器“{cloudDevice.value?.name}”当前不在线（未连接云服务），操作会失败；它重新接入后界面自动恢复。
          </div>
        )}
        {conn === 'closed' && !needsPairing.value && (
          <div class="banner banner-warn" role="status">与控制服务的实时连接已断开，正在自动重连；界面上的状态可能不是最新的。</div>
        )}
        {screen ?? (needsPairing.value ? <PairingScreen /> : <CurrentView key={viewEpoch.value} />)}
      </main>
      <Notices />
    </div>
  );
}

/** Asks which hands will move again, then releases the stop. */
async function confirmRelease(): Promise<void> {
  const ok = await confirmDialog('解除急停？', releaseQuestion(devices.value), { confirmText: '解除急停', danger: true });
  if (ok) await releaseStop();
}

const STOP_STATE_TEXT = { engaged: '急停已触发', released: '未急停', unknown: '急停状态未知', sending: '正在急停…' } as const;

/** The header's stop button: it shows what the controller confirmed. */
function StopButton() {
  const v = stopView.value;
  const state = v.sending ? 'sending' : v.engaged === null ? 'unknown' : v.engaged ? 'engaged' : 'released';
  return (
    <button
      class={`btn btn-estop estop-${state}`}
      onClick={() => void stopAllHands()}
      data-testid="estop"
      data-state={state}
      aria-pressed={v.engaged === true}
      aria-keyshortcuts="Escape"
      title={`所有手势和手势舞停止，每只手停在当前位置（快捷键 ${STOP_KEY_TEXT}）。当前：${STOP_STATE_TEXT[state]}`}
    >
      <span class="estop-label">{v.engaged ? '已急停' : '急停'}</span>
      <kbd class="estop-key">{STOP_KEY_TEXT}</kbd>
      <span class="estop-state" data-testid="estop-state">{STOP_STATE_TEXT[state]}</span>
    </button>
  );
}

/**
 * The latched banner (the controller confirmed it) and the alarm of a stop
 * that was not confirmed; both stay in view while the page scrolls.
 */
function StopBanners() {
  const v = stopView.value;
  return (
    <div class="estop-sticky">
      {(v.overdue || v.failure) && v.engaged !== true && (
        <div class="banner estop-alarm" role="alert" data-testid="estop-alarm" data-state={v.overdue ? 'overdue' : 'failed'}>
          {v.overdue ? (
            <span>
              <strong>急停尚未确认！</strong>急停请求已发出，控制器还没有答复，手可能仍在运动。
              <span class="estop-alarm-detail">{STOP_GIVE_UP_MS / 1000} 秒内仍无答复即视为未送达。</span>
            </span>
          ) : (
            <span>
              <strong>急停未送达！</strong>控制器没有确认急停，手可能仍在运动。
              {v.engaged === false ? '控制器现在答复：未急停。' : '控制器的急停状态未知。'}
              <span class="estop-alarm-detail">原因：{v.failure!.text}{v.failure!.attempts > 1 ? `（已失败 ${v.failure!.attempts} 次）` : ''}</span>
            </span>
          )}
          <button class="btn btn-estop" onClick={() => void stopAllHands()} data-testid="estop-retry">
            {v.sending ? '再次发送急停' : '重试急停'}
          </button>
        </div>
      )}
      {v.engaged === true && (
        <div class="banner banner-danger estop-banner" role="alert" data-testid="estop-banner">
          <span><strong>急停已触发。</strong>手势和手势舞已停止，每只手停在当前位置；解除前控制器拒绝一切运动指令。</span>
          <button class="btn btn-primary" onClick={() => void confirmRelease()} data-testid="estop-release">解除急停…</button>
        </div>
      )}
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
