// The account's controller list: a search over names and ids, a page at a
// time.
import type { CloudDevice } from '../../api/types';

export const PAGE_SIZE = 20;

/** The controllers whose name or id contains every word of the query (any case). */
export function searchControllers(list: CloudDevice[], query: string): CloudDevice[] {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return list;
  return list.filter((d) => {
    const text = `${d.name}\n${d.id}`.toLowerCase();
    return words.every((w) => text.includes(w));
  });
}

/** Page `page` (from 0, clamped to the last) of items, and the page count. */
export function pageOf<T>(items: T[], page: number, size = PAGE_SIZE): { items: T[]; page: number; pages: number } {
  const pages = Math.max(1, Math.ceil(items.length / size));
  const p = Math.min(Math.max(0, page), pages - 1);
  return { items: items.slice(p * size, (p + 1) * size), page: p, pages };
}
