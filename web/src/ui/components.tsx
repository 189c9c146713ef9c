// Small building blocks shared by the views.
import type { ComponentChildren, JSX } from 'preact';
import { useState } from 'preact/hooks';
import { signal } from '@preact/signals';
import { estop, notifyError } from '../state';

type ButtonProps = JSX.HTMLAttributes<HTMLButtonElement> & {
  busy?: boolean;
  variant?: 'primary' | 'danger' | 'ghost' | 'default';
  disabled?: boolean;
  type?: 'button' | 'submit';
};

/** A button that shows a spinner and refuses clicks while `busy`. */
export function Button({ busy, variant = 'default', disabled, children, class: cls, type = 'button', ...rest }: ButtonProps) {
  return (
    <button
      {...rest}
      type={type}
      class={`btn btn-${variant} ${busy ? 'is-busy' : ''} ${cls ?? ''}`}
      disabled={disabled || busy}
      aria-busy={busy ? 'true' : undefined}
    >
      {busy && <span class="spinner" aria-hidden="true" />}
      {children}
    </button>
  );
}

/**
 * Runs an async action with a busy flag; failures go to the notices with the
 * controller's message (nothing fails silently).
 */
export function useAction<A extends unknown[]>(fn: (...args: A) => Promise<unknown>, errorPrefix = '') {
  const [busy, setBusy] = useState(false);
  const run = async (...args: A) => {
    if (busy) return;
    setBusy(true);
    try {
      await fn(...args);
    } catch (err) {
      notifyError(err, errorPrefix);
    } finally {
      setBusy(false);
    }
  };
  return [busy, run] as const;
}

export function Card({ title, actions, children, class: cls }: { title?: ComponentChildren; actions?: ComponentChildren; children: ComponentChildren; class?: string }) {
  return (
    <section class={`card ${cls ?? ''}`}>
      {(title || actions) && (
        <header class="card-head">
          <h3>{title}</h3>
          <div class="card-actions">{actions}</div>
        </header>
      )}
      <div class="card-body">{children}</div>
    </section>
  );
}

export function ErrorBox({ text }: { text: string | null | undefined }) {
  if (!text) return null;
  return <div class="error-box" role="alert">{text}</div>;
}

export function Empty({ children }: { children: ComponentChildren }) {
  return <div class="empty">{children}</div>;
}

export function ModelBadge({ model, name, color }: { model: string; name?: string; color?: string }) {
  return (
    <span class="model-badge" style={{ '--model-color': color ?? 'var(--muted)' } as JSX.CSSProperties} title={name}>
      {model || '未知'}
    </span>
  );
}

export const SIDE_TEXT: Record<string, string> = { left: '左手', right: '右手', unknown: '未知' };
export function sideText(side: string | undefined): string {
  return SIDE_TEXT[side ?? ''] ?? (side || '未知');
}

// A confirmation dialog that any view can await.
interface ConfirmRequest { title: string; text: string; confirmText: string; danger: boolean; resolve: (ok: boolean) => void }
const pendingConfirm = signal<ConfirmRequest | null>(null);

export function confirmDialog(title: string, text: string, opts: { confirmText?: string; danger?: boolean } = {}): Promise<boolean> {
  return new Promise((resolve) => {
    pendingConfirm.value?.resolve(false);
    pendingConfirm.value = { title, text, confirmText: opts.confirmText ?? '确认', danger: opts.danger ?? false, resolve };
  });
}

/** Whether a confirmation dialog is open (it takes Escape). */
export function dialogOpen(): boolean {
  return pendingConfirm.value !== null;
}

/** Closes the open dialog as cancelled, if one is open. */
export function cancelDialog(): void {
  const req = pendingConfirm.value;
  if (!req) return;
  pendingConfirm.value = null;
  req.resolve(false);
}

export function ConfirmHost() {
  const req = pendingConfirm.value;
  if (!req) return null;
  const close = (ok: boolean) => {
    pendingConfirm.value = null;
    req.resolve(ok);
  };
  return (
    <div class="modal-backdrop" onClick={(e) => e.target === e.currentTarget && close(false)}>
      <div class="modal" role="dialog" aria-modal="true" aria-labelledby="confirm-title" data-testid="confirm-dialog">
        <h3 id="confirm-title">{req.title}</h3>
        <p class="modal-text">{req.text}</p>
        <div class="modal-actions">
          <Button onClick={() => close(false)} data-testid="confirm-cancel">取消</Button>
          <Button variant={req.danger ? 'danger' : 'primary'} onClick={() => close(true)} autoFocus data-testid="confirm-ok">
            {req.confirmText}
          </Button>
        </div>
      </div>
    </div>
  );
}

/** Clamps and rounds a normalised value for display as a percentage. */
export function percent(v: number): string {
  return `${Math.round(Math.max(0, Math.min(1, v)) * 100)}%`;
}

/**
 * A device's online badge. The list is the controller's word: with the
 * controller unreachable nobody knows, and the badge says so rather than
 * repeat the last answer.
 */
export function OnlineBadge({ online, connected, testid }: { online: boolean; connected: boolean; testid?: string }) {
  if (!connected) {
    return <span class="badge badge-off" data-testid={testid} data-state="unknown" title="与控制器的连接已断开（或控制器不在线），设备状态未知">状态未知</span>;
  }
  return <span class={`badge ${online ? 'badge-ok' : 'badge-off'}`} data-testid={testid} data-state={online ? 'online' : 'offline'}>{online ? '在线' : '离线'}</span>;
}

/** Why motion controls are disabled while the stop is latched; nothing otherwise. */
export const LATCHED_TEXT = '急停已触发：解除急停前控制器拒绝运动指令，此处的控制已禁用。';

export function LatchedNote({ testid = 'latched-note' }: { testid?: string }) {
  if (!estop.value) return null;
  return <p class="hint latched-note" role="status" data-testid={testid}>{LATCHED_TEXT}</p>;
}
