import { describe, expect, it } from 'vitest';
import { ByteArrayAnswerReader, parseAnswerWithByteArrays } from './byteArrayAnswer';

/** The answer read as it would arrive from the network, in pieces of `size` bytes. */
function readInPieces(text: string, size: number): unknown {
  const bytes = new TextEncoder().encode(text);
  const reader = new ByteArrayAnswerReader();
  for (let at = 0; at < bytes.length; at += size) reader.push(bytes.subarray(at, at + size));
  return reader.finish();
}

/** Every way the tests read a text: whole, and in pieces that split every token somewhere. */
const READINGS: [string, (text: string) => unknown][] = [
  ['whole', parseAnswerWithByteArrays],
  ['byte by byte', (text) => readInPieces(text, 1)],
  ['in pieces of 3 bytes', (text) => readInPieces(text, 3)],
];

/** The parsed value with byte arrays written as plain arrays, to compare with JSON.parse. */
function plain(value: unknown): unknown {
  return JSON.parse(JSON.stringify(value, (_, v) => (v instanceof Uint8Array ? Array.from(v) : v)));
}

describe('parseAnswerWithByteArrays', () => {
  it.each([
    ['a loaded body', '{"kind":"LOADED","bytes":[0,1,255],"size_bytes":3}'],
    ['an empty byte array', '{"kind":"LOADED","bytes":[],"size_bytes":0}'],
    ['white space around keys and numbers', '{ "bytes" : [ 1 ,\n 2 ,\t3 ] , "size_bytes": 3 }'],
    ['an event with both bodies and a decoded one',
      '{"request":{"body":{"kind":"LOADED","bytes":[104,105],"size_bytes":2}},"response":{"body":{"kind":"LOADED","bytes":[31,139],"size_bytes":2,"decoded":{"encoding":"gzip","bytes":[123,125],"size_bytes":2}}}}'],
    ['a list of bodies', '[{"bytes":[1]},{"bytes":[2,3]}]'],
    ['"bytes" as a string value, not a key', '{"a":"bytes","b":[1,2]}'],
    ['a key holding a quote before "bytes"', '{"x\\"bytes":[1,2],"y":"\\\\","bytes":[7]}'],
    ['a string holding the text of a byte array', '{"note":"\\"bytes\\":[1,2]","bytes":[9]}'],
    ['no byte array at all', '{"kind":"DEFERRED","size_bytes":10}'],
    ['null', 'null'],
    ['text beyond ASCII', '{"name":"héllo ✓","bytes":[195,169]}'],
  ])('%s reads to the same value as JSON.parse, with Uint8Arrays', (_, text) => {
    for (const [how, read] of READINGS) expect(plain(read(text)), how).toEqual(JSON.parse(text));
  });

  it('gives every array under a "bytes" key as a Uint8Array, and nothing else', () => {
    const value = parseAnswerWithByteArrays(
      '{"request":{"body":{"bytes":[104,105]}},"response":{"body":{"bytes":[1],"decoded":{"bytes":[2]}}},"other":[1,2]}',
    ) as Record<string, Record<string, Record<string, unknown>>> & { other: unknown };
    expect(value.request.body.bytes).toEqual(new Uint8Array([104, 105]));
    expect(value.response.body.bytes).toBeInstanceOf(Uint8Array);
    expect((value.response.body.decoded as { bytes: unknown }).bytes).toEqual(new Uint8Array([2]));
    expect(value.other).toEqual([1, 2]);
  });

  it.each([
    ['a number over 255', '{"bytes":[1,256]}'],
    ['a negative number', '{"bytes":[-1]}'],
    ['a fraction', '{"bytes":[1.5]}'],
    ['texts', '{"bytes":["a"]}'],
    ['nested arrays', '{"bytes":[[1],2]}'],
    ['a number over 255 after bytes', '{"bytes":[1, 2 ,300]}'],
    ['a number and white space', '{"bytes":[255 ]}'],
  ])('leaves an array holding %s to JSON.parse', (_, text) => {
    const expected = JSON.parse(text);
    for (const [how, read] of READINGS) expect(plain(read(text)), how).toEqual(expected);
  });

  it.each([
    ['{"bytes":[1,2'],
    ['{"bytes":[1,,2]}'],
    ['{"bytes":[1,2,]}'],
    ['{"bytes":[,1]}'],
    ['{"bytes":[1 2]}'],
    ['{"bytes":[01]}'],
    ['{"bytes":[1]'],
    ['{"bytes":[1],}'],
  ])('refuses text that is not JSON: %s', (text) => {
    for (const [how, read] of READINGS) expect(() => read(text), how).toThrow(SyntaxError);
  });

  it('reads a body of a mebibyte byte for byte, also in the pieces a network gives', () => {
    const bytes = Array.from({ length: 1024 * 1024 }, (_, i) => (i * 31 + 7) % 256);
    const text = JSON.stringify({ kind: 'LOADED', bytes, size_bytes: bytes.length });
    for (const read of [parseAnswerWithByteArrays, (t: string) => readInPieces(t, 65536 + 7)]) {
      const value = read(text) as { bytes: Uint8Array };
      expect(value.bytes.length).toBe(bytes.length);
      expect(bytes.findIndex((b, i) => value.bytes[i] !== b)).toBe(-1);
    }
  });
});
