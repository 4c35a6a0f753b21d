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
const FRAMING_HEADERS = ['content-length', 'transfer-encoding'];
const CURL_OMITTED_HEADERS = ['host', 'proxy-connection', 'connection', ...FRAMING_HEADERS];

/** Whether an Accept-Encoding value asks for gzip, deflate or br (one not refused by q=0). */
export function asksForCompression(acceptEncoding: string): boolean {
  return acceptEncoding.split(',').some((member) => {
    const [coding, ...parameters] = member.split(';').map((part) => part.trim());
    if (!['gzip', 'deflate', 'br'].includes(coding.toLowerCase())) return false;
    return !parameters.some((p) => /^q=[0.]+$/i.test(p));
  });
}

// Linux takes one command-line argument of at most 128 KiB, its terminating NUL included; a longer
// one makes the shell fail with "Argument list too long" before curl runs.
const LONGEST_ARGUMENT = 128 * 1024 - 1;

/** Captured text on one comment line: a line break in it would end the comment and start code. */
function oneLine(text: string): string {
  return text.replace(/[\u0000-\u001f\u007f\u2028\u2029]+/g, ' ');
}

/** Why a body whose bytes are not at hand is left out; null for a body that is. */
function bodyNotAtHand(body: Body): string | null {
  if (body.kind === 'DEFERRED') return `its ${body.size_bytes} bytes are not loaded; load the body under Body and copy again`;
  if (body.kind === 'UNAVAILABLE') return `it was not captured whole (${oneLine(body.reason)})`;
  return null;
}

/**
 * The part that sends a request body: --data-raw and the quoted text, or the comment line that says
 * why the body was left out (the command still runs and sends the request without it); null when
 * there is no body.
 */
function curlBodyPart(body: Body): string | null {
  const leftOut = (why: string) => `# body omitted from generated command: ${why}`;
  const notAtHand = bodyNotAtHand(body);
  if (notAtHand !== null) return leftOut(notAtHand);
  if (body.kind !== 'LOADED') return null;
  const text = bodyText(body.bytes);
  if (text === null) return '# binary body omitted from generated command';
  if (text.includes('\0')) return leftOut('it holds a NUL byte, which no command-line argument can carry');
  if (body.bytes.length > LONGEST_ARGUMENT) {
    return leftOut(`its ${body.bytes.length} bytes are more than a command-line argument can carry (128 KiB)`);
  }
  return `--data-raw ${shellQuote(text)}`;
}

const utf8 = new TextEncoder();

/** The comment line that stands for a header too long for one argument; null when it fits. */
function curlHeaderLeftOut(argument: string, name: string): string | null {
  if (argument.length <= LONGEST_ARGUMENT / 3) return null; // no UTF-16 unit takes more than 3 bytes
  const length = utf8.encode(argument).length;
  if (length <= LONGEST_ARGUMENT) return null;
  return `# header ${oneLine(name)} omitted from generated command: its ${length} bytes are more than a command-line argument can carry (128 KiB)`;
}

/**
 * A curl command that sends the captured request once: URL globbing off, so that "[1-3]" or
 * "{a,b}" in the URL is sent as it stands rather than as many other URLs; the body by --data-raw,
 * so that a body such as "@/home/user/.aws/credentials" is sent as those characters and never makes
 * curl read a file; a URL that begins with "-" by --url, so that it is not read as an option; and
 * --compressed when the request asked for gzip, deflate or br, so that the answer prints decoded.
 * What no argument can carry is left out with comment lines, which close the command: a comment runs
 * to the end of its line, so an argument after one would start a command of its own.
 */
export function buildCurlCommand(event: TrafficEvent): string {
  const { request } = event;
  const url = request.url.startsWith('-') ? `--url ${shellQuote(request.url)}` : shellQuote(request.url);
  const parts = [`curl -X ${shellQuote(request.method)}`, '--globoff', url];
  const leftOut: string[] = [];
  let compressed = false;
  for (const header of request.headers) {
    const name = header.name.toLowerCase();
    if (name === 'accept-encoding' && asksForCompression(header.value)) compressed = true;
    if (CURL_OMITTED_HEADERS.includes(name)) continue;
    const argument = `${header.name}: ${header.value}`;
    const comment = curlHeaderLeftOut(argument, header.name);
    if (comment === null) parts.push(`-H ${shellQuote(argument)}`);
    else leftOut.push(comment);
  }
  if (compressed) parts.push('--compressed');
  const body = curlBodyPart(request.body);
  if (body !== null) (body.startsWith('#') ? leftOut : parts).push(body);
  return [...parts, ...leftOut].join(' \\\n  ');
}

/** The comment line that stands for a body a fetch call does not carry; null when it carries it or there is none. */
function fetchBodyLeftOut(body: Body): string | null {
  if (body.kind === 'LOADED') return bodyText(body.bytes) === null ? '// binary body omitted' : null;
  const why = bodyNotAtHand(body);
  return why === null ? null : `// body omitted: ${why}`;
}

/**
 * A fetch call that sends the captured request. A body it does not carry (not loaded, not captured,
 * not UTF-8) is named by a comment line, and its Content-Length and Transfer-Encoding are left out
 * with it.
 */
export function buildFetchSnippet(event: TrafficEvent): string {
  const { request } = event;
  const body = loadedText(request.body);
  const leftOut = fetchBodyLeftOut(request.body);
  const headers: Record<string, string> = {};
  for (const header of request.headers) {
    if (leftOut !== null && FRAMING_HEADERS.includes(header.name.toLowerCase())) continue;
    headers[header.name] = header.value;
  }
  let bodyPart = '';
  if (body !== null) bodyPart = `,\n  body: ${JSON.stringify(body)}`;
  else if (leftOut !== null) bodyPart = `\n  ${leftOut}`;
  return (
    `fetch(${JSON.stringify(request.url)}, {\n` +
    `  method: ${JSON.stringify(request.method)},\n` +
    `  headers: ${JSON.stringify(headers, null, 2)}${bodyPart}\n` +
    `});`
  );
}
