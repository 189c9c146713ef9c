// The live CAN log: every frame the controller's hands send or receive, in
// a virtualised table. The table body is drawn by hand rather than by
// Preact: a saturated bus brings thousands of frames a second, so frames
// are taken in once per animation frame and only the rows in sight exist
// in the DOM, reused from a small pool and rewritten only when the frame
// they show changes.
import { useEffect, useRef, useState } from 'preact/hooks';
import { connection, devices, models, notify, notifyError } from '../../state';
import { Button } from '../../ui/components';
import type { CANLogEntry } from '../../api/types';
import { canlog } from './collector';
import { FilteredLog, DEFAULT_CAPACITY } from './log';
import { isFiltering, parseIdFilter, type LogFilter } from './filter';
import { candumpLog, clockTime, commandNames, csvLog, formatId, functionName, gapText, type CommandNames } from './format';
import type { Ring } from './ring';
import './canlog.css';

const ROW_H = 24;
// Rows drawn beyond the visible ones, so that scrolling does not show gaps
// before the next animation frame; a table that follows the newest frame
// cannot scroll down, so it needs only a few above.
const OVERSCAN = 6;
const OVERSCAN_FOLLOWING = 2;
const STATS_MS = 250;

const COLUMNS = ['时间', '间隔', '接口', '型号', '方向', '标识符', '扩展帧', '长度', '功能', '数据'];

interface RowEl { el: HTMLDivElement; cells: Text[]; dataCell: HTMLElement; seq: number; cls: string; hidden: boolean }

// Row classes by direction and by the parity of the frame's sequence
// number (stripes that move with the rows, not with the row elements).
const ROW_CLASS = {
  TX: ['canlog-row is-tx', 'canlog-row is-tx is-odd'],
  RX: ['canlog-row is-rx', 'canlog-row is-rx is-odd'],
} as const;

interface Stats {
  shown: number;
  kept: number;
  received: number;
  evicted: number;
  missed: number;
  rates: [string, number][];
  ifaces: string[];
  sincePause: number;
}

/** Everything the drawing loop needs, kept outside Preact state. */
class TableDriver {
  readonly log = new FilteredLog(canlog.ring);
  follow = true;
  paused = false;
  pausedAtReceived = 0;
  frozen: Ring<CANLogEntry> | null = null;
  private scroller: HTMLDivElement | null = null;
  private sizer: HTMLDivElement | null = null;
  private rows: HTMLDivElement | null = null;
  private pool: RowEl[] = [];
  private viewH = 0;
  private raf = 0;
  private lastLen = -1;
  // Function code names by model, rebuilt when the model list changes.
  private names: CommandNames = new Map();
  private namesFrom: unknown = null;
  private lastFirst = -1;
  private ro: ResizeObserver | null = null;
  /** The scroll position this code last set, to tell its own scroll events from the reader's. */
  private ownTop = -1;

  attach(scroller: HTMLDivElement, sizer: HTMLDivElement, rows: HTMLDivElement): void {
    this.scroller = scroller;
    this.sizer = sizer;
    this.rows = rows;
    this.viewH = scroller.clientHeight;
    this.ro = new ResizeObserver(() => {
      this.viewH = scroller.clientHeight;
      this.schedule();
    });
    this.ro.observe(scroller);
    scroller.addEventListener('scroll', this.onScroll, { passive: true });
    canlog.setListener(this.schedule);
    this.log.sync();
    this.schedule();
  }

  detach(): void {
    canlog.setListener(null);
    cancelAnimationFrame(this.raf);
    this.raf = 0;
    this.ro?.disconnect();
    this.scroller?.removeEventListener('scroll', this.onScroll);
    this.scroller = this.sizer = this.rows = null;
    this.pool = [];
  }

  schedule = (): void => {
    if (!this.raf && this.scroller) this.raf = requestAnimationFrame(this.frame);
  };

  private onScroll = (): void => {
    const s = this.scroller;
    if (!s) return;
    if (Math.abs(s.scrollTop - this.ownTop) >= 1) {
      this.follow = s.scrollTop + s.clientHeight >= s.scrollHeight - ROW_H / 2;
      this.ownTop = -1;
    }
    this.schedule();
  };

