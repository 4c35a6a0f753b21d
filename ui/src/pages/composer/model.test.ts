import { describe, expect, it } from 'vitest';
import {
  base64ByteLength,
  bodyNotCapturedNotice,
  bodyOfMode,
  bytesToBase64,
  checkComposerUrl,
  historyStatus,
  newComposerRequest,
  rawResponseText,
  timeoutFromSeconds,
} from './model';
import type { HistoryEntry } from './model';

describe('checkComposerUrl', () => {
  it.each([
    ['{{baseUrl}}/users', { valid: true, note: 'Contains environment variables — validated at send time.' }],
    ['   ', { valid: true }],
    ['example/x', { valid: false, error: 'Invalid URL' }],
    ['ftp://h/x', { valid: false, error: 'Unsupported scheme: ftp' }],
    ['https://api.example.com', { valid: true, parts: { scheme: 'https', host: 'api.example.com', port: '443', path: '/' } }],
    ['http://h:8080/a?b', { valid: true, parts: { scheme: 'http', host: 'h', port: '8080', path: '/a' } }],
  ])('%s', (text, expected) => {
    expect(checkComposerUrl(text)).toEqual(expected);
  });
});

describe('bodyNotCapturedNotice', () => {
  const why = 'it was larger than the 10 MiB capture limit';
  it.each([
    ['a request opened without its body', why, { mode: 'NONE' }, `The request body was not captured (${why}), so it is not sent.`],
    ['a body typed in since', why, { mode: 'RAW_TEXT', text: 'x' }, null],
    ['a request that lacked nothing', null, { mode: 'NONE' }, null],
  ] as const)('%s', (_name, notCaptured, body, notice) => {
    expect(bodyNotCapturedNotice({ ...newComposerRequest(), body, body_not_captured: notCaptured })).toBe(notice);
  });
});

describe('bodyOfMode', () => {
  it.each([
    [{ mode: 'JSON', text: 'x' }, 'JSON', { mode: 'JSON', text: 'x' }],
    [{ mode: 'JSON', text: 'x' }, 'RAW_TEXT', { mode: 'RAW_TEXT', text: '' }],
    [{ mode: 'NONE' }, 'BINARY', { mode: 'BINARY', base64: '', content_type: 'application/octet-stream' }],
    [{ mode: 'RAW_TEXT', text: 'y' }, 'MULTIPART', { mode: 'MULTIPART', fields: [] }],
  ] as const)('%j to %s', (current, mode, expected) => {
    expect(bodyOfMode(current, mode)).toEqual(expected);
  });
});

describe('small formatters', () => {
  it.each([
    ['5', 5000],
    ['', 1000],
    ['0', 1000],
    ['0.5', 1000],
    ['abc', 1000],
  ])('timeout %s', (text, ms) => expect(timeoutFromSeconds(text)).toBe(ms));

  it.each([
    [{ response_status: 404, error: null }, '404'],
    [{ response_status: null, error: 'Request cancelled.' }, 'ERR'],
    [{ response_status: null, error: null }, '—'],
  ])('history status %j', (entry, text) => expect(historyStatus(entry as HistoryEntry)).toBe(text));

  it('raw response text has the status line and headers only', () => {
    const text = rawResponseText({
      status_code: 200,
      status_text: 'OK',
      headers: [
        { name: 'a', value: '1' },
        { name: 'b', value: '2' },
      ],
      cookies: [],
      body: { kind: 'EMPTY' },
      size_bytes: 0,
      timing: {} as never,
    });
    expect(text).toBe('HTTP 200 OK\na: 1\nb: 2');
  });

  it.each([
    [[], ''],
    [[65], 'QQ=='],
    [[255, 216], '/9g='],
  ])('base64 of %j', (bytes, text) => {
    expect(bytesToBase64(new Uint8Array(bytes))).toBe(text);
    expect(base64ByteLength(text)).toBe(bytes.length);
  });
});
