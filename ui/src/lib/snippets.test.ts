import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { makeEvent, textBody } from '../test/makeEvent';
import { asksForCompression, buildCurlCommand, buildFetchSnippet } from './snippets';

const invalidUtf8 = { kind: 'LOADED' as const, bytes: [0xc3, 0x28], size_bytes: 2 };

// The first two lines of every copied command: the method, and URL globbing turned off.
const head = (method: string) => `curl -X '${method}' \\\n  --globoff \\\n  `;
const ARGUMENT_LIMIT = 128 * 1024; // the shortest argument Linux refuses, with its NUL

describe('buildCurlCommand', () => {
  it.each([
    ['a bare GET', makeEvent({ url: 'http://a.test/' }), `${head('GET')}'http://a.test/'`],
    [
      'a URL holding glob patterns is sent as it stands',
      makeEvent({ url: 'http://a.test/glob?n=[1-3]&m={a,b}' }),
      `${head('GET')}'http://a.test/glob?n=[1-3]&m={a,b}'`,
    ],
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
      `${head('POST')}'http://a.test/x' \\\n  -H 'Content-Type: application/json' \\\n  -H 'X-Trace: 1' \\\n  --data-raw '{"a":1}'`,
    ],
    [
      'single quotes in URL, header and body cannot end the quoting',
      makeEvent({
        method: 'PUT',
        url: "http://a.test/it's",
        headers: [{ name: 'X-Note', value: "it's" }],
        body: textBody("'; rm -rf / #"),
      }),
      `${head('PUT')}'http://a.test/it'\\''s' \\\n  -H 'X-Note: it'\\''s' \\\n  --data-raw ''\\''; rm -rf / #'`,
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
      `${head('POST')}'http://a.test/x' \\\n  -H 'Accept: */*' \\\n  --data-raw 'x'`,
    ],
    [
      'a body that names a file is sent as its characters',
      makeEvent({ method: 'POST', url: 'http://a.test/', body: textBody('@/home/user/.aws/credentials') }),
      `${head('POST')}'http://a.test/' \\\n  --data-raw '@/home/user/.aws/credentials'`,
    ],
    ['a URL that begins with - is given by --url', makeEvent({ url: '-o/tmp/x' }), `${head('GET')}--url '-o/tmp/x'`],
    [
      'a request that asked for gzip, deflate or br is decoded by --compressed',
      makeEvent({ url: 'http://a.test/', headers: [{ name: 'Accept-Encoding', value: 'gzip, deflate, br' }], body: textBody('x') }),
      `${head('GET')}'http://a.test/' \\\n  -H 'Accept-Encoding: gzip, deflate, br' \\\n  --compressed \\\n  --data-raw 'x'`,
    ],
    [
      'the longest body an argument can carry is sent',
      makeEvent({ method: 'POST', url: 'http://a.test/', body: textBody('x'.repeat(ARGUMENT_LIMIT - 1)) }),
      `${head('POST')}'http://a.test/' \\\n  --data-raw '${'x'.repeat(ARGUMENT_LIMIT - 1)}'`,
    ],
    [
      'the longest header an argument can carry is sent',
      makeEvent({ url: 'http://a.test/', headers: [{ name: 'X-Big', value: 'v'.repeat(ARGUMENT_LIMIT - 8) }] }),
      `${head('GET')}'http://a.test/' \\\n  -H 'X-Big: ${'v'.repeat(ARGUMENT_LIMIT - 8)}'`,
    ],
    [
      'a longer header is left out with a comment line after the arguments',
      makeEvent({
        method: 'POST',
        url: 'http://a.test/',
        headers: [
          { name: 'X-Big', value: 'é'.repeat(ARGUMENT_LIMIT / 2) },
          { name: 'Accept', value: '*/*' },
        ],
        body: textBody('x'),
      }),
      `${head('POST')}'http://a.test/' \\\n  -H 'Accept: */*' \\\n  --data-raw 'x' \\\n  ` +
        '# header X-Big omitted from generated command: its 131079 bytes are more than a command-line argument can carry (128 KiB)',
    ],
  ])('%s', (_name, event, expected) => {
    expect(buildCurlCommand(event)).toBe(expected);
  });

  // A body the command cannot carry ends it with one comment line that says so and why.
  it.each([
    ['not UTF-8', invalidUtf8, '# binary body omitted from generated command'],
    ['holding a NUL', textBody('a\0b'), '# body omitted from generated command: it holds a NUL byte, which no command-line argument can carry'],
    [
      '128 KiB or longer',
      textBody('é'.repeat(ARGUMENT_LIMIT / 2)),
      '# body omitted from generated command: its 131072 bytes are more than a command-line argument can carry (128 KiB)',
    ],
    [
      'not loaded',
      { kind: 'DEFERRED' as const, size_bytes: 10 },
      '# body omitted from generated command: its 10 bytes are not loaded; load the body under Body and copy again',
    ],
    [
      'not captured whole, with a reason that cannot break the line',
      { kind: 'UNAVAILABLE' as const, reason: 'Body exceeds capture limit (10485760 bytes).\ntouch x\r' },
      '# body omitted from generated command: it was not captured whole (Body exceeds capture limit (10485760 bytes). touch x )',
    ],
  ])('a body %s is left out with a comment line', (_name, body, comment) => {
    expect(buildCurlCommand(makeEvent({ method: 'POST', url: 'http://a.test/', body }))).toBe(`${head('POST')}'http://a.test/' \\\n  ${comment}`);
  });
});

// An upload past the capture limit as the proxy records it: its framing headers describe a body the
// record does not hold.
const framedUpload = [
  { name: 'Content-Length', value: '20000000' },
  { name: 'Transfer-Encoding', value: 'chunked' },
  { name: 'Expect', value: '100-continue' },
];

describe('a body not captured', () => {
  it('leaves the cURL command without the headers that frame it', () => {
    const body = { kind: 'UNAVAILABLE' as const, reason: 'Body exceeds capture limit (10485760 bytes).' };
    expect(buildCurlCommand(makeEvent({ method: 'POST', url: 'http://a.test/', headers: framedUpload, body }))).toBe(
      `${head('POST')}'http://a.test/' \\\n  -H 'Expect: 100-continue' \\\n  ` +
        '# body omitted from generated command: it was not captured whole (Body exceeds capture limit (10485760 bytes).)',
    );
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
  ])('%s', (_name, event, expected) => {
    expect(buildFetchSnippet(event)).toBe(expected);
  });

  // A body the call does not carry is named by a comment line, and the headers that frame it go too.
  it.each([
    ['not UTF-8', invalidUtf8, '// binary body omitted'],
    [
      'not loaded',
      { kind: 'DEFERRED' as const, size_bytes: 10 },
      '// body omitted: its 10 bytes are not loaded; load the body under Body and copy again',
    ],
    [
      'not captured, with a reason that cannot break the line',
      { kind: 'UNAVAILABLE' as const, reason: 'Body exceeds capture limit (10485760 bytes).\u2028x()\n' },
      '// body omitted: it was not captured whole (Body exceeds capture limit (10485760 bytes). x() )',
    ],
  ])('a body %s is left out with a comment line', (_name, body, comment) => {
    const event = makeEvent({ method: 'POST', url: 'http://a.test/', headers: framedUpload, body });
    expect(buildFetchSnippet(event)).toBe(
      `fetch("http://a.test/", {\n  method: "POST",\n  headers: {\n  "Expect": "100-continue"\n}\n  ${comment}\n});`,
    );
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
          '--globoff',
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
