import { describe, expect, it } from 'vitest';
import type { Body } from '../api/types';
import { makeEvent, textBody } from '../test/makeEvent';
import {
  buildTrafficQuery,
  compareBodies,
  harSessionName,
  isPlainWebSocket,
  isSensitiveHeader,
  wsMessagePreview,
  protocolLabel,
  rawBodyText,
  rawResponseText,
  requestPath,
  toggleCompareSelection,
} from './traffic';

describe('requestPath', () => {
  it.each([
    ['https://a.test/v1/items?page=2#top', '/v1/items'],
    ['https://a.test', '/'],
    ['http://a.test/a/../b', '/b'],
    ['not a url', 'not a url'],
    ['http://[broken/x', 'http://[broken/x'],
  ])('%s gives %s', (url, expected) => {
    expect(requestPath(url)).toBe(expected);
  });
});

describe('isPlainWebSocket', () => {
  it.each([
    ['ws', true],
    ['http', true],
    ['wss', false],
    ['https', false],
    ['WS', false],
  ])('%s gives %s', (scheme, plain) => {
    expect(isPlainWebSocket(scheme)).toBe(plain);
  });
});

describe('protocolLabel', () => {
  it.each([
    ['WEB_SOCKET', 'wss', 'WSS'],
    ['WEB_SOCKET', 'ws', 'WS'],
    ['WEB_SOCKET', 'https', 'WSS'],
    ['WEB_SOCKET', 'http', 'WS'],
    ['HTTP2', 'https', 'HTTP2'],
    ['GRPC', 'https', 'GRPC'],
  ])('%s over %s shows %s', (protocol, scheme, expected) => {
    expect(protocolLabel(makeEvent({ scheme }, {}, { protocol }))).toBe(expected);
  });
});

describe('toggleCompareSelection', () => {
  it.each([
    [[], 'a', ['a']],
    [['a'], 'b', ['a', 'b']],
    [['a', 'b'], 'c', ['b', 'c']],
    [['a', 'b'], 'a', ['b']],
    [['a'], 'a', []],
  ])('%j toggling %s gives %j', (selection, id, expected) => {
    expect(toggleCompareSelection(selection, id)).toEqual(expected);
  });
});

describe('rawBodyText', () => {
  it.each([
    [null, ''],
    [{ kind: 'EMPTY' }, ''],
    [textBody('héllo'), 'héllo'],
    [{ kind: 'LOADED', bytes: [0xff, 0xfe, 0x00], size_bytes: 3 }, '[binary, 3 bytes]'],
    [{ kind: 'LOADED', bytes: [0xff], size_bytes: 1 }, '[binary, 1 byte]'],
    [{ kind: 'DEFERRED', size_bytes: 2048 }, '[not loaded — 2,048 bytes]'],
    [{ kind: 'UNAVAILABLE', reason: 'Body exceeded the Capture Limit' }, 'Body truncated at capture limit.'],
    [{ kind: 'UNAVAILABLE', reason: 'connection reset' }, 'connection reset'],
    // As captured: a coded body stays coded (the Body tab shows it decoded).
    [{ kind: 'LOADED', bytes: [0x1f, 0x8b], size_bytes: 2, decoded: { encoding: 'gzip', bytes: [0x7b, 0x7d], size_bytes: 2 } }, '[binary, 2 bytes]'],
    [{ kind: 'LOADED', bytes: [0x1f, 0x8b], size_bytes: 2, decoded: { encoding: 'gzip', error: 'Truncated gzip data' } }, '[binary, 2 bytes]'],
  ] as [Body | null, string][])('%j', (body, expected) => {
    expect(rawBodyText(body)).toBe(expected);
  });

  it('writes the response block with the request HTTP version, or a note without a response', () => {
    const event = makeEvent(
      { http_version: '1.1' },
      { status_code: 404, status_text: 'Not Found', headers: [{ name: 'A', value: 'b' }], body: textBody('gone') },
    );
    expect(rawResponseText(event, null)).toBe('HTTP/1.1 404 Not Found\nA: b\n\ngone');
    expect(rawResponseText(makeEvent({}, null), null)).toBe('No response captured.');
  });
});

describe('compareBodies', () => {
  it.each([
    [
      'top-level key changes of two JSON objects',
      textBody('{"a":1,"b":2}'),
      textBody('{"b":3,"c":4}'),
      { kind: 'json', diff: { added: ['"c": 4'], changed: ['"b": 2 → 3'], removed: ['"a"'] } },
    ],
    ['equal JSON arrays fall back to lines', textBody('[1,2]'), textBody('[1,2]'), { kind: 'lines', differences: [] }],
    [
      'differing lines, an absent line counting as empty',
      textBody('a\nb'),
      textBody('a\nc\nd'),
      {
        kind: 'lines',
        differences: [
          { line: 2, original: 'b', replay: 'c' },
          { line: 3, original: '', replay: 'd' },
        ],
      },
    ],
    ['a deferred side has no text', textBody('x'), { kind: 'DEFERRED', size_bytes: 1 }, { kind: 'binary' }],
    ['an invalid UTF-8 side has no text', { kind: 'LOADED', bytes: [0xff], size_bytes: 1 }, textBody('x'), { kind: 'binary' }],
    ['an empty body compares as empty text', { kind: 'EMPTY' }, textBody(''), { kind: 'lines', differences: [] }],
  ] as [string, Body, Body, unknown][])('%s', (_name, a, b, expected) => {
    expect(compareBodies(a, b)).toEqual(expected);
  });
});

describe('buildTrafficQuery', () => {
  const base = { session_id: 's1', filter_text: ' status:500 ', sort_field: 'timestamp', sort_direction: 'desc', offset: 0, limit: 200 };
  it.each([
    ['body search off', false, 'token', base],
    ['body search on without text', true, '', base],
    ['body search on with text', true, 'token', { ...base, body_search_text: 'token' }],
  ])('%s', (_name, on, text, expected) => {
    expect(buildTrafficQuery('s1', ' status:500 ', on, text)).toEqual(expected);
  });

  it('sends a null session when none is chosen', () => {
    expect(buildTrafficQuery(null, '', false, '').session_id).toBeNull();
  });
});

describe('harSessionName', () => {
  it.each([
    ['Capture.HAR', 'Capture'],
    ['trace.har', 'trace'],
    ['trace.har.json', 'trace.har.json'],
    ['.har', ''],
    ['my.har.har', 'my.har'],
  ])('%s gives %j', (file, expected) => {
    expect(harSessionName(file)).toBe(expected);
  });
});

describe('isSensitiveHeader', () => {
  it.each([
    ['Authorization', true],
    ['X-API-Key', true],
    ['set-cookie', true],
    ['Access-Token', true],
    ['x-api-key-id', false],
    ['Content-Type', false],
  ])('%s is %s', (name, expected) => {
    expect(isSensitiveHeader(name)).toBe(expected);
  });
});

describe('wsMessagePreview', () => {
  it.each([
    ['PONG', textBody('x'), '[PONG]'],
    ['CLOSE', { kind: 'EMPTY' }, '[CLOSE]'],
    ['TEXT', textBody('é'.repeat(100)), 'é'.repeat(80)],
    ['BINARY', { kind: 'LOADED', bytes: [0xff], size_bytes: 1 }, '[binary]'],
    ['TEXT', { kind: 'DEFERRED', size_bytes: 9 }, '[not loaded]'],
    ['TEXT', { kind: 'EMPTY' }, ''],
  ] as [string, Body, string][])('%s %j', (frame_type, body, expected) => {
    expect(wsMessagePreview({ frame_type, body })).toBe(expected);
  });
});