  private frame = (): void => {
    this.raf = 0;
    canlog.acknowledge();
    const s = this.scroller;
    if (!s) return;
    const dropped = this.log.sync();
    const len = this.log.length;
    const total = len * ROW_H;
    if (len !== this.lastLen) {
      this.sizer!.style.height = `${total}px`;
      this.lastLen = len;
    }
    let top: number;
    if (this.follow) {
      top = Math.max(0, total - this.viewH);
      if (Math.abs(s.scrollTop - top) >= 1) this.setScroll(top);
    } else {
      top = s.scrollTop;
      // Rows the ring dropped at the front move everything up: move the
      // scroll position with them so the reader keeps the same rows.
      if (dropped > 0 && top > 0) {
        top = Math.max(0, top - dropped * ROW_H);
        this.setScroll(top);
      }
    }
    this.draw(top, len);
  };

  private setScroll(top: number): void {
    this.scroller!.scrollTop = top;
    this.ownTop = this.scroller!.scrollTop;
  }

  private draw(top: number, len: number): void {
    const over = this.follow ? OVERSCAN_FOLLOWING : OVERSCAN;
    const first = Math.max(0, Math.floor(top / ROW_H) - over);
    const count = Math.max(0, Math.min(len - first, Math.ceil(this.viewH / ROW_H) + 2 * over));
    if (first !== this.lastFirst) {
      this.rows!.style.transform = `translateY(${first * ROW_H}px)`;
      this.lastFirst = first;
    }
    while (this.pool.length < count) this.pool.push(this.makeRow());
    for (let i = 0; i < this.pool.length; i++) {
      const r = this.pool[i];
      const seq = i < count ? this.log.seq(first + i) : -1;
      if (r.seq === seq && seq !== -1) continue;
      const e = seq === -1 ? undefined : this.log.entry(first + i);
      if (!e) {
        if (!r.hidden) {
          r.el.style.display = 'none';
          r.hidden = true;
        }
        r.seq = -1;
        continue;
      }
      if (r.hidden) {
        r.el.style.display = '';
        r.hidden = false;
      }
      r.seq = seq;
      if (this.namesFrom !== models.value) {
        this.namesFrom = models.value;
        this.names = commandNames(models.value.values());
      }
      const c = r.cells;
      c[0].nodeValue = clockTime(e.time);
      c[1].nodeValue = gapText(first + i > 0 ? this.log.entry(first + i - 1)?.time : undefined, e.time);
      c[2].nodeValue = e.iface;
      c[3].nodeValue = e.model ?? '';
      c[4].nodeValue = e.dir;
      c[5].nodeValue = formatId(e.id, e.ext);
      c[6].nodeValue = e.ext ? '是' : '';
      c[7].nodeValue = String(e.dlc);
      c[8].nodeValue = functionName(e, this.names);
      c[9].nodeValue = e.data;
      // Long CAN FD payloads are cut off at the column's edge: the whole payload is in the tooltip.
      r.dataCell.title = e.dlc > 16 ? e.data : '';
      const cls = ROW_CLASS[e.dir === 'TX' ? 'TX' : 'RX'][seq & 1];
      if (r.cls !== cls) {
        r.el.className = cls;
        r.cls = cls;
      }
    }
  }

  private makeRow(): RowEl {
    const el = document.createElement('div');
    el.className = 'canlog-row';
    el.setAttribute('role', 'row');
    const cells: Text[] = [];
    for (let i = 0; i < COLUMNS.length; i++) {
      const td = document.createElement('div');
      td.setAttribute('role', 'cell');
      const t = document.createTextNode('');
      td.appendChild(t);
      el.appendChild(td);
      cells.push(t);
    }
    this.rows!.appendChild(el);
    return { el, cells, dataCell: el.lastChild as HTMLElement, seq: -1, cls: '', hidden: false };
  }

  /** Forces every row to be rewritten (after the rows changed under the same positions). */
  redraw(): void {
    for (const r of this.pool) r.seq = -2;
    this.lastLen = -1;
    this.schedule();
  }

  pause(): void {
    if (this.paused) return;
    this.paused = true;
    this.pausedAtReceived = canlog.received;
    this.frozen = canlog.ring.snapshot();
    this.log.setSource(this.frozen);
    this.redraw();
  }

