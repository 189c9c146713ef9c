// A small time plot drawn on a canvas: one line per series over the last
// `capacity` samples. Canvas keeps it cheap at several updates per second.
import { useEffect, useRef } from 'preact/hooks';

export const PLOT_COLORS = ['#2563eb', '#dc2626', '#16a34a', '#d97706', '#7c3aed', '#0891b2', '#db2777', '#65a30d', '#ea580c', '#4f46e5'];

export function TimePlot({ series, width = 320, height = 96, min, max }: { series: number[][]; width?: number; height?: number; min?: number; max?: number }) {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const c = ref.current;
    if (!c) return;
    const dpr = window.devicePixelRatio || 1;
    c.width = width * dpr;
    c.height = height * dpr;
    const g = c.getContext('2d');
    if (!g) return;
    g.scale(dpr, dpr);
    g.clearRect(0, 0, width, height);
    let lo = min ?? Infinity;
    let hi = max ?? -Infinity;
    if (min === undefined || max === undefined) {
      for (const s of series) for (const v of s) {
        if (min === undefined) lo = Math.min(lo, v);
        if (max === undefined) hi = Math.max(hi, v);
      }
    }
    if (!isFinite(lo) || !isFinite(hi)) return;
    if (hi === lo) { hi += 1; lo -= 1; }
    g.strokeStyle = getComputedStyle(c).getPropertyValue('--grid') || '#8884';
    g.lineWidth = 1;
    g.beginPath();
    g.moveTo(0, height / 2);
    g.lineTo(width, height / 2);
    g.stroke();
    series.forEach((s, i) => {
      if (s.length < 2) return;
      g.strokeStyle = PLOT_COLORS[i % PLOT_COLORS.length];
      g.lineWidth = 1.5;
      g.beginPath();
      s.forEach((v, j) => {
        const x = (j / (s.length - 1)) * width;
        const y = height - ((v - lo) / (hi - lo)) * (height - 4) - 2;
        if (j === 0) g.moveTo(x, y);
        else g.lineTo(x, y);
      });
      g.stroke();
    });
  }, [series, width, height, min, max]);
  return <canvas ref={ref} class="time-plot" style={{ width: `${width}px`, height: `${height}px` }} />;
}
