// Long texts cut into display rows of a fixed number of characters, so that a viewer can render
// only the rows in view: in a monospace font this is the same wrapping as breaking anywhere.

/** Texts at least this long are shown through a window of rows rather than as one block. */
export const WINDOWED_TEXT_CHARS = 100_000;

const isLowSurrogate = (code: number) => code >= 0xdc00 && code <= 0xdfff;

/**
 * Start offsets of the rows of `text` wrapped at `columns` characters: a row ends after a line
 * feed or when it is full; a surrogate pair is never cut in two. An empty text is one empty row.
 */
export function wrapRowStarts(text: string, columns: number): number[] {
  const width = Math.max(1, Math.floor(columns));
  const starts: number[] = [];
  let lineStart = 0;
  for (;;) {
    const feed = text.indexOf('\n', lineStart);
    const lineEnd = feed < 0 ? text.length : feed;
    let start = lineStart;
    do {
      starts.push(start);
      let end = Math.min(start + width, lineEnd);
      if (end < lineEnd && end > start + 1 && isLowSurrogate(text.charCodeAt(end))) end--;
      start = end;
    } while (start < lineEnd);
    // A closing line feed ends the last row; it does not open an empty one.
    if (feed < 0 || feed + 1 === text.length) return starts;
    lineStart = feed + 1;
  }
}

/** The characters of row `index`, without its line break. */
export function rowText(text: string, starts: number[], index: number): string {
  const end = index + 1 < starts.length ? starts[index + 1] : text.length;
  let row = text.slice(starts[index], end);
  if (row.endsWith('\n')) row = row.slice(0, -1);
  if (row.endsWith('\r')) row = row.slice(0, -1);
  return row;
}
