// Hooks of the control view around the plain pollers and senders.
import type { RefObject } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { Poller } from './poller';

/**
 * Runs `task` repeatedly while `enabled` and the page is visible; stops and
 * aborts the running request when hidden, disabled or unmounted.
 */
export function usePoll(task: (signal: AbortSignal) => Promise<void>, intervalMs: number, enabled: boolean, key: unknown = null): void {
  const ref = useRef(task);
  ref.current = task;
  useEffect(() => {
    if (!enabled) return;
    const p = new Poller((s) => ref.current(s), intervalMs);
    const onVisibility = () => (document.visibilityState === 'hidden' ? p.stop() : p.start());
    document.addEventListener('visibilitychange', onVisibility);
    if (document.visibilityState !== 'hidden') p.start();
    return () => {
      document.removeEventListener('visibilitychange', onVisibility);
      p.stop();
    };
  }, [enabled, intervalMs, key]);
}

/** The current time, refreshed every `ms`, so staleness shows without new data. */
export function useNow(ms: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(t);
  }, [ms]);
  return now;
}

/** Width of an element in CSS pixels, following resizes. */
export function useWidth<T extends HTMLElement>(fallback: number): [RefObject<T>, number] {
  const ref = useRef<T>(null);
  const [w, setW] = useState(fallback);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const measure = () => setW(Math.max(120, Math.floor(el.clientWidth)));
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  return [ref, w];
}
