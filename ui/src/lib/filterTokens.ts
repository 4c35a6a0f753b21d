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
