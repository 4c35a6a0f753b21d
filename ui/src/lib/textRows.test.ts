import { describe, expect, it } from 'vitest';
import { visibleRowRange } from './columns';
import { rowText, wrapRowStarts } from './textRows';

const rows = (text: string, columns: number) => {
  const starts = wrapRowStarts(text, columns);
  return starts.map((_, i) => rowText(text, starts, i));
};

describe('wrapRowStarts and rowText', () => {
  it.each([
    ['an empty text is one empty row', '', 4, ['']],
    ['a short line is one row', 'abc', 4, ['abc']],
    ['a line of exactly the width is one row', 'abcd', 4, ['abcd']],
    ['a long line wraps anywhere', 'abcdefghij', 4, ['abcd', 'efgh', 'ij']],
    ['line feeds end rows', 'ab\ncd', 4, ['ab', 'cd']],
    ['an empty line stays a row', 'ab\n\ncd', 4, ['ab', '', 'cd']],
    ['a closing line feed opens no row', 'ab\n', 4, ['ab']],
    ['carriage returns of CRLF lines are not shown', 'ab\r\ncd\r\n', 4, ['ab', 'cd']],
    ['a surrogate pair is never cut', 'abc😀d', 4, ['abc', '😀d']],
    ['a width below one counts as one', 'ab', 0, ['a', 'b']],
  ])('%s', (_name, text, columns, expected) => {
    expect(rows(text, columns)).toEqual(expected);
  });

  it('joins back to the text', () => {
    const text = `${'x'.repeat(250)}\n\n${'y'.repeat(81)}\nlast`;
    expect(rows(text, 80).join('')).toBe(text.replace(/\n/g, ''));
  });

  it('cuts a 2 MB single-line body into rows of the width', () => {
    const starts = wrapRowStarts('{'.repeat(2_000_000), 100);
    expect(starts.length).toBe(20_000);
    expect(starts[19_999]).toBe(1_999_900);
  });
});

describe('the rows of a windowed text in view (16-pixel rows, 384-pixel box)', () => {
  it.each([
    ['at the top', 0, 20_000, 0, 40],
    ['scrolled into the middle', 160_000, 20_000, 9_992, 10_032],
    ['at the very end', 319_616, 20_000, 19_968, 20_000],
    ['a text shorter than the box', 0, 5, 0, 5],
  ])('%s', (_name, scrollTop, count, first, last) => {
    expect(visibleRowRange(scrollTop, 384, count, 16)).toEqual({ first, last });
  });
});
