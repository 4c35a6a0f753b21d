// Copyable code built from a captured request. Captured text (the method, URL, headers and body) is
// written as a quoted literal of the target language, so nothing in it can end the quote it sits in.
import type { Body, TrafficEvent } from '../api/types';
import { bodyText } from './utf8';

function loadedText(body: Body): string | null {
  return body.kind === 'LOADED' ? bodyText(body.bytes) : null;
}

function shellQuote(text: string): string {
  return `'${text.replace(/'/g, `'\\''`)}'`;
}

// Headers of the captured hop and its framing: curl sets its own from the URL and the body, and a
// copied one would make the command send something else (a stale length, a chunked body it does
// not chunk, another host).
const CURL_OMITTED_HEADERS = ['host', 'proxy-connection', 'connection', 'content-length', 'transfer-encoding'];

/** Whether an Accept-Encoding value asks for gzip, deflate or br (one not refused by q=0). */
export function asksForCompression(acceptEncoding: string): boolean {
  return acceptEncoding.split(',').some((member) => {
    const [coding, ...parameters] = member.split(';').map((part) => part.trim());
    if (!['gzip', 'deflate', 'br'].includes(coding.toLowerCase())) return false;
    return !parameters.some((p) => /^q=[0.]+$/i.test(p));
  });
}

/**
 * A curl command that sends the captured request: the body by --data-raw, so that a body such as
 * "@/home/user/.aws/credentials" is sent as those characters and never makes curl read a file; a
 * URL that begins with "-" by --url, so that it is not read as an option; and --compressed when
 * the request asked for gzip, deflate or br, so that the answer prints decoded. A body holding a
 * NUL cannot travel in an argument and is left out like any other binary body.
 */
export function buildCurlCommand(event: TrafficEvent): string {
  const { request } = event;
  const url = request.url.startsWith('-') ? `--url ${shellQuote(request.url)}` : shellQuote(request.url);
  const parts = [`curl -X ${shellQuote(request.method)}`, url];
  let compressed = false;
  for (const header of request.headers) {
    const name = header.name.toLowerCase();
    if (name === 'accept-encoding' && asksForCompression(header.value)) compressed = true;
    if (CURL_OMITTED_HEADERS.includes(name)) continue;
    parts.push(`-H ${shellQuote(`${header.name}: ${header.value}`)}`);
  }
  if (compressed) parts.push('--compressed');
  const body = loadedText(request.body);
  if (body !== null && !body.includes('\0')) parts.push(`--data-raw ${shellQuote(body)}`);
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
