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

// Linux takes one command-line argument of at most 128 KiB, its terminating NUL included; a longer
// one makes the shell fail with "Argument list too long" before curl runs.
const LONGEST_ARGUMENT = 128 * 1024 - 1;

/** Captured text on one comment line: a line break in it would end the comment and start a command. */
function oneLine(text: string): string {
  return text.replace(/[\u0000-\u001f\u007f]+/g, ' ');
}

/**
 * The part that sends a request body: --data-raw and the quoted text, or the comment line that says
 * why the body was left out (the command still runs and sends the request without it); null when
 * there is no body.
 */
function curlBodyPart(body: Body): string | null {
  const leftOut = (why: string) => `# body omitted from generated command: ${why}`;
  switch (body.kind) {
    case 'EMPTY':
      return null;
    case 'DEFERRED':
      return leftOut(`its ${body.size_bytes} bytes are not loaded; load the body under Body and copy again`);
    case 'UNAVAILABLE':
      return leftOut(`it was not captured whole (${oneLine(body.reason)})`);
    case 'LOADED': {
      const text = bodyText(body.bytes);
      if (text === null) return '# binary body omitted from generated command';
      if (text.includes('\0')) return leftOut('it holds a NUL byte, which no command-line argument can carry');
      if (body.bytes.length > LONGEST_ARGUMENT) {
        return leftOut(`its ${body.bytes.length} bytes are more than a command-line argument can carry (128 KiB)`);
      }
      return `--data-raw ${shellQuote(text)}`;
    }
  }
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
