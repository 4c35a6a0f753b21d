import { describe, expect, it } from 'vitest';
import { appendOlderPage, emptyListMessage, mergeNewestPage, shownCountText, type ListLoad } from './trafficList';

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

describe('paging through a session', () => {
  const rows = (ids: string) => ids.split('').map((id) => ({ id }));
  const ids = (list: { id: string }[]) => list.map((e) => e.id).join('');

  it.each([
    ['a first answer', 'fed', '', 'fed'],
    ['the same rows again', 'fed', 'fed', 'fed'],
    ['two new rows over three pages loaded', 'hgf', 'fedcba', 'hgfedcba'],
    ['no new rows', 'fed', 'fedcba', 'fedcba'],
  ])('newest page: %s', (_name, newest, loaded, expected) => {
    expect(ids(mergeNewestPage(rows(newest), rows(loaded)))).toBe(expected);
  });

  it.each([
    ['the next page', 'fed', 'cba', 'fedcba'],
    ['a page that overlaps after new rows came in', 'hgfed', 'edcb', 'hgfedcb'],
    ['an empty page', 'fed', '', 'fed'],
  ])('older page: %s', (_name, loaded, older, expected) => {
    expect(ids(appendOlderPage(rows(loaded), rows(older)))).toBe(expected);
  });
});

describe('shownCountText', () => {
  it.each([
    [0, 0, ''],
    [1, 1, 'Showing all 1 request'],
    [200, 200, 'Showing all 200 requests'],
    [200, 1000, 'Showing the newest 200 of 1,000 requests — scroll for more'],
  ])('%i of %i', (loaded, total, expected) => {
    expect(shownCountText(loaded, total)).toBe(expected);
  });
});
