// Browser test of Copy as cURL with hostile captures: requests captured through the real proxy are
// copied from the inspector, and the copied commands are run by bash and Debian's curl against the
// local origin, which must receive exactly the captured bodies and nothing else.
import { execFile } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { CODED_JSON, echoedBodies, echoedTargets, viaProxy } from '../origin.mjs';
import { tempDir, waitFor } from '../harness.mjs';
import { assert, capturingSession, openTab, openTraffic, storedCount, withPage } from '../pages.mjs';

/** The captured event ids of a session, with their URLs. */
async function capturedEvents(ctx, sessionId) {
  const page = await ctx.call('list_traffic_events', {
    args: { session_id: sessionId, filter_text: '', sort_field: 'timestamp', sort_direction: 'asc', offset: 0, limit: 100 },
  });
  return page.events.map((e) => ({ id: e.id, url: e.request.url }));
}

/** Selects a row by its event id and gives what "Copy as cURL" put on the clipboard. */
async function copiedCurl(page, eventId) {
  await page.locator(`[data-testid=traffic-rows] [role=row][data-event-id="${eventId}"]`).click();
  const inspector = page.getByTestId('event-inspector');
  await inspector.waitFor();
  await openTab(page, 'Request');
  await page.evaluate(() => navigator.clipboard.writeText(''));
  await inspector.getByRole('button', { name: 'Copy as cURL' }).click();
  await inspector.getByRole('button', { name: 'Copied' }).waitFor();
  return page.evaluate(() => navigator.clipboard.readText());
}