  resume(): void {
    if (!this.paused) return;
    this.paused = false;
    this.frozen = null;
    this.log.setSource(canlog.ring);
    this.redraw();
  }

  setFilter(f: LogFilter): void {
    this.log.setFilter(f);
    this.redraw();
  }

  clear(): void {
    canlog.clear();
    if (this.paused) {
      this.frozen = canlog.ring.snapshot();
      this.log.setSource(this.frozen);
      this.pausedAtReceived = canlog.received;
    } else {
      this.log.rebuild();
    }
    this.follow = true;
    this.redraw();
  }

  jumpToNewest(): void {
    this.follow = true;
    this.schedule();
  }

  stats(): Stats {
    const rates = [...canlog.rates.rates(performance.now())].sort((a, b) => a[0].localeCompare(b[0]));
    return {
      shown: this.log.length,
      kept: canlog.ring.size,
      received: canlog.received,
      evicted: canlog.evicted,
      missed: canlog.missed,
      rates,
      ifaces: [...canlog.ifaces],
      sincePause: this.paused ? canlog.received - this.pausedAtReceived : 0,
    };
  }
}

function stamp(d = new Date()): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}-${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}`;
}

function download(text: string, name: string, type: string): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  // The browser has taken the file by the time the click handler returns;
  // release the blob a little later to be safe.
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

const fmt = new Intl.NumberFormat('zh-CN');

export function CanLogView() {
  const driver = useRef<TableDriver>();
  if (!driver.current) driver.current = new TableDriver();
  const d = driver.current;
  const scrollerRef = useRef<HTMLDivElement>(null);
  const sizerRef = useRef<HTMLDivElement>(null);
  const rowsRef = useRef<HTMLDivElement>(null);
  const [stats, setStats] = useState<Stats>(() => d.stats());
  const [paused, setPaused] = useState(false);
  const [follow, setFollow] = useState(true);
  const [iface, setIface] = useState('');
  const [dir, setDir] = useState<LogFilter['dir']>('');
  const [idText, setIdText] = useState('');
  const [idError, setIdError] = useState<string | null>(null);

  useEffect(() => {
    d.attach(scrollerRef.current!, sizerRef.current!, rowsRef.current!);
    const timer = setInterval(() => {
      setStats(d.stats());
      setFollow(d.follow);
    }, STATS_MS);
    return () => {
      clearInterval(timer);
      d.detach();
    };
  }, []);

  useEffect(() => {
    const parsed = parseIdFilter(idText);
    if (!parsed.ok) {
      setIdError(parsed.error);
      return; // keep the last valid filter while the field is being edited
    }
    setIdError(null);
    d.setFilter({ iface, dir, ids: parsed.ranges });
    setStats(d.stats());
  }, [iface, dir, idText]);

  const togglePause = () => {
    if (d.paused) d.resume();
    else d.pause();
    setPaused(d.paused);
    setStats(d.stats());
  };

  const clear = () => {
    d.clear();
    setStats(d.stats());
    setFollow(true);
  };

  const exportAs = (kind: 'candump' | 'csv') => {
    try {
      d.log.sync();
      if (d.log.length === 0) {
        notify('info', '当前没有可导出的帧');
        return;
      }
      if (kind === 'candump') download(candumpLog(d.log.entries()), `canlog-${stamp()}.log`, 'text/plain;charset=utf-8');
      else download(csvLog(d.log.entries()), `canlog-${stamp()}.csv`, 'text/csv;charset=utf-8');
    } catch (err) {
      notifyError(err, '导出失败：');
    }
  };

  const ifaceOptions = [...new Set([...devices.value.map((x) => x.iface), ...stats.ifaces])].sort();
  const filtering = isFiltering(d.log.filter);

  return (
    <div class="view canlog-view">
      <div class="canlog-head">
        <h2>CAN 日志</h2>
        <div class="canlog-rates" data-testid="canlog-rates" aria-label="各接口帧率">
          {stats.rates.length === 0 && <span class="hint">尚未收到帧</span>}
          {stats.rates.map(([k, v]) => (
            <span key={k} class="canlog-rate"><span class="mono">{k}</span> <b>{fmt.format(Math.round(v))}</b> 帧/秒</span>
          ))}
        </div>
      </div>

      <div class="canlog-toolbar">
        <label>
          接口
          <select value={iface} onChange={(e) => setIface(e.currentTarget.value)} data-testid="canlog-iface">
            <option value="">全部接口</option>
            {ifaceOptions.map((x) => <option key={x} value={x}>{x}</option>)}
          </select>
        </label>
        <label>
          方向
          <select value={dir} onChange={(e) => setDir(e.currentTarget.value as LogFilter['dir'])} data-testid="canlog-dir">
            <option value="">收发全部</option>
            <option value="TX">TX（发送）</option>
            <option value="RX">RX（接收）</option>
          </select>
        </label>
        <label class="canlog-idfilter">
          标识符（十六进制）
          <input
            value={idText}
            placeholder="如 28, 100-1FF"
            spellcheck={false}
            aria-invalid={idError ? 'true' : undefined}
            onInput={(e) => setIdText(e.currentTarget.value)}
            data-testid="canlog-ids"
          />
        </label>
        <div class="canlog-actions">
          <Button variant={paused ? 'primary' : 'default'} onClick={togglePause} data-testid="canlog-pause"
            title={paused ? '恢复实时显示' : '冻结当前显示；后台仍继续接收'}>
            {paused ? '继续显示' : '暂停显示'}
          </Button>
          <Button onClick={() => exportAs('candump')} data-testid="canlog-export-candump" title="导出当前显示（已筛选）的帧，candump 日志格式">导出 candump</Button>
          <Button onClick={() => exportAs('csv')} data-testid="canlog-export-csv" title="导出当前显示（已筛选）的帧，CSV 格式">导出 CSV</Button>
          <Button variant="ghost" onClick={clear} data-testid="canlog-clear">清空</Button>
        </div>
      </div>
      {idError && <div class="canlog-field-error" role="alert">{idError}（仍按上一次有效的条件筛选）</div>}

      {paused && (
        <div class="banner banner-warn canlog-paused" role="status" data-testid="canlog-paused">
          显示已冻结：表格停在暂停时的内容，后台仍在接收。暂停后又收到 <b>{fmt.format(stats.sincePause)}</b> 帧，点击“继续显示”后可见
          {stats.sincePause > DEFAULT_CAPACITY ? `（超过缓冲上限 ${fmt.format(DEFAULT_CAPACITY)} 帧，最早的已被丢弃）` : ''}。
        </div>
      )}

      <div class="canlog-table" role="table" aria-label="CAN 帧" aria-rowcount={stats.shown}>
        <div class="canlog-row canlog-header" role="row">
          {COLUMNS.map((c) => <div key={c} role="columnheader">{c}</div>)}
        </div>
        <div class="canlog-scroller" ref={scrollerRef} data-testid="canlog-scroller">
          <div class="canlog-sizer" ref={sizerRef}>
            <div class="canlog-rows" ref={rowsRef} role="rowgroup" data-testid="canlog-rows" />
          </div>
          {stats.shown === 0 && (
            <div class="canlog-empty">
              {stats.kept === 0 ? '还没有收到 CAN 帧。控制手部动作时，收发的每一帧都会出现在这里。' : '没有符合筛选条件的帧。'}
            </div>
          )}
        </div>
        {!follow && stats.shown > 0 && (
          <button class="canlog-jump btn btn-primary" onClick={() => { d.jumpToNewest(); setFollow(true); }}>
            ↓ 回到最新
          </button>
        )}
      </div>

      <div class="canlog-status hint" data-testid="canlog-status">
        显示 <b>{fmt.format(stats.shown)}</b> 帧{filtering ? '（已筛选）' : ''}
        ，缓冲区 {fmt.format(stats.kept)} / {fmt.format(DEFAULT_CAPACITY)}
        ，本页共收到 {fmt.format(stats.received)} 帧
        {stats.evicted > 0 && `，因缓冲区已满丢弃最早的 ${fmt.format(stats.evicted)} 帧`}
        {stats.missed > 0 && <span class="canlog-warn" data-testid="canlog-missed">，本页处理不及时，控制器少发了 {fmt.format(stats.missed)} 帧</span>}
        。{connection.value !== 'open' && <span class="canlog-warn">实时连接未建立，此期间的帧不会出现在日志中。</span>}
        {' '}浏览器处理不及时时，控制器会丢弃发给本页的部分帧。
      </div>
    </div>
  );
}
