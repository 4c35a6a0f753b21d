// Pure helpers of the Traffic page: table cells, compare selection, raw text and body comparison.
import type { Body, NetworkSession, TrafficEvent, TrafficQueryArgs, WsMessage } from '../api/types';
import { shownBody } from './bodyDecoding';
import { countText } from './format';
import { bodyText } from './utf8';

const SENSITIVE_HEADER_NAMES = ['authorization', 'cookie', 'set-cookie', 'api-key', 'x-api-key', 'access-token'];

/** Headers that carry credentials; the inspector marks them and metadata views hide their values. */
export function isSensitiveHeader(name: string): boolean {
  return SENSITIVE_HEADER_NAMES.includes(name.toLowerCase());
}

/** The URL's path as the WHATWG URL rules parse it; the whole text when it does not parse. */
export function requestPath(url: string): string {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return url;
  }
  return parsed.pathname === '' ? '/' : parsed.pathname;
}

/** WSS for a WebSocket over TLS: a handshake decrypted in a tunnel is recorded as https. */
export function protocolLabel(event: TrafficEvent): string {
  if (event.protocol === 'WEB_SOCKET') return ['wss', 'https'].includes(event.request.scheme) ? 'WSS' : 'WS';
  return event.protocol;
}

/**
 * The name of the session whose traffic the page lists: "All sessions" when none is chosen, null
 * while the chosen one is not among those loaded.
 */
export function shownSessionName(sessions: NetworkSession[], sessionId: string | null): string | null {
  if (sessionId === null) return 'All sessions';
  return sessions.find((s) => s.id === sessionId)?.metadata.name ?? null;
}

/** Ticking a row for comparison: at most two, the oldest dropped first. */
export function toggleCompareSelection(selection: string[], id: string): string[] {
  if (selection.includes(id)) return selection.filter((x) => x !== id);
  if (selection.length >= 2) return [selection[selection.length - 1], id];
  return [...selection, id];
}

/**
 * Text of a body for the raw view: the bytes as captured, as they went over the wire (a coded body
 * stays coded; the Body tab shows it decoded).
 */
export function rawBodyText(body: Body | null | undefined): string {
  if (!body) return '';
  switch (body.kind) {
    case 'EMPTY':
      return '';
    case 'LOADED': {
      const text = bodyText(body.bytes);
      return text ?? `[binary, ${countText(body.bytes.length, 'byte')}]`;
    }
    case 'DEFERRED':
      return `[not loaded — ${countText(body.size_bytes, 'byte')}]`;
    case 'UNAVAILABLE':
      return /capture limit/i.test(body.reason) ? 'Body truncated at capture limit.' : body.reason;
  }
}

export function rawRequestText(event: TrafficEvent, body: Body | null): string {
  const { request } = event;
  const lines = [`${request.method} ${request.url} HTTP/${request.http_version}`];
  for (const h of request.headers) lines.push(`${h.name}: ${h.value}`);
  return `${lines.join('\n')}\n\n${rawBodyText(body ?? request.body)}`;
}

export function rawResponseText(event: TrafficEvent, body: Body | null): string {
  const { response } = event;
  if (!response) return 'No response captured.';
  const lines = [`HTTP/${event.request.http_version} ${response.status_code} ${response.status_text}`];
  for (const h of response.headers) lines.push(`${h.name}: ${h.value}`);
  return `${lines.join('\n')}\n\n${rawBodyText(body ?? response.body)}`;
}

/** Text of a body for comparison (decoded as the viewers show it): null where there is no text to compare. */
export function comparableBodyText(captured: Body): string | null {
  const body = shownBody(captured);
  if (body.kind === 'EMPTY') return '';
  if (body.kind === 'LOADED') return bodyText(body.bytes);
  return null;
}

export interface JsonDiff {
  added: string[];
  changed: string[];
  removed: string[];
}

type JsonValue = unknown;

function isPlainObject(value: JsonValue): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** Top-level key differences of two JSON objects, or null when either is not an object. */
export function diffJsonObjects(original: JsonValue, replay: JsonValue): JsonDiff | null {
  if (!isPlainObject(original) || !isPlainObject(replay)) return null;
  const diff: JsonDiff = { added: [], changed: [], removed: [] };
  for (const key of Object.keys(original)) {
    if (!(key in replay)) diff.removed.push(JSON.stringify(key));
    else if (JSON.stringify(original[key]) !== JSON.stringify(replay[key]))
      diff.changed.push(`${JSON.stringify(key)}: ${JSON.stringify(original[key])} → ${JSON.stringify(replay[key])}`);
  }
  for (const key of Object.keys(replay)) {
    if (!(key in original)) diff.added.push(`${JSON.stringify(key)}: ${JSON.stringify(replay[key])}`);
  }
  return diff;
}

export interface LineDifference {
  line: number;
  original: string;
  replay: string;
}

export function diffLines(original: string, replay: string): LineDifference[] {
  const a = original.split('\n');
  const b = replay.split('\n');
  const out: LineDifference[] = [];
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const left = a[i] ?? '';
    const right = b[i] ?? '';
    if (left !== right) out.push({ line: i + 1, original: left, replay: right });
  }
  return out;
}

function tryParseJson(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

export type BodyComparison =
  | { kind: 'binary' }
  | { kind: 'json'; diff: JsonDiff }
  | { kind: 'lines'; differences: LineDifference[] };

export function compareBodies(original: Body, replay: Body): BodyComparison {
  const a = comparableBodyText(original);
  const b = comparableBodyText(replay);
  if (a === null || b === null) return { kind: 'binary' };
  if (a.trim() !== '' && b.trim() !== '') {
    const pa = tryParseJson(a.trim());
    const pb = tryParseJson(b.trim());
    if (pa.ok && pb.ok) {
      const diff = diffJsonObjects(pa.value, pb.value);
      if (diff) return { kind: 'json', diff };
    }
  }
  return { kind: 'lines', differences: diffLines(a, b) };
}

export const TRAFFIC_PAGE_SIZE = 200;

/** The list query of the Traffic page: always the newest page; body search only with a text. */
export function buildTrafficQuery(
  sessionId: string | null,
  filterText: string,
  bodySearchOn: boolean,
  bodySearchText: string,
): TrafficQueryArgs {
  const query: TrafficQueryArgs = {
    session_id: sessionId,
    filter_text: filterText,
    sort_field: 'timestamp',
    sort_direction: 'desc',
    offset: 0,
    limit: TRAFFIC_PAGE_SIZE,
  };
  if (bodySearchOn && bodySearchText !== '') query.body_search_text = bodySearchText;
  return query;
}

/** The session name for an imported HAR file: its name without a final ".har" in any case. */
export function harSessionName(fileName: string): string {
  return fileName.replace(/\.har$/i, '');
}

/** The one-line preview of a WebSocket message in the message list. */
/** A connection that was never encrypted: the plain relay records its scheme as "http", others as "ws". */
export function isPlainWebSocket(scheme: string): boolean {
  return scheme === 'ws' || scheme === 'http';
}

export function wsMessagePreview(message: Pick<WsMessage, 'frame_type' | 'body'>): string {
  if (['PING', 'PONG', 'CLOSE'].includes(message.frame_type)) return `[${message.frame_type}]`;
  if (message.body.kind === 'LOADED') {
    const text = bodyText(message.body.bytes);
    return text === null ? '[binary]' : Array.from(text).slice(0, 80).join('');
  }
  if (message.body.kind === 'DEFERRED') return '[not loaded]';
  return '';
}
