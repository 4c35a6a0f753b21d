// A classic hex dump of the first bytes of a body: offset, 16 bytes in hex, printable characters.

export const HEX_DUMP_LIMIT = 512;

export function hexDumpLines(bytes: ArrayLike<number>, limit = HEX_DUMP_LIMIT): string[] {
  const count = Math.min(bytes.length, limit);
  const lines: string[] = [];
  for (let offset = 0; offset < count; offset += 16) {
    const end = Math.min(offset + 16, count);
    let hex = '';
    let chars = '';
    for (let i = offset; i < end; i++) {
      const b = bytes[i];
      hex += (i > offset ? ' ' : '') + b.toString(16).padStart(2, '0');
      chars += b >= 32 && b <= 126 ? String.fromCharCode(b) : '.';
    }
    lines.push(`${offset.toString(16).padStart(8, '0')}  ${hex.padEnd(47, ' ')}  ${chars}`);
  }
  return lines;
}

/** Base64 of the bytes, built in slices so that a large image does not overflow the call stack. */
export function bytesToBase64(bytes: ArrayLike<number>): string {
  const slice = 32768;
  let binary = '';
  for (let i = 0; i < bytes.length; i += slice) {
    const part = Array.prototype.slice.call(bytes, i, i + slice) as number[];
    binary += String.fromCharCode(...part);
  }
  return btoa(binary);
}
