// Browser tests of what a CONNECT tunnel's record says on the page, and of a page's wss:// socket
// through the decrypted road: tunnels decrypted, carrying plain HTTP and relayed blind, each with
// its own Security tab and status cell, and a Chromium that trusts the program's authority opening
// a wss:// WebSocket whose row leads to its messages.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { connect as netConnect } from 'node:net';
import { join } from 'node:path';
import { freePort, launchBrowser, tempDir, waitFor, writeText } from '../harness.mjs';
import { viaProxyTls } from '../origin.mjs';
import { assert, capturingSession, openTab, openTraffic, rows, screenshot, startProxyFor, withPage } from '../pages.mjs';
import { pageWebSocketEcho, startWebSocketOrigin } from '../websocket-peers.mjs';

/** The program's authority as PEM, generated first when there is none. */
async function authorityPem(ctx) {
  try {
    return await ctx.call('export_certificate');
  } catch {
    await ctx.call('generate_certificate');
    return ctx.call('export_certificate');
  }
}

/** A CONNECT tunnel to `port` that then carries one plain HTTP request; resolves with the reply. */
function plainRequestThroughTunnel(proxyPort, port, path) {
  return new Promise((resolve, reject) => {
    const socket = netConnect(proxyPort, '127.0.0.1');
    const chunks = [];
    const timer = setTimeout(() => socket.destroy(new Error('the tunnel of plain HTTP timed out')), 10000);
    socket.on('connect', () => socket.write(`CONNECT 127.0.0.1:${port} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`));
    let established = false;
    socket.on('data', (chunk) => {
      chunks.push(chunk);
      if (!established && Buffer.concat(chunks).includes('\r\n\r\n')) {
        established = true;
        chunks.length = 0;
        socket.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nConnection: close\r\n\r\n`);
      }
    });
    socket.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    socket.on('close', () => {
      clearTimeout(timer);
      resolve(Buffer.concat(chunks).toString('latin1'));
    });
  });
}

/** The session's full records, oldest first, once `done(records)` holds. */
async function recordsWhen(ctx, sessionId, what, done) {
  return waitFor(what, async () => {
    const listed = await ctx.call('list_traffic_events', {
      args: { session_id: sessionId, filter_text: '', sort_field: 'timestamp', sort_direction: 'asc', offset: 0, limit: 50 },
    });
    const records = await Promise.all(listed.events.map((e) => ctx.call('get_traffic_event', { id: e.id })));
    return done(records) && records;
  }, 15000);
}

const completedTunnels = (records) =>
  records.filter((r) => r.request.method === 'CONNECT' && r.response?.status_code === 0 && r.error_state === 'NONE');

/** A Chromium whose user store trusts the program's authority, as "Trust Certificate" would make it. */
async function trustingBrowser(caPem, proxyPort) {
  const home = tempDir('norvanta-e2e-home-');
  const caFile = join(home.dir, 'norvanta-ca.pem');
  writeText(caFile, caPem);
  const db = `sql:${join(home.dir, '.pki', 'nssdb')}`;
  mkdirSync(join(home.dir, '.pki', 'nssdb'), { recursive: true });
  execFileSync('/usr/bin/certutil', ['-N', '-d', db, '--empty-password']);
  execFileSync('/usr/bin/certutil', ['-A', '-d', db, '-n', 'Norvanta Local CA', '-t', 'C,,', '-i', caFile]);
  const browser = await launchBrowser({
    env: { ...process.env, HOME: home.dir },
    args: [`--proxy-server=http://127.0.0.1:${proxyPort}`, '--proxy-bypass-list=<-loopback>'],
  });
  return { browser, remove: () => home.remove() };
}

/** A CONNECT to `authority` through the proxy; resolves with the status line of its answer. */
function connectThroughProxy(proxyPort, authority) {
  return new Promise((resolve, reject) => {
    const socket = netConnect(proxyPort, '127.0.0.1');
    let head = '';
    const timer = setTimeout(() => socket.destroy(new Error(`CONNECT ${authority} was not answered`)), 30000);
    const finish = (line) => {
      clearTimeout(timer);
      socket.destroy();
      resolve(line);
    };
    socket.on('connect', () => socket.write(`CONNECT ${authority} HTTP/1.1\r\nHost: ${authority}\r\n\r\n`));
    socket.on('data', (chunk) => {
      head += chunk.toString('latin1');
      if (head.includes('\r\n\r\n')) finish(head.split('\r\n')[0]);
    });
    socket.on('close', () => finish(head.split('\r\n')[0]));
    socket.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
  });
}

export const tests = [
  {
    name: 'a tunnel\'s Security tab says what became of it: decrypted, plain HTTP carried, not decrypted',
    fn: async (ctx) => {
      const caPem = await authorityPem(ctx);
      const originPem = readFileSync(ctx.origins.cert, 'utf8');
      const session = await capturingSession(ctx, 'tunnel kinds', { https: true });
      try {
        const decrypted = await viaProxyTls(session.proxyPort, 'localhost', ctx.origins.httpsPort, '/secure', caPem);
        assert(decrypted.includes('{"secure":true}'), `decrypted reply ${decrypted}`);
        const plain = await plainRequestThroughTunnel(session.proxyPort, ctx.origins.httpPort, '/text');
        assert(plain.includes('hello from the local origin'), `plain reply ${plain}`);
        // Inspection off: the same kind of tunnel passes without being decrypted.
        const { proxyPort } = await startProxyFor(ctx, session.id, { https: false });
        const blind = await viaProxyTls(proxyPort, '127.0.0.1', ctx.origins.httpsPort, '/secure', originPem);
        assert(blind.includes('{"secure":true}'), `blind reply ${blind}`);
      } finally {
        await ctx.call('stop_proxy');
      }
      const records = await recordsWhen(ctx, session.id, 'three completed tunnels', (r) => completedTunnels(r).length === 3);
      const tunnels = completedTunnels(records);
      const expected = [
        ['Decrypted HTTPS tunnel', 'Its requests are recorded as exchanges of their own.'],
        ['Tunnel carrying plain HTTP', 'Its requests are recorded as exchanges of their own.'],
        ['Encrypted HTTPS tunnel', 'Norvanta could not decrypt this connection.'],
      ];
      await withPage(ctx, async (page) => {
        await openTraffic(page, ctx, session.name);
        for (const [i, tunnel] of tunnels.entries()) {
          const row = rows(page).and(page.locator(`[data-event-id="${tunnel.id}"]`));
          const status = await row.locator('[data-column=status]').innerText();
          assert(status.trim() === 'Tunnel', `tunnel ${i} status cell reads ${JSON.stringify(status)}`);
          await row.click();
          await page.locator('[data-testid=event-inspector]').waitFor();
          // The listed row shows first; what became of the tunnel shows once its record has loaded.
          const overview = await waitFor(`tunnel ${i}'s overview`, async () => {
            const shown = await page.getByTestId('event-inspector').innerText();
            return shown.includes(expected[i][0]) && shown;
          });
          assert(!/\b0\b.*Informational/.test(overview), `tunnel ${i} overview: ${overview}`);
          const security = await openTab(page, 'Security');
          const text = await waitFor(`tunnel ${i}'s Security tab`, async () => {
            const shown = await security.innerText();
            return shown.includes(expected[i][0]) && shown;
          });
          assert(text.includes(expected[i][1]), `tunnel ${i} Security tab: ${text}`);
          for (const [other] of expected.filter((_, j) => j !== i)) assert(!text.includes(other), `tunnel ${i} also says ${other}`);
          if (i === 1) {
            assert(!text.includes('HTTPS') && !overview.includes('HTTPS'), `the plain HTTP tunnel is labelled HTTPS: ${overview} ${text}`);
            await screenshot(page, 'tunnel-plain-http-security.png');
          }
          if (i === 0) await screenshot(page, 'tunnel-decrypted-security.png');
        }
      });
    },
  },
  {
    name: 'a CONNECT that never opened says so on its Security tab with its reason, inspection on and off',
    fn: async (ctx) => {
      await authorityPem(ctx);
      const closedPort = await freePort();
      const cases = [
        { inspect: true, authority: 'nowhere.invalid:443', reason: 'DNS lookup failed for nowhere.invalid' },
        { inspect: false, authority: 'nowhere.invalid:443', reason: 'DNS lookup failed for nowhere.invalid' },
        { inspect: true, authority: `127.0.0.1:${closedPort}`, reason: '127.0.0.1' },
        { inspect: false, authority: `127.0.0.1:${closedPort}`, reason: '127.0.0.1' },
      ];
      const session = await capturingSession(ctx, 'tunnels not opened');
      try {
        for (const c of cases) {
          const { proxyPort } = await startProxyFor(ctx, session.id, { https: c.inspect });
          const answer = await connectThroughProxy(proxyPort, c.authority);
          assert(answer.startsWith('HTTP/1.1 502'), `CONNECT ${c.authority} answered ${answer}`);
          c.records = await recordsWhen(ctx, session.id, `the failed CONNECT to ${c.authority}`, (r) =>
            r.filter((e) => e.request.method === 'CONNECT' && (e.errors ?? []).length > 0).length === cases.indexOf(c) + 1);
          c.record = c.records.filter((e) => e.request.method === 'CONNECT').at(-1);
        }
      } finally {
        await ctx.call('stop_proxy');
      }
      await withPage(ctx, async (page) => {
        await openTraffic(page, ctx, session.name);
        for (const c of cases) {
          const what = `${c.authority}, inspection ${c.inspect ? 'on' : 'off'}`;
          const [error] = c.record.errors;
          assert(error.includes(c.reason), `${what}: stored error ${JSON.stringify(c.record.errors)}`);
          await rows(page).and(page.locator(`[data-event-id="${c.record.id}"]`)).click();
          await page.locator('[data-testid=event-inspector]').waitFor();
          const security = await openTab(page, 'Security');
          const text = await waitFor(`${what}: the Security tab`, async () => {
            const shown = await security.innerText();
            return shown.includes('Tunnel not opened') && shown;
          });
          assert(text.includes(error), `${what}: the Security tab does not name ${error}: ${text}`);
          assert(!/decrypt|Settings → Certificates|Encrypted HTTPS tunnel/.test(text), `${what}: the Security tab speaks of decryption: ${text}`);
          if (c === cases[0]) await screenshot(page, 'tunnel-not-opened-security.png');
        }
      }, { width: 1280, height: 800 });
    },
  },
  {
    name: 'a page\'s wss:// socket through the decrypted road opens the Messages tab with the messages as sent',
    fn: async (ctx) => {
      const caPem = await authorityPem(ctx);
      const origin = await startWebSocketOrigin({ key: ctx.origins.key, cert: ctx.origins.cert });
      const session = await capturingSession(ctx, 'page wss', { https: true });
      const { browser, remove } = await trustingBrowser(caPem, session.proxyPort);
      const sent = ['first from the page', 'second from the page'];
      try {
        const page = await browser.newPage();
        await page.goto(`http://127.0.0.1:${ctx.origins.httpPort}/text`);
        const url = `wss://localhost:${origin.port}/chat?room=1`;
        const { received } = await pageWebSocketEcho(page, url, sent, 'chat');
        assert(JSON.stringify(received) === JSON.stringify(sent), `echoed ${JSON.stringify(received)}`);

        const connection = await waitFor('the ended wss connection', async () => {
          const [c] = await ctx.call('list_ws_connections', { sessionId: session.id, limit: 10 });
          return c && c.status !== 'OPEN' && c;
        });
        assert(connection.scheme === 'wss' && connection.url === url, `connection ${JSON.stringify(connection)}`);
        const handshake = await ctx.call('get_traffic_event', { id: connection.traffic_event_id });
        assert(handshake.protocol === 'WEB_SOCKET', `handshake protocol ${handshake.protocol}`);
        const found = await ctx.call('list_traffic_events', {
          args: { session_id: session.id, filter_text: 'protocol:websocket', sort_field: 'timestamp', sort_direction: 'asc', offset: 0, limit: 10 },
        });
        assert(found.total === 1 && found.events[0].id === handshake.id, `protocol:websocket found ${JSON.stringify(found.events.map((e) => e.request.url))}`);
      } finally {
        await browser.close();
        remove();
        await ctx.call('stop_proxy');
        await origin.close();
      }

      await withPage(ctx, async (page) => {
        await openTraffic(page, ctx, session.name);
        const row = rows(page).filter({ has: page.locator('[data-column=protocol]', { hasText: 'WSS' }) });
        await waitFor('one WSS row', async () => (await row.count()) === 1);
        await row.click();
        const inspector = page.getByTestId('websocket-inspector');
        await inspector.waitFor();
        const panel = await openTab(page, 'Messages');
        // Each text message, opened with its body loaded, holds what the page sent: each text both ways.
        const textRows = panel.locator('tbody tr', { hasText: 'TEXT' });
        await waitFor('four text messages', async () => (await textRows.count()) === 4);
        const shown = [];
        for (let i = 0; i < 4; i++) {
          const row = textRows.nth(i);
          await row.click();
          await panel.getByRole('button', { name: 'Load body' }).click();
          shown.push(await waitFor(`message ${i}'s body`, async () => {
            const detail = await panel.innerText();
            return sent.find((t) => detail.includes(t));
          }));
          shown[i] = `${(await row.locator('td').first().innerText()).trim()} ${shown[i]}`;
        }
        const expected = sent.flatMap((t) => [`→ ${t}`, `← ${t}`]).sort();
        assert(JSON.stringify(shown.sort()) === JSON.stringify(expected), `messages shown ${JSON.stringify(shown)}`);
        await screenshot(page, 'wss-page-messages.png');
        const security = await openTab(page, 'Security');
        await security.getByText('Cipher suite').waitFor();
      }, { width: 1280, height: 800 });
    },
  },
];
