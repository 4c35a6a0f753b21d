import { describe, expect, it } from 'vitest';
import { emptyListMessage, type ListLoad } from './trafficList';

const query = (filter_text: string, body_search_text?: string) => ({ filter_text, body_search_text });

describe('emptyListMessage', () => {
  it.each([
    ['still loading', 'loading', null, null, 'Loading traffic…'],
    ['loaded for an earlier session only', 'loading', query(''), null, 'Loading traffic…'],
    ['failed to load the list', 'failed', null, 'Unable to load traffic history.', 'Unable to load traffic history.'],
    ['failed to load the sessions', 'failed', null, 'Unable to load sessions.', 'Unable to load sessions.'],
    ['failed, even after an empty answer', 'failed', query(''), null, 'Unable to load traffic history.'],
    ['no filter, nothing stored', 'loaded', query(''), null, 'Nothing captured yet'],
    ['a filter of white space only', 'loaded', query('   '), null, 'Nothing captured yet'],
    ['a token filter matching nothing', 'loaded', query('status:599'), null, 'No requests match the filter'],
    ['free text matching nothing', 'loaded', query('nowhere'), null, 'No requests match the filter'],
    ['a body search matching nothing', 'loaded', query('', 'needle'), null, 'No requests match the filter'],
  ] as [string, ListLoad, ReturnType<typeof query> | null, string | null, string][])('%s', (_name, load, shown, failure, title) => {
    expect(emptyListMessage(load, shown, failure).title).toBe(title);
  });
});
