import { describe, expect, it } from 'vitest';
import { JSON_PAGE_SIZE, nextShownCount, shownEntries } from './jsonPaging';

describe('nextShownCount', () => {
  it.each([
    ['one more page of a long array', 100, 30_000, 200],
    ['the last, partial page', 29_950, 30_000, 30_000],
    ['a list shorter than a page', 100, 7, 7],
    ['everything already shown', 30_000, 30_000, 30_000],
  ])('%s', (_name, shown, total, expected) => {
    expect(nextShownCount(shown, total)).toBe(expected);
  });
});

describe('shownEntries', () => {
  it('labels array entries by index, a page at a time', () => {
    const list = Array.from({ length: 250 }, (_, i) => i * 2);
    const entries = shownEntries(list, JSON_PAGE_SIZE);
    expect(entries.length).toBe(100);
    expect(entries[99]).toEqual(['99', 198]);
  });

  it('labels object entries by key in the object order', () => {
    const value = { b: 1, a: 2, c: 3 };
    expect(shownEntries(value, 2, Object.keys(value))).toEqual([
      ['b', 1],
      ['a', 2],
    ]);
  });
});
