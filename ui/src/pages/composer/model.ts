// The composer's records as the page edits them, and the pure helpers behind its controls.
import { newExecutionId } from '../../api';
import type { ComposerResponse } from '../../api/types';

export interface KeyValue {
  name: string;
  value: string;
  enabled: boolean;
}

export interface MultipartRow extends KeyValue {
  filename: string | null;
  content_base64: string | null;
}

export type BodyMode = 'NONE' | 'JSON' | 'FORM_URL_ENCODED' | 'MULTIPART' | 'RAW_TEXT' | 'XML' | 'BINARY';

export type ComposerBody =
  | { mode: 'NONE' }
  | { mode: 'JSON' | 'RAW_TEXT' | 'XML'; text: string }
  | { mode: 'FORM_URL_ENCODED'; fields: KeyValue[] }
  | { mode: 'MULTIPART'; fields: MultipartRow[] }
  | { mode: 'BINARY'; base64: string; content_type: string };

export type AuthMode = 'NONE' | 'BEARER' | 'BASIC';

export interface AuthConfig {
  mode: AuthMode;
  token: string | null;
  username: string | null;
  password: string | null;
}

export type ProxyMode = 'DIRECT' | 'NORVANTA_PROXY';

export interface EditedRequest {
  id: string;
  method: string;
  url: string;
  query_params: KeyValue[];
  headers: KeyValue[];
  cookies: KeyValue[];
  body: ComposerBody;
  auth: AuthConfig;
  proxy_mode: ProxyMode;
  follow_redirects: boolean;
  timeout_ms: number;
  environment_id: string | null;
  /** Why the recorded request it was opened from has no body here ("it was larger than the 10 MiB capture limit"). */
  body_not_captured: string | null;
}

export interface EnvironmentVariable {
  name: string;
  value: string;
  secret: boolean;
}

export interface ComposerEnvironment {
  id: string;
  name: string;
  variables: EnvironmentVariable[];
}

export interface SavedComposerRequest {
  id: string;
  name: string;
  description: string | null;
  tags: string[];
  request: EditedRequest;
  created: string;
  updated: string;
}

export interface HistoryEntry {
  id: string;
  request: EditedRequest;
  response_status: number | null;
  response_status_text: string | null;
  duration_ms: number | null;
  response_size_bytes: number | null;
  error: string | null;
  timestamp: string;
}

export interface CodeSnippets {
  curl_posix: string;
  curl_powershell: string;
  fetch: string;
  raw_http: string;
}

export const COMPOSER_METHODS = ['GET', 'POST', 'PUT', 'PATCH', 'DELETE', 'HEAD', 'OPTIONS'];
export const CONFIRMING_METHODS = ['POST', 'PUT', 'PATCH', 'DELETE'];
export const HEADER_NAME_SUGGESTIONS = ['Content-Type', 'Accept', 'Authorization', 'User-Agent', 'Cache-Control'];
export const REQUEST_TABS = ['Params', 'Authorization', 'Headers', 'Cookies', 'Body'];
export const RESPONSE_TABS = ['Overview', 'Headers', 'Cookies', 'Body', 'Timing', 'Raw'];
export const BODY_MODES: [BodyMode, string][] = [
  ['NONE', 'None'],
  ['JSON', 'JSON'],
  ['FORM_URL_ENCODED', 'Form URL Encoded'],
  ['MULTIPART', 'Multipart'],
  ['RAW_TEXT', 'Raw Text'],
  ['XML', 'XML'],
  ['BINARY', 'Binary'],
];
export const AUTH_MODES: [AuthMode, string][] = [
  ['NONE', 'No Auth'],
  ['BEARER', 'Bearer Token'],
  ['BASIC', 'Basic Auth'],
];

export function newComposerRequest(): EditedRequest {
  return {
    id: newExecutionId(),
    method: 'GET',
    url: '',
    query_params: [],
    headers: [],
    cookies: [],
    body: { mode: 'NONE' },
    auth: { mode: 'NONE', token: null, username: null, password: null },
    proxy_mode: 'DIRECT',
    follow_redirects: true,
    timeout_ms: 30000,
    environment_id: null,
    body_not_captured: null,
  };
}

/** The sentence the page shows while a request opened from a recording lacks the body it had. */
export function bodyNotCapturedNotice(request: EditedRequest): string | null {
  if (!request.body_not_captured || request.body.mode !== 'NONE') return null;
  return `The request body was not captured (${request.body_not_captured}), so it is not sent.`;
}

export const newRow = (): KeyValue => ({ name: '', value: '', enabled: true });
export const newMultipartRow = (): MultipartRow => ({ ...newRow(), filename: null, content_base64: null });

/** A body of `mode`: the current content when the mode is unchanged, else an empty one. */
export function bodyOfMode(current: ComposerBody, mode: BodyMode): ComposerBody {
  if (current.mode === mode) return current;
  switch (mode) {
    case 'NONE':
      return { mode };
    case 'JSON':
    case 'RAW_TEXT':
    case 'XML':
      return { mode, text: '' };
    case 'FORM_URL_ENCODED':
      return { mode, fields: [] };
    case 'MULTIPART':
      return { mode, fields: [] };
    case 'BINARY':
      return { mode, base64: '', content_type: 'application/octet-stream' };
  }
}

export interface UrlCheck {
  valid: boolean;
  error?: string;
  note?: string;
  parts?: { scheme: string; host: string; port: string; path: string };
}

/** The live check under the URL field; advisory only, the back end checks again after substitution. */
export function checkComposerUrl(text: string): UrlCheck {
  if (text.includes('{{')) return { valid: true, note: 'Contains environment variables — validated at send time.' };
  if (text.trim() === '') return { valid: true };
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return { valid: false, error: 'Invalid URL' };
  }
  const scheme = url.protocol.replace(/:$/, '');
  if (scheme !== 'http' && scheme !== 'https') return { valid: false, error: `Unsupported scheme: ${scheme}` };
  if (url.hostname === '') return { valid: false, error: 'Missing host' };
  return {
    valid: true,
    parts: { scheme, host: url.hostname, port: url.port || (scheme === 'https' ? '443' : '80'), path: url.pathname || '/' },
  };
}

/** The "Raw" response tab: the status line and the headers, no body. */
export function rawResponseText(response: ComposerResponse): string {
  return [`HTTP ${response.status_code} ${response.status_text}`, ...response.headers.map((h) => `${h.name}: ${h.value}`)].join('\n');
}

/** The history item's status: the code, or ERR for a failed send, or a dash. */
export function historyStatus(entry: HistoryEntry): string {
  if (entry.response_status !== null) return String(entry.response_status);
  return entry.error ? 'ERR' : '—';
}

/** Seconds typed in the timeout field to milliseconds: at least 1 ms, an empty field 1 s. */
export function timeoutFromSeconds(text: string): number {
  const seconds = text.trim() === '' ? 1 : Number(text);
  return Math.max(1, Number.isFinite(seconds) ? seconds : 1) * 1000;
}

/** Standard Base64 of bytes (the binary body and file parts). */
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

/** How many bytes a standard Base64 text stands for. */
export function base64ByteLength(base64: string): number {
  const padding = base64.endsWith('==') ? 2 : base64.endsWith('=') ? 1 : 0;
  return Math.floor((base64.length * 3) / 4) - padding;
}
