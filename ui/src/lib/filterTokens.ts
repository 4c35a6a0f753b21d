// The key:value tokens of the Traffic filter box. The back end interprets the text itself; the
// interface only shows the tokens as chips and rewrites the text when a chip is removed.

export interface FilterToken {
  key: string;
  value: string;
}

export function parseFilterTokens(text: string): FilterToken[] {
  const tokens: FilterToken[] = [];
  for (const piece of text.trim().split(/\s+/)) {
    const colon = piece.indexOf(':');
    if (colon < 0) continue;
    const value = piece.slice(colon + 1);
    if (value === '') continue;
    tokens.push({ key: piece.slice(0, colon).toLowerCase(), value });
  }
  return tokens;
}

/** The filter text without the token at `index`; words that are not tokens are dropped. */
export function removeFilterToken(text: string, index: number): string {
  return parseFilterTokens(text)
    .filter((_, i) => i !== index)
    .map((t) => `${t.key}:${t.value}`)
    .join(' ');
}

const STATUS = /^\+?\d+$/;
const REAL = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;
const SIZE = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s*(b|kb|mb|gb)?$/i;

/**
 * Why the traffic store would not apply a token, or null when it does: the store ignores a
 * status, slow or size value it cannot read, so such a chip must not look like a filter.
 */
export function filterTokenProblem({ key, value }: FilterToken): string | null {
  switch (key) {
    case 'status':
      return STATUS.test(value) && Number(value) <= 65535
        ? null
        : 'status takes one code, such as 500; ranges and comparisons are not supported';
    case 'slow':
      return REAL.test(value) ? null : 'slow takes milliseconds, such as 1000';
    case 'size':
      return SIZE.test(value.trim()) ? null : 'size takes a size, such as 500kb or 1mb';
    default:
      return null;
  }
}
