// Paging of a long array or object in the JSON tree: its entries are shown a page at a time.

export const JSON_PAGE_SIZE = 100;

/** How many entries are shown after one more page is asked for. */
export function nextShownCount(shown: number, total: number, pageSize = JSON_PAGE_SIZE): number {
  return Math.min(total, shown + pageSize);
}

/** The first `shown` entries of an array or object, each with its label (index or key). */
export function shownEntries(value: unknown[] | Record<string, unknown>, shown: number, keys: string[] = []): [string, unknown][] {
  if (Array.isArray(value)) return value.slice(0, shown).map((v, i) => [String(i), v]);
  return keys.slice(0, shown).map((k) => [k, value[k]]);
}
