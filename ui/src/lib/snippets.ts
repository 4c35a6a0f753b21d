// Copyable code built from a captured request. Captured text (the method, URL, headers and body) is
// written as a quoted literal of the target language, so nothing in it can end the quote it sits in.
import type { Body, TrafficEvent } from '../api/types';
import { decodeUtf8Strict } from './utf8';

function loadedText(body: Body): string | null {
  return body.kind === 'LOADED' ? decodeUtf8Strict(body.bytes) : null;
}

function shellQuote(text: string): string {
  return `'${text.replace(/'/g, `'\\''`)}'`;
}

// Headers of the captured hop and its framing: curl sets its own from the URL and the body, and a
// copied one would make the command send something else (a stale length, a chunked body it does
// not chunk, another host).
const CURL_OMITTED_HEADERS = ['host', 'proxy-connection', 'connection', 'content-length', 'transfer-encoding'];

export function buildCurlCommand(event: TrafficEvent): string {
  const { request } = event;
  const parts = [`curl -X ${shellQuote(request.method)}`, shellQuote(request.url)];
  for (const header of request.headers) {
    if (CURL_OMITTED_HEADERS.includes(header.name.toLowerCase())) continue;
    parts.push(`-H ${shellQuote(`${header.name}: ${header.value}`)}`);
  }
  const body = loadedText(request.body);
  if (body !== null) parts.push(`--data ${shellQuote(body)}`);
  return parts.join(' \\\n  ');
}

export function buildFetchSnippet(event: TrafficEvent): string {
  const { request } = event;
  const headers: Record<string, string> = {};
  for (const header of request.headers) headers[header.name] = header.value;
  const body = loadedText(request.body);
  const bodyPart = body === null ? '' : `,\n  body: ${JSON.stringify(body)}`;
  return (
    `fetch(${JSON.stringify(request.url)}, {\n` +
    `  method: ${JSON.stringify(request.method)},\n` +
    `  headers: ${JSON.stringify(headers, null, 2)}${bodyPart}\n` +
    `});`
  );
}
