import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { makeEvent, textBody } from '../test/makeEvent';
import { asksForCompression, buildCurlCommand, buildFetchSnippet } from './snippets';

const invalidUtf8 = { kind: 'LOADED' as const, bytes: [0xc3, 0x28], size_bytes: 2 };

describe('buildCurlCommand', () => {
  it.each([
    ['a bare GET', makeEvent({ url: 'http://a.test/' }), "curl -X 'GET' \\\n  'http://a.test/'"],
    [
      'headers in order and a UTF-8 body',
      makeEvent({
        method: 'POST',
        url: 'http://a.test/x',
        headers: [
          { name: 'Content-Type', value: 'application/json' },
          { name: 'X-Trace', value: '1' },
        ],
        body: textBody('{"a":1}'),
      }),
      "curl -X 'POST' \\\n  'http://a.test/x' \\\n  -H 'Content-Type: application/json' \\\n  -H 'X-Trace: 1' \\\n  --data-raw '{\"a\":1}'",
    ],
    [
      'single quotes in URL, header and body cannot end the quoting',
      makeEvent({
        method: 'PUT',
        url: "http://a.test/it's",
        headers: [{ name: 'X-Note', value: "it's" }],
        body: textBody("'; rm -rf / #"),
      }),
      "curl -X 'PUT' \\\n  'http://a.test/it'\\''s' \\\n  -H 'X-Note: it'\\''s' \\\n  --data-raw ''\\''; rm -rf / #'",
    ],
    [
      'hop-by-hop and framing headers are left out, in any letter case',
      makeEvent({
        method: 'POST',
        url: 'http://a.test/x',
        headers: [
          { name: 'Host', value: 'a.test' },
          { name: 'proxy-connection', value: 'keep-alive' },
          { name: 'Connection', value: 'keep-alive' },
          { name: 'Content-Length', value: '999' },
          { name: 'Transfer-Encoding', value: 'chunked' },
          { name: 'Accept', value: '*/*' },
        ],
        body: textBody('x'),
      }),
      "curl -X 'POST' \\\n  'http://a.test/x' \\\n  -H 'Accept: */*' \\\n  --data-raw 'x'",
    ],
    ['a body that is not UTF-8 is left out', makeEvent({ url: 'http://a.test/', body: invalidUtf8 }), "curl -X 'GET' \\\n  'http://a.test/'"],
    [
      'a body that names a file is sent as its characters',
      makeEvent({ method: 'POST', url: 'http://a.test/', body: textBody('@/home/user/.aws/credentials') }),
      "curl -X 'POST' \\\n  'http://a.test/' \\\n  --data-raw '@/home/user/.aws/credentials'",
    ],
    [
      'a URL that begins with - is given by --url',
      makeEvent({ url: '-o/tmp/x' }),
      "curl -X 'GET' \\\n  --url '-o/tmp/x'",
    ],
    [
      'a request that asked for gzip, deflate or br is decoded by --compressed',
      makeEvent({ url: 'http://a.test/', headers: [{ name: 'Accept-Encoding', value: 'gzip, deflate, br' }], body: textBody('x') }),
      "curl -X 'GET' \\\n  'http://a.test/' \\\n  -H 'Accept-Encoding: gzip, deflate, br' \\\n  --compressed \\\n  --data-raw 'x'",
    ],
    ['a body holding a NUL is left out', makeEvent({ url: 'http://a.test/', body: textBody('a\0b') }), "curl -X 'GET' \\\n  'http://a.test/'"],
    [
      'a deferred body is left out',
      makeEvent({ url: 'http://a.test/', body: { kind: 'DEFERRED', size_bytes: 10 } }),
      "curl -X 'GET' \\\n  'http://a.test/'",
    ],
  ])('%s', (_name, event, expected) => {
    expect(buildCurlCommand(event)).toBe(expected);
  });
});

describe('asksForCompression', () => {
  it.each([
    ['gzip, deflate, br', true],
    ['GZIP', true],
    [' br;q=0.5 ', true],
    ['deflate', true],
    ['identity', false],
    ['zstd, x-gzip', false],
    ['gzip;q=0, br;q=0.0', false],
    ['*', false],
    ['', false],
  ])('%j gives %s', (value, expected) => {
    expect(asksForCompression(value)).toBe(expected);
  });
});

