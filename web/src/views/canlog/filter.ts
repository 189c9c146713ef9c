// Filters of the CAN log: interface, direction and identifiers. The
// identifier field takes hexadecimal ids separated by commas or spaces,
// and ranges written "a-b" (both ends included), e.g. "28, 100-1FF".
import type { CANLogEntry } from '../../api/types';

export const MAX_EXT_ID = 0x1fffffff;

export interface IdRange { lo: number; hi: number }

export type IdFilterResult = { ok: true; ranges: IdRange[] } | { ok: false; error: string };

function parseHex(text: string): number | null {
  const t = text.trim().replace(/^0x/i, '');
  if (!/^[0-9a-f]{1,8}$/i.test(t)) return null;
  const v = parseInt(t, 16);
  return v <= MAX_EXT_ID ? v : null;
}

/** Parses the identifier field; an empty field gives no ranges (everything passes). */
export function parseIdFilter(text: string): IdFilterResult {
  const ranges: IdRange[] = [];
  // A range may be written with spaces around the dash ("100 - 1FF").
  const tokens = text.replace(/\s*-\s*/g, '-').split(/[\s,;，；]+/).filter(Boolean);
  for (const tok of tokens) {
    const dash = tok.indexOf('-');
    if (dash >= 0) {
      const lo = parseHex(tok.slice(0, dash));
      const hi = parseHex(tok.slice(dash + 1));
      if (lo === null || hi === null) return { ok: false, error: `无法识别的标识符范围“${tok}”` };
      if (lo > hi) return { ok: false, error: `范围“${tok}”的起点大于终点` };
      ranges.push({ lo, hi });
    } else {
      const v = parseHex(tok);
      if (v === null) return { ok: false, error: `无法识别的标识符“${tok}”（应为不超过 1FFFFFFF 的十六进制数）` };
      ranges.push({ lo: v, hi: v });
    }
  }
  return { ok: true, ranges };
}

export interface LogFilter {
  iface: string; // '' = every interface
  dir: '' | 'TX' | 'RX';
  ids: IdRange[]; // empty = every identifier
}

export const NO_FILTER: LogFilter = { iface: '', dir: '', ids: [] };

export function isFiltering(f: LogFilter): boolean {
  return f.iface !== '' || f.dir !== '' || f.ids.length > 0;
}

/** A predicate for one filter; it is called once per frame, so it does no allocation. */
export function matcher(f: LogFilter): (e: CANLogEntry) => boolean {
  const { iface, dir, ids } = f;
  const n = ids.length;
  return (e) => {
    if (iface !== '' && e.iface !== iface) return false;
    if (dir !== '' && e.dir !== dir) return false;
    if (n === 0) return true;
    const id = e.id;
    for (let i = 0; i < n; i++) if (id >= ids[i].lo && id <= ids[i].hi) return true;
    return false;
  };
}