export const tests = [
  {
    name: 'commands copied from the inspector send exactly the captured bodies through real curl, read no file, run nothing, and decode what asked for gzip',
    fn: async (ctx) => {
      const work = tempDir('norvanta-e2e-curl-');
      const secret = join(work.dir, 'secret.txt');
      writeFileSync(secret, 'file-secret');
      const run = `${Date.now().toString(36)}${Math.random().toString(36).slice(2, 6)}`;
      const bodies = [
        '@secret.txt',
        `@${secret}`,
        '@-',
        '-d',
        `'"quoted" 'single'`,
        '$(touch ran-dollar)',
        '`touch ran-backtick`',
        'a\nb\r\nc\n',
        'x=1&y=@secret.txt',
        '${HOME} !! \\',
      ];
      const origin = `http://127.0.0.1:${ctx.origins.httpPort}`;
      const session = await capturingSession(ctx, 'hostile curl');
      try {
        for (const [i, body] of bodies.entries()) {
          const reply = await viaProxy(session.proxyPort, `${origin}/echo/${run}-${i}`, {
            method: 'POST',
            headers: { 'Content-Type': 'text/plain' },
            body,
          });
          assert(reply.status === 200, `origin answered ${reply.status}`);
        }
        await viaProxy(session.proxyPort, `${origin}/coded-json/gzip`, { headers: { 'Accept-Encoding': 'gzip, deflate, br' } });
      } finally {
        await ctx.call('stop_proxy');
      }
      // A URL that begins with "-" can only come from a file. As an option, this one would make curl
      // read a config file that fetches another place and writes a file.
      const config = join(work.dir, 'config');
      writeFileSync(config, `url = "${origin}/echo/leak-${run}"\noutput = "written"\n`);
      const entry = {
        startedDateTime: new Date().toISOString(),
        time: 1,
        request: { method: 'GET', url: `-K${config}`, httpVersion: 'HTTP/1.1', cookies: [], headers: [], queryString: [], headersSize: -1, bodySize: 0 },
        response: { status: 200, statusText: 'OK', httpVersion: 'HTTP/1.1', cookies: [], headers: [], content: { size: 0, mimeType: '' }, redirectURL: '', headersSize: -1, bodySize: 0 },
        cache: {},
        timings: { send: 0, wait: 1, receive: 0 },
      };
      await ctx.call('import_har', {
        harJson: JSON.stringify({ log: { version: '1.2', creator: { name: 'e2e', version: '1' }, entries: [entry] } }),
        targetSessionId: session.id,
      });
      await waitFor('every exchange stored', async () => (await storedCount(ctx, session.id)) === bodies.length + 2);
      const events = await capturedEvents(ctx, session.id);

      const commands = new Map();
      await withPage(ctx, async (page) => {
        await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ctx.baseUrl });
        await openTraffic(page, ctx, session.name);
        for (const event of events) commands.set(event.url, await copiedCurl(page, event.id));
      });

      try {
        // Each command gets other bytes on standard input, which "@-" would send.
        const lines = ['set -e', `cd '${work.dir}'`];
        for (let i = 0; i < bodies.length; i++) {
          const command = commands.get(`${origin}/echo/${run}-${i}`);
          assert(command, `nothing copied for case ${i}`);
          lines.push(`printf 'from-stdin' | ${command} -sS -o /dev/null`);
        }
        lines.push(`${commands.get(`-K${config}`)} -sS --max-time 5 >/dev/null 2>&1 || true`);
        const coded = commands.get(`${origin}/coded-json/gzip`);
        assert(coded.includes('--compressed'), `copied ${coded}`);
        lines.push(coded);
        const script = join(work.dir, 'copied.sh');
        writeFileSync(script, `${lines.join('\n')}\n`);
        const { stdout } = await promisify(execFile)('bash', [script], { env: { ...process.env, HOME: '/home/someone' } });

        assert(stdout === CODED_JSON.gzip.text, `the coded answer printed as ${JSON.stringify(stdout.slice(0, 80))}`);
        for (const [i, body] of bodies.entries()) {
          const received = echoedBodies(`/echo/${run}-${i}`).map((b) => b.toString('utf8'));
          // once through the proxy, once from the copied command
          assert(received.length === 2 && received.every((r) => r === body), `case ${i} ${JSON.stringify(body)} arrived as ${JSON.stringify(received)}`);
        }
        for (const left of ['ran-dollar', 'ran-backtick', 'written']) assert(!existsSync(join(work.dir, left)), `${left} exists`);
        assert(echoedBodies(`/echo/leak-${run}`).length === 0, 'the config file was read');
      } finally {
        work.remove();
      }
    },
  },
  {
    name: 'a URL holding glob patterns is fetched once as it stands, and a body a command cannot carry is left out with a comment line',
    fn: async (ctx) => {
      const work = tempDir('norvanta-e2e-curl-');
      const run = `${Date.now().toString(36)}${Math.random().toString(36).slice(2, 6)}`;
      const origin = `http://127.0.0.1:${ctx.origins.httpPort}`;
      // Browsers send these characters unescaped in a query; curl would read them as patterns.
      const globTarget = `/echo/glob-${run}?n=[1-3]&m={a,b}`;
      const nulPath = `/echo/nul-${run}`;
      const session = await capturingSession(ctx, 'curl globs');
      try {
        assert((await viaProxy(session.proxyPort, `${origin}${globTarget}`)).status === 200, 'the glob URL was not answered');
        const nul = await viaProxy(session.proxyPort, `${origin}${nulPath}`, {
          method: 'POST',
          headers: { 'Content-Type': 'text/plain' },
          body: Buffer.from('a\0b', 'latin1'),
        });
        assert(nul.status === 200, `origin answered ${nul.status}`);
      } finally {
        await ctx.call('stop_proxy');
      }
      await waitFor('both exchanges stored', async () => (await storedCount(ctx, session.id)) === 2);
      const events = await capturedEvents(ctx, session.id);
      const globEvent = events.find((e) => e.url === `${origin}${globTarget}`);
      const nulEvent = events.find((e) => e.url === `${origin}${nulPath}`);
      assert(globEvent && nulEvent, `captured ${JSON.stringify(events.map((e) => e.url))}`);

      let globCommand;
      let nulCommand;
      await withPage(
        ctx,
        async (page) => {
          await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ctx.baseUrl });
          await openTraffic(page, ctx, session.name);
          globCommand = await copiedCurl(page, globEvent.id);
          nulCommand = await copiedCurl(page, nulEvent.id);
        },
        { width: 1280, height: 800 },
      );
      const comment = '\n  # body omitted from generated command: it holds a NUL byte, which no command-line argument can carry';
      assert(nulCommand.endsWith(comment), `copied ${JSON.stringify(nulCommand)}`);
      const imported = await ctx.call('import_curl_command', { command: globCommand });
      assert(imported.url === `${origin}${globTarget}`, `imported as ${imported.url}`);

      try {
        // Each command on lines of its own: the comment line ends the one it closes.
        const script = join(work.dir, 'copied.sh');
        writeFileSync(script, `set -e\n{\n${globCommand}\n} >/dev/null\n{\n${nulCommand}\n} >/dev/null\n`);
        await promisify(execFile)('bash', [script]);
      } finally {
        work.remove();
      }
      const globTargets = echoedTargets(`/echo/glob-${run}`);
      // once through the proxy, once from the copied command
      assert(globTargets.length === 2 && globTargets.every((t) => t === globTarget), `the glob URL was fetched as ${JSON.stringify(globTargets)}`);
      const nulBodies = echoedBodies(nulPath).map((b) => b.toString('latin1'));
      assert(nulBodies.length === 2 && nulBodies[0] === 'a\0b' && nulBodies[1] === '', `the NUL body case arrived as ${JSON.stringify(nulBodies)}`);
    },
  },
];