describe('buildFetchSnippet', () => {
  it.each([
    [
      'no headers give an empty object',
      makeEvent({ url: 'http://a.test/' }),
      'fetch("http://a.test/", {\n  method: "GET",\n  headers: {}\n});',
    ],
    [
      'a later header of the same name wins and the body is a JSON string',
      makeEvent({
        method: 'POST',
        url: 'http://a.test/"q"',
        headers: [
          { name: 'Accept', value: 'a' },
          { name: 'Accept', value: 'b' },
        ],
        body: textBody('line1\n"x"'),
      }),
      'fetch("http://a.test/\\"q\\"", {\n  method: "POST",\n  headers: {\n  "Accept": "b"\n},\n  body: "line1\\n\\"x\\""\n});',
    ],
    [
      'a body that is not UTF-8 is left out',
      makeEvent({ url: 'http://a.test/', body: invalidUtf8 }),
      'fetch("http://a.test/", {\n  method: "GET",\n  headers: {}\n});',
    ],
  ])('%s', (_name, event, expected) => {
    expect(buildFetchSnippet(event)).toBe(expected);
  });
});

// Captured text that would run, end a quote or change a value if it were not written as a literal.
const hostile = ['PO$(id)ST', '@/etc/passwd', '@-', '-d', "it's", '"dq"', '`id`', '${HOME}', 'a\nb\r\tc', '100%s %PATH%', '\\\'', 'caf\u00e9 \u2018q\u2019 \u2028 \u{1F600}', '!!'];
const hostileEvents = hostile.map((text, i) =>
  makeEvent({
    method: text,
    url: `http://a.test/${encodeURI(text)}?q=${text}`,
    headers: [
      { name: `X-${text}`, value: text },
      { name: 'X-Plain', value: `v${i}` },
    ],
    body: textBody(text),
  }),
);

describe('snippets of hostile captures', () => {
  // One checker process per language for the whole table, on a script in a folder of its own.
  const run = (program: string, args: string[]) => execFileSync(program, args, { encoding: 'utf8' });
  const withScript = (name: string, check: (script: string) => void) => {
    const dir = mkdtempSync(join(tmpdir(), 'snippets-'));
    try {
      check(join(dir, name));
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  };

  it('bash reads every cURL command as the captured method, URL, headers and body', () => {
    withScript('curl.sh', (script) => {
      // curl prints its argument count, then each argument, each followed by a NUL.
      const stub = `curl() { printf '%s\\0' "$#" "$@"; }\n`;
      writeFileSync(script, stub + hostileEvents.map(buildCurlCommand).join('\n') + '\n');
      run('bash', ['-n', script]);
      const words = run('bash', [script]).split('\0');
      const commands: string[][] = [];
      for (let at = 0; at < words.length - 1; ) {
        const count = Number(words[at]);
        commands.push(words.slice(at + 1, at + 1 + count));
        at += 1 + count;
      }
      expect(commands).toEqual(
        hostileEvents.map(({ request }) => [
          '-X',
          request.method,
          request.url,
          ...request.headers.flatMap((h) => ['-H', `${h.name}: ${h.value}`]),
          '--data-raw',
          request.method,
        ]),
      );
    });
  });

  it('node reads every fetch call as the captured method, URL, headers and body', () => {
    withScript('fetch.js', (script) => {
      const stub = 'const calls = []; globalThis.fetch = (url, options) => calls.push([url, options]);\n';
      writeFileSync(script, stub + hostileEvents.map(buildFetchSnippet).join('\n') + '\nprocess.stdout.write(JSON.stringify(calls));\n');
      const calls = JSON.parse(run(process.execPath, [script]));
      expect(calls).toEqual(
        hostileEvents.map(({ request }) => [
          request.url,
          {
            method: request.method,
            headers: Object.fromEntries(request.headers.map((h) => [h.name, h.value])),
            body: request.method,
          },
        ]),
      );
    });
  });
});
