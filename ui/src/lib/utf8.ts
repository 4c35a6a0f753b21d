// Strict UTF-8: a body that is not valid UTF-8 has no text and is shown as bytes instead.
import type { BodyBytes } from '../api/types';

const strictDecoder = new TextDecoder('utf-8', { fatal: true });

export function decodeUtf8Strict(bytes: ArrayLike<number>): string | null {
  try {
    return strictDecoder.decode(bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes));
  } catch {
    return null;
  }
}

// Texts of the byte arrays shown so far, kept as long as their arrays: a body of megabytes is
// decoded once, not again each time a tab shows it.
const bodyTexts = new WeakMap<BodyBytes, string | null>();

/** The strict UTF-8 text of a body's bytes (null when they are not UTF-8), decoded once per array. */
export function bodyText(bytes: BodyBytes): string | null {
  if (bodyTexts.has(bytes)) return bodyTexts.get(bytes)!;
  const text = decodeUtf8Strict(bytes);
  bodyTexts.set(bytes, text);
  return text;
}
