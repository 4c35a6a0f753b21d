// What the traffic list says when it has no rows: that it is still loading, that loading failed,
// that nothing matches the filter, or that nothing was captured. Only a list that loaded for the
// current query may say it is empty.
import type { TrafficQueryArgs } from '../api/types';
import { countText } from './format';

export type ListLoad = 'loading' | 'failed' | 'loaded';

export interface ListMessage {
  title: string;
  description?: string;
}

export const NOTHING_CAPTURED: ListMessage = {
  title: 'Nothing captured yet',
  description: 'Start the proxy from Home, or generate development test data from Settings, to see traffic here.',
};

/** True when the query narrows the session's traffic by a filter or a body search. */
export function isFiltered(query: Pick<TrafficQueryArgs, 'filter_text' | 'body_search_text'>): boolean {
  return query.filter_text.trim() !== '' || (query.body_search_text ?? '') !== '';
}

/** `failure` is the text of the failed load; `shown` is the query whose answer the list holds. */
export function emptyListMessage(
  load: ListLoad,
  shown: Pick<TrafficQueryArgs, 'filter_text' | 'body_search_text'> | null,
  failure: string | null,
): ListMessage {
  if (load === 'failed') return { title: failure ?? 'Unable to load traffic history.' };
  if (load === 'loading' || !shown) return { title: 'Loading traffic…' };
  if (isFiltered(shown)) {
    return { title: 'No requests match the filter', description: 'Change or clear the filter to see more traffic.' };
  }
  return NOTHING_CAPTURED;
}

/**
 * The newest page, polled, over the rows loaded so far: the new page leads and the older rows
 * already loaded follow, without the ones the new page holds again. The list is sorted newest
 * first, so rows that left the newest page by age stay in place further down.
 */
export function mergeNewestPage<T extends { id: string }>(newest: T[], loaded: T[]): T[] {
  if (loaded.length <= newest.length) return newest;
  const ids = new Set(newest.map((e) => e.id));
  return [...newest, ...loaded.filter((e) => !ids.has(e.id))];
}

/** An older page, asked for by its offset, after the loaded rows; rows already there are skipped. */
export function appendOlderPage<T extends { id: string }>(loaded: T[], older: T[]): T[] {
  const ids = new Set(loaded.map((e) => e.id));
  return [...loaded, ...older.filter((e) => !ids.has(e.id))];
}

/** How many of the matching rows the list holds: all, or the newest part with more to scroll to. */
export function shownCountText(loaded: number, total: number): string {
  if (loaded === 0) return '';
  if (loaded >= total) return `Showing all ${countText(total, 'request')}`;
  return `Showing the newest ${loaded.toLocaleString()} of ${countText(total, 'request')} — scroll for more`;
}
