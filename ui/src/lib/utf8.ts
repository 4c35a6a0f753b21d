// Strict UTF-8: a body that is not valid UTF-8 has no text and is shown as bytes instead.

const strictDecoder = new TextDecoder('utf-8', { fatal: true });

export function decodeUtf8Strict(bytes: ArrayLike<number>): string | null {
  try {
    return strictDecoder.decode(Uint8Array.from(bytes as ArrayLike<number>));
  } catch {
    return null;
  }
}
