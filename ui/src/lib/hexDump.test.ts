import { describe, expect, it } from 'vitest';
import { bytesToBase64, hexDumpLines } from './hexDump';

describe('hexDumpLines', () => {
  it('writes offset, padded hex column and printable characters', () => {
    const bytes = [...Array.from('Hello, world!\n\x00\xff', (c) => c.charCodeAt(0)), 0x41, 0x42, 0x43, 0x7f];
    const lines = hexDumpLines(bytes);
    expect(lines).toEqual([
      '00000000  48 65 6c 6c 6f 2c 20 77 6f 72 6c 64 21 0a 00 ff  Hello, world!...',
      '00000010  41 42 43 7f                                      ABC.',
    ]);
    // The character column of a short last line lines up with the full lines.
    expect(lines[1].indexOf('ABC')).toBe(lines[0].indexOf('Hello'));
  });

  it.each([
    [0, 0],
    [16, 1],
    [17, 2],
    [512, 32],
    [600, 32],
  ])('a %i-byte body gives %i lines', (count, lines) => {
    expect(hexDumpLines(new Array(count).fill(0x80))).toHaveLength(lines);
  });

  it('starts the last line of a long body at offset 0x1f0', () => {
    expect(hexDumpLines(new Array(600).fill(1)).at(-1)?.slice(0, 8)).toBe('000001f0');
  });
});

describe('bytesToBase64', () => {
  it.each([
    [[], ''],
    [[0x4e, 0x6f, 0x72], 'Tm9y'],
    [[0xff, 0x00], '/wA='],
  ])('%j gives %s', (bytes, expected) => {
    expect(bytesToBase64(bytes)).toBe(expected);
  });

  it('converts bodies larger than one slice', () => {
    const bytes = Array.from({ length: 100000 }, (_, i) => i % 256);
    expect(bytesToBase64(bytes)).toBe(Buffer.from(bytes).toString('base64'));
  });
});
