// What the traffic list says when it has no rows: that it is still loading, that loading failed,
// that nothing matches the filter, or that nothing was captured. Only a list that loaded for the
// current query may say it is empty.
import type { TrafficQueryArgs } from '../api/types';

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
