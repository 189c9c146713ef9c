// Text forms of CAN log entries: the table's cells, candump-style log
// lines (readable by canplayer and the usual CAN tools) and CSV.
import type { CANLogEntry } from '../../api/types';

/** The identifier in hex: 3 digits for standard ids, 8 for extended ones. */
export function formatId(id: number, ext: boolean): string {
  const width = ext ? 8 : 3;
  let s = (id >>> 0).toString(16).toUpperCase();
  while (s.length < width) s = '0' + s;
  return s;
}

/** The clock time of an entry ("HH:MM:SS.micros"), cut from its RFC 3339 text without parsing. */
export function clockTime(time: string): string {
  const t = time.indexOf('T');
  if (t < 0) return time;
  let end = t + 9; // HH:MM:SS
  if (time.charCodeAt(end) === 46 /* . */) {
    end++;
    const stop = end + 6;
    while (end < stop && time.charCodeAt(end) >= 48 && time.charCodeAt(end) <= 57) end++;
  }
  return time.slice(t + 1, end);
}

/**
 * Seconds and microseconds since the epoch of an RFC 3339 time with up to
 * nine fraction digits (Date keeps only milliseconds, so the fraction is
 * read separately). Null when the text is not such a time.
 */
export function epochMicros(time: string): { sec: number; usec: number } | null {
  const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)$/i.exec(time);
  if (!m) return null;
  const ms = Date.parse(m[1] + m[3]);
  if (Number.isNaN(ms)) return null;
  const usec = m[2] ? parseInt((m[2] + '000000').slice(0, 6), 10) : 0;
  return { sec: Math.floor(ms / 1000), usec };
}

/** Payload without the spaces ("01 AB" -> "01AB"). */
function compactData(data: string): string {
  return data.replace(/ /g, '');
}

/**
 * One candump log line: "(sec.usec) iface ID#DATA". Payloads longer than
 * 8 bytes can only be CAN FD frames and use "ID##<flags>DATA"; the log
 * entry does not record the bit-rate switch, so the flags nibble is 0.
 */
export function candumpLine(e: CANLogEntry): string {
  const t = epochMicros(e.time);
  const stamp = t ? `${t.sec}.${String(t.usec).padStart(6, '0')}` : '0.000000';
  const sep = e.dlc > 8 ? '##0' : '#';
  return `(${stamp}) ${e.iface} ${formatId(e.id, e.ext)}${sep}${compactData(e.data)}`;
}

export function candumpLog(entries: Iterable<CANLogEntry>): string {
  let out = '';
  for (const e of entries) out += candumpLine(e) + '\n';
  return out;
}

export const CSV_HEADER = ['time', 'iface', 'model', 'dir', 'id', 'ext', 'dlc', 'data'];

/** One CSV field, quoted when it holds a comma, a quote or a line break. */
export function csvField(v: string): string {
  return /[",\r\n]/.test(v) ? `"${v.replace(/"/g, '""')}"` : v;
}

export function csvRow(e: CANLogEntry): string {
  return [e.time, e.iface, e.model ?? '', e.dir, formatId(e.id, e.ext), e.ext ? '1' : '0', String(e.dlc), e.data]
    .map(csvField).join(',');
}

/** CSV with a header row and CRLF line ends. */
export function csvLog(entries: Iterable<CANLogEntry>): string {
  let out = CSV_HEADER.join(',') + '\r\n';
  for (const e of entries) out += csvRow(e) + '\r\n';
  return out;
}

/** Function code names of the classic models, by model then code. */
export type CommandNames = Map<string, Map<number, string>>;

export function commandNames(models: Iterable<{ model: string; can?: { commands?: { code: number; name: string }[] } }>): CommandNames {
  const out: CommandNames = new Map();
  for (const d of models) {
    const byCode = new Map<number, string>();
    for (const c of d.can?.commands ?? []) if (!byCode.has(c.code)) byCode.set(c.code, c.name);
    if (byCode.size) out.set(d.model, byCode);
  }
  return out;
}

/**
 * The function a classic frame carries: its first byte is the function
 * code of the model's command table. Empty for CAN FD frames, unknown
 * models and codes the table lacks.
 */
export function functionName(e: CANLogEntry, names: CommandNames): string {
  if (e.dlc < 1 || e.dlc > 8 || !e.model) return '';
  const code = parseInt(e.data.slice(0, 2), 16);
  if (!Number.isFinite(code)) return '';
  return names.get(e.model)?.get(code) ?? '';
}

/** Time since the previous shown frame, as "+12.345 ms"; empty for the first or unparsable times. */
export function gapText(prev: string | undefined, time: string): string {
  if (!prev) return '';
  const a = epochMicros(prev);
  const b = epochMicros(time);
  if (!a || !b) return '';
  const us = (b.sec - a.sec) * 1e6 + (b.usec - a.usec);
  if (us < 0) return '';
  return us >= 1e6 ? `+${(us / 1e6).toFixed(3)} s` : `+${(us / 1000).toFixed(3)} ms`;
}
