import { describe, expect, it } from 'vitest';
import type { Body } from '../api/types';
import { decodingNote, shownBody } from './bodyDecoding';

const gzipped: Body = {
  kind: 'LOADED',
  bytes: [31, 139, 8, 0],
  size_bytes: 1536,
  decoded: { encoding: 'gzip, br', bytes: [123, 125], size_bytes: 2 },
};
const broken: Body = {
  kind: 'LOADED',
  bytes: [1, 2, 3],
  size_bytes: 3,
  decoded: { encoding: 'gzip', error: 'Invalid gzip data: incorrect header check.' },
};
const plain: Body = { kind: 'LOADED', bytes: [123, 125], size_bytes: 2 };

describe('coded bodies', () => {
  it.each([
    ['decoded', gzipped, { kind: 'LOADED', bytes: [123, 125], size_bytes: 2 }, { text: 'Decoded from gzip, br · 1.5 KB on the wire', failed: false }],
    ['not decodable', broken, broken, { text: 'Shown as captured (gzip, 3 B): Invalid gzip data: incorrect header check.', failed: true }],
    ['sent without a coding', plain, plain, null],
    ['not loaded', { kind: 'DEFERRED', size_bytes: 9 } as Body, { kind: 'DEFERRED', size_bytes: 9 }, null],
  ])('%s', (_name, body, shown, note) => {
    expect(shownBody(body)).toEqual(shown);
    expect(decodingNote(body)).toEqual(note);
  });
});
