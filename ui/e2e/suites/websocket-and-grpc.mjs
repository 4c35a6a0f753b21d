// Browser tests of the WebSocket and gRPC records: connections relayed by the real proxy between a
// real client and origin (plain and through interception), their messages, bodies and figures
// through the bridge, the WebSocket and gRPC views of the Traffic page, planted gRPC calls (as a
// capture that frames HTTP/2 would write them), and descriptor sources.
import { execFileSync, spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { randomUUID } from 'node:crypto';
import { launchBrowser, waitFor } from '../harness.mjs';
import { viaProxy } from '../origin.mjs';
import { assert, LOADED_MACHINE_MS, openTab, openTraffic, rows, screenshot, startProxyFor, withPage } from '../pages.mjs';
import { OP, connectWebSocket, pageWebSocketEcho, startWebSocketOrigin } from '../websocket-peers.mjs';

const NOT_FOUND = 'That request or session could not be found.';
const BIG = Buffer.from(Array.from({ length: 70000 }, (_, i) => (i * 7) % 256));

/** Stops the proxy when it runs; a proxy that is not running is what was wanted. */
async function stopProxy(ctx) {
  await ctx.call('stop_proxy').catch((e) => {
    if (!e.message.includes('the proxy is not running')) throw e;
  });
}

/** A new capture session with the proxy running for it; HTTPS inspection on when asked. */
async function captureSession(ctx, name, { inspect = false } = {}) {
  const session = await ctx.call('create_session', { name });
  const { proxyPort } = await startProxyFor(ctx, session.id, { https: inspect });
  return { session, proxyPort };
}

/** The status and error object of a call the bridge refuses. */
async function refusal(ctx, command, args) {
  const res = await fetch(`${ctx.baseUrl}/api/${command}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  return { status: res.status, error: await res.json() };
}

async function expectRefusal(ctx, command, args, message, detail) {
  const { status, error } = await refusal(ctx, command, args);
  assert(status === 400 && error.message === message && error.technical_detail === detail,
    `${command} ${JSON.stringify(args).slice(0, 80)} answered ${status} ${JSON.stringify(error)}`);
}

/** Runs SQL on the program's database, as a capture that frames HTTP/2 would write it. */
async function plantSql(ctx, sql) {
  const { database_path: path } = await ctx.call('get_diagnostics');
  execFileSync('/usr/bin/sqlite3', ['-cmd', '.timeout 5000', path, sql]);
}

/** The session's connections once none is still open or connecting. */
async function endedConnections(ctx, sessionId, count) {
  return waitFor(`${count} ended connections`, async () => {
    const list = await ctx.call('list_ws_connections', { sessionId, limit: 100 });
    return list.length === count && list.every((c) => c.status === 'CLOSED' || c.status === 'FAILED') && list;
  });
}

const sameClose = (info, code, reason, initiator) =>
  info?.code === code && info.reason === reason && info.initiator === initiator;
const allMessages = (ctx, connectionId) => ctx.call('list_ws_messages', { connectionId, limit: 5000, offset: 0 });
const sum = (list) => list.reduce((a, b) => a + b, 0);
const text = (bytes) => Buffer.from(bytes).toString('utf8');

/** The figures the metrics must give, worked out from the connection and its listed messages. */
function expectedMetrics(connection, messages) {
  const sizes = messages.map((m) => m.size_bytes);
  return {
    messages: connection.message_count,
    bytes_sent: connection.bytes_sent,
    bytes_received: connection.bytes_received,
    avg_message_size: sizes.length ? sum(sizes) / sizes.length : null,
    largest_message_bytes: sizes.length ? Math.max(...sizes) : null,
    duration_ms: connection.disconnected_at
      ? Math.trunc(Date.parse(connection.disconnected_at) - Date.parse(connection.connected_at ?? connection.handshake_at))
      : null,
    client_message_count: messages.filter((m) => m.direction === 'CLIENT_TO_SERVER').length,
    server_message_count: messages.filter((m) => m.direction === 'SERVER_TO_CLIENT').length,
  };
}

/** The /chat conversation of the view test: a text, a ping and a close from the client. */
async function shortChat(proxyPort, origin) {
  const chat = await connectWebSocket(proxyPort, `ws://127.0.0.1:${origin.port}/chat`, { protocol: 'chat' });
  chat.text('hello view');
  await chat.receive('the echo', (f) => f.opcode === OP.TEXT);
  chat.send(OP.PING, Buffer.from('p'));
  await chat.receive('the pong', (f) => f.opcode === OP.PONG);
  await chat.closeHandshake(1000, 'done');
}

/** python3-websockets' echo server with permessage-deflate (context takeover), as most servers run. */
async function startCompressingOrigin() {
  const script = fileURLToPath(new URL('../../../tests/proxy/websocket_deflate_peers.py', import.meta.url));
  const child = spawn('/usr/bin/python3', [script, '--serve'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (chunk) => (out += chunk));
  const port = await waitFor('the compressing origin\'s port', async () => out.includes('\n') && Number(out.trim()));
  return { port, close: () => child.kill() };
}

export const tests = [
  {
    name: 'relayed WebSocket connections are listed with their messages, bodies and figures',
    fn: async (ctx) => {
      const origin = await startWebSocketOrigin();
      try {
        const { session, proxyPort } = await captureSession(ctx, 'E2E websocket records');
        const url = `ws://127.0.0.1:${origin.port}/chat`;

        // Closed by the client, after a text, a fragmented text, a large binary and a ping.
        const first = await connectWebSocket(proxyPort, url, { protocol: 'chat' });
        first.text('hello');
        await first.receive('the echo', (f) => f.opcode === OP.TEXT && text(f.payload) === 'hello');
        first.send(OP.TEXT, Buffer.from('frag-'), { fin: false });
        first.send(OP.CONTINUATION, Buffer.from('ment'));
        await first.receive('the joined echo', (f) => text(f.payload) === 'frag-ment');
        first.send(OP.BINARY, BIG);
        await first.receive('the binary echo', (f) => f.opcode === OP.BINARY && f.payload.equals(BIG));
        first.send(OP.PING, Buffer.from('p1'));
        await first.receive('the pong', (f) => f.opcode === OP.PONG);
        await first.closeHandshake(1000, 'done');

        // Closed by the origin.
        const second = await connectWebSocket(proxyPort, url);
        second.text('close-please');
        await second.answerClose();

        // Dropped without a close handshake.
        const third = await connectWebSocket(proxyPort, url);
        third.text('bye?');
        await third.receive('the echo', (f) => f.opcode === OP.TEXT);
        third.drop();

        const connections = await endedConnections(ctx, session.id, 3);
        const [dropped, byServer, byClient] = connections; // newest handshake first
        assert(byClient.protocol === 'chat' && byClient.scheme === 'ws' && byClient.url === url,
          `first connection ${JSON.stringify(byClient)}`);
        assert(sameClose(byClient.close_info, 1000, 'done', 'CLIENT') &&
          byClient.status === 'CLOSED', `client close ${JSON.stringify(byClient)}`);
        assert(sameClose(byServer.close_info, 1001, 'server bye', 'SERVER'),
          `server close ${JSON.stringify(byServer.close_info)}`);
        // A failed connection keeps why it failed.
        assert(dropped.error === 'WebSocket connection closed unexpectedly: the connection closed without a WebSocket close handshake',
          `dropped connection's error ${JSON.stringify(dropped.error)}`);
        assert(dropped.status === 'FAILED' && dropped.close_info === null && dropped.disconnected_at,
          `dropped ${JSON.stringify(dropped)}`);
        const again = await ctx.call('get_ws_connection', { id: byClient.id });
        assert(JSON.stringify(again) === JSON.stringify(byClient), 'get_ws_connection differs from the list');

        const messages = await allMessages(ctx, byClient.id);
        const kinds = (direction) => messages.filter((m) => m.direction === direction).map((m) => m.frame_type).join();
        // The fragmented text is stored as one message.
        assert(kinds('CLIENT_TO_SERVER') === 'TEXT,TEXT,BINARY,PING,CLOSE', `client frames ${kinds('CLIENT_TO_SERVER')}`);
        assert(kinds('SERVER_TO_CLIENT') === 'TEXT,TEXT,BINARY,PONG,CLOSE', `server frames ${kinds('SERVER_TO_CLIENT')}`);
        assert(messages.every((m, i) => i === 0 || m.timestamp >= messages[i - 1].timestamp), 'messages not oldest first');
        assert(messages.every((m) => !('bytes' in m.body)), 'a listed message carries bytes');
        assert(byClient.message_count === messages.length, `counter ${byClient.message_count} vs ${messages.length} rows`);
        const sizes = (direction) => sum(messages.filter((m) => m.direction === direction).map((m) => m.size_bytes));
        assert(byClient.bytes_sent === sizes('CLIENT_TO_SERVER') && byClient.bytes_received === sizes('SERVER_TO_CLIENT'),
          `byte counters ${byClient.bytes_sent}/${byClient.bytes_received}`);

        const page = await ctx.call('list_ws_messages', { connectionId: byClient.id, limit: 2, offset: 1 });
        assert(JSON.stringify(page) === JSON.stringify(messages.slice(1, 3)), 'limit/offset page differs from the slice');
        assert((await ctx.call('list_ws_messages', { connectionId: byClient.id, limit: 0, offset: 0 })).length === 1, 'limit 0');
        assert((await ctx.call('list_ws_messages', { connectionId: byClient.id, limit: 10, offset: 500 })).length === 0, 'offset past the end');

        const hello = messages.find((m) => m.frame_type === 'TEXT');
        const helloBody = await ctx.call('load_ws_message_body', { messageId: hello.id });
        assert(helloBody.kind === 'LOADED' && text(helloBody.bytes) === 'hello', `hello body ${JSON.stringify(helloBody)}`);
        const joined = await ctx.call('load_ws_message_body', { messageId: messages.filter((m) => m.frame_type === 'TEXT')[2].id });
        assert(text(joined.bytes) === 'frag-ment', `joined fragments ${JSON.stringify(joined)}`);
        const big = messages.find((m) => m.frame_type === 'BINARY' && m.direction === 'CLIENT_TO_SERVER');
        assert(big.size_bytes === BIG.length, `binary size ${big.size_bytes}`);
        const bigBody = await ctx.call('load_ws_message_body', { messageId: big.id });
        assert(JSON.stringify(bigBody) === JSON.stringify({ kind: 'DEFERRED', size_bytes: BIG.length }), `large body ${JSON.stringify(bigBody)}`);

        for (const connection of connections) {
          const listed = await allMessages(ctx, connection.id);
          const metrics = await ctx.call('get_ws_connection_metrics', { connectionId: connection.id });
          const expected = expectedMetrics(connection, listed);
          for (const [key, value] of Object.entries(expected)) {
            const close = typeof value === 'number' && key === 'duration_ms' ? Math.abs(metrics[key] - value) <= 1 : metrics[key] === value;
            assert(close, `${key} of ${connection.id}: ${metrics[key]}, expected ${value}`);
          }
        }

        const summary = await ctx.call('get_websocket_performance_summary', { sessionId: session.id });
        const everyMessage = (await Promise.all(connections.map((c) => allMessages(ctx, c.id)))).flat();
        const durations = connections.map((c) => Date.parse(c.disconnected_at) - Date.parse(c.connected_at ?? c.handshake_at));
        assert(summary.connection_count === 3 && summary.message_count === everyMessage.length &&
          summary.total_bytes_sent === sum(connections.map((c) => c.bytes_sent)) &&
          summary.total_bytes_received === sum(connections.map((c) => c.bytes_received)) &&
          Math.abs(summary.avg_connection_duration_ms - sum(durations) / 3) < 1, `summary ${JSON.stringify(summary)}`);
        const everywhere = await ctx.call('get_websocket_performance_summary', {});
        assert(everywhere.connection_count >= 3, `summary over all ${JSON.stringify(everywhere)}`);
      } finally {
        await origin.close();
      }
    },
  },
  {
    name: 'a wss connection through interception is listed the same way',
    fn: async (ctx) => {
      const origin = await startWebSocketOrigin({ key: ctx.origins.key, cert: ctx.origins.cert });
      try {
        try {
          await ctx.call('export_certificate');
        } catch {
          await ctx.call('generate_certificate');
        }
        const caPem = await ctx.call('export_certificate');
        const { session, proxyPort } = await captureSession(ctx, 'E2E wss records', { inspect: true });
        const url = `wss://localhost:${origin.port}/chat?room=1`;
        const client = await connectWebSocket(proxyPort, url, { protocol: 'chat', tlsCa: caPem });
        client.text('secure hello');
        await client.receive('the echo', (f) => f.opcode === OP.TEXT);
        await client.closeHandshake(1000, 'done');

        const [connection] = await endedConnections(ctx, session.id, 1);
        assert(connection.scheme === 'wss' && connection.url === url && connection.port === origin.port &&
          connection.protocol === 'chat' && connection.close_info?.initiator === 'CLIENT', `wss connection ${JSON.stringify(connection)}`);
        const messages = await allMessages(ctx, connection.id);
        const texts = messages.filter((m) => m.frame_type === 'TEXT');
        assert(texts.length === 2 && texts[0].direction === 'CLIENT_TO_SERVER', `wss messages ${JSON.stringify(messages)}`);
        const body = await ctx.call('load_ws_message_body', { messageId: texts[1].id });
        assert(text(body.bytes) === 'secure hello', `wss body ${JSON.stringify(body)}`);
      } finally {
        await stopProxy(ctx);
        await origin.close();
      }
    },
  },
  {
    name: 'a page\'s ws:// WebSocket through the proxy (a CONNECT tunnel) echoes and is listed as ws://, inspection on and off',
    fn: async (ctx) => {
      const origin = await startWebSocketOrigin();
      try {
        for (const inspect of [false, true]) {
          const { session, proxyPort } = await captureSession(ctx, `E2E page websocket inspect=${inspect}`, { inspect });
          // Chromium sends a ws:// WebSocket through an HTTP proxy as a CONNECT tunnel of plain HTTP.
          const browser = await launchBrowser({
            args: [`--proxy-server=http://127.0.0.1:${proxyPort}`, '--proxy-bypass-list=<-loopback>'],
          });
          try {
            const page = await browser.newPage();
            await page.goto(`http://127.0.0.1:${ctx.origins.httpPort}/text`);
            const url = `ws://127.0.0.1:${origin.port}/chat`;
            const echoed = await page.evaluate((target) => new Promise((resolve, reject) => {
              const socket = new WebSocket(target, 'chat');
              socket.onopen = () => socket.send('hello from the page');
              socket.onmessage = (e) => {
                socket.close(1000, 'page done');
                resolve(e.data);
              };
              socket.onerror = () => reject(new Error('the WebSocket failed'));
              setTimeout(() => reject(new Error('no echo in 10 s')), 10000);
            }), url);
            assert(echoed === 'hello from the page', `inspect=${inspect}: echoed ${echoed}`);

            const [connection] = await endedConnections(ctx, session.id, 1);
            assert(connection.url === url && connection.scheme === 'ws' && connection.port === origin.port &&
              connection.protocol === 'chat' && sameClose(connection.close_info, 1000, 'page done', 'CLIENT'),
            `inspect=${inspect}: connection ${JSON.stringify(connection)}`);
            const messages = await allMessages(ctx, connection.id);
            const texts = messages.filter((m) => m.frame_type === 'TEXT');
            assert(texts.length === 2 && texts[0].direction === 'CLIENT_TO_SERVER', `messages ${JSON.stringify(messages)}`);
            const body = await ctx.call('load_ws_message_body', { messageId: texts[1].id });
            assert(text(body.bytes) === 'hello from the page', `body ${JSON.stringify(body)}`);
            // The handshake is an ordinary http:// exchange with the tunnel's host and port.
            const handshake = await ctx.call('get_traffic_event', { id: connection.traffic_event_id });
            assert(handshake.request.url === `http://127.0.0.1:${origin.port}/chat` && handshake.response.status_code === 101,
              `handshake ${handshake.request.url} ${handshake.response?.status_code}`);

            // Once the socket has closed the tunnel's own CONNECT record is complete, and no row of
            // the session is left in flight.
            const tunnel = await waitFor('the completed CONNECT record', async () => {
              const listed = await ctx.call('list_traffic_events', {
                args: { session_id: session.id, filter_text: '', sort_field: 'timestamp', sort_direction: 'desc', offset: 0, limit: 50 },
              });
              // Chromium may open tunnels of its own beside the page's (to its sign-in host, say).
              const connect = listed.events.find((e) => e.request.method === 'CONNECT' &&
                e.request.url.includes(`127.0.0.1:${origin.port}`));
              return connect && ctx.call('get_traffic_event', { id: connect.id });
            });
            assert(tunnel.response?.status_code === 0 && tunnel.response.status_text === 'HTTPS tunnel' && tunnel.errors.length === 0,
              `inspect=${inspect}: CONNECT record ${JSON.stringify(tunnel.response)} ${JSON.stringify(tunnel.errors)}`);
            await withPage(ctx, async (listing) => {
              await openTraffic(listing, ctx, session.name);
              const table = await waitFor('the tunnel row', async () => {
                const text = await listing.getByTestId('traffic-table').innerText();
                return text.includes('Tunnel') && text;
              });
              assert(!table.includes('in flight'), `inspect=${inspect}: a row is still in flight: ${table}`);
            });
          } finally {
            await browser.close();
            await stopProxy(ctx);
          }
        }
      } finally {
        await origin.close();
      }
    },
  },
  {
    name: 'a page\'s compressed WebSocket messages are recorded as the page sent them and shown as text',
    fn: async (ctx) => {
      const origin = await startCompressingOrigin();
      try {
        const { session, proxyPort } = await captureSession(ctx, 'E2E compressed websocket');
        const browser = await launchBrowser({
          args: [`--proxy-server=http://127.0.0.1:${proxyPort}`, '--proxy-bypass-list=<-loopback>'],
        });
        const sent = ['hello compressed world', 'hello compressed world', 'x'.repeat(3000)];
        try {
          const page = await browser.newPage();
          await page.goto(`http://127.0.0.1:${ctx.origins.httpPort}/text`);
          const echoed = await pageWebSocketEcho(page, `ws://127.0.0.1:${origin.port}/echo`, sent);
          assert(echoed.extensions.startsWith('permessage-deflate'), `not compressed: ${JSON.stringify(echoed.extensions)}`);
          assert(JSON.stringify(echoed.received) === JSON.stringify(sent), 'the echoes differ');
        } finally {
          await browser.close();
        }

        const [connection] = await endedConnections(ctx, session.id, 1);
        const messages = (await allMessages(ctx, connection.id)).filter((m) => m.frame_type === 'TEXT');
        const sizes = sent.map((t) => t.length);
        for (const direction of ['CLIENT_TO_SERVER', 'SERVER_TO_CLIENT']) {
          const one = messages.filter((m) => m.direction === direction);
          assert(JSON.stringify(one.map((m) => m.size_bytes)) === JSON.stringify(sizes) && one.every((m) => m.error === null),
            `${direction}: ${JSON.stringify(one)}`);
          for (const [i, m] of one.entries()) {
            const body = await ctx.call('load_ws_message_body', { messageId: m.id });
            assert(text(body.bytes) === sent[i], `${direction} message ${i}: ${text(body.bytes).slice(0, 40)}`);
          }
        }
        const all = await allMessages(ctx, connection.id);
        const total = (direction) => sum(all.filter((m) => m.direction === direction).map((m) => m.size_bytes));
        assert(connection.bytes_sent === total('CLIENT_TO_SERVER') && connection.bytes_received === total('SERVER_TO_CLIENT'),
          `byte counts ${connection.bytes_sent}/${connection.bytes_received} against the messages' sizes`);

        await withPage(ctx, async (page) => {
          await openTraffic(page, ctx, session.name);
          await rows(page).filter({ has: page.locator('[data-column=path]', { hasText: '/echo' }) }).first().click();
          const panel = await openTab(page, 'Messages');
          await panel.locator('tr', { hasText: 'TEXT' }).first().click();
          await panel.getByRole('button', { name: 'Load body' }).click();
          await panel.getByText('hello compressed world').first().waitFor();
          await screenshot(page, 'websocket-compressed-message.png');
        });
      } finally {
        await stopProxy(ctx);
        origin.close();
      }
    },
  },
  {
    name: 'a compressed message that cannot be inflated keeps its bytes and the inspector says why',
    fn: async (ctx) => {
      const origin = await startWebSocketOrigin(); // agrees on no extension
      try {
        const { session, proxyPort } = await captureSession(ctx, 'E2E uninflatable websocket');
        const client = await connectWebSocket(proxyPort, `ws://127.0.0.1:${origin.port}/chat`);
        const wire = Buffer.from([0xca, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00]); // "hello" deflated
        client.send(0x40 | OP.TEXT, wire); // RSV1: compressed, though nothing was agreed
        await client.receive('the echo', (f) => f.opcode === OP.TEXT);
        await client.closeHandshake(1000, 'done');
        const [connection] = await endedConnections(ctx, session.id, 1);
        const [sent] = (await allMessages(ctx, connection.id)).filter((m) => m.direction === 'CLIENT_TO_SERVER');
        const reason = 'The message could not be inflated (the handshake agreed on no compression); it is recorded compressed, as sent.';
        assert(sent.size_bytes === wire.length && sent.error === reason, `message ${JSON.stringify(sent)}`);
        const body = await ctx.call('load_ws_message_body', { messageId: sent.id });
        assert(Buffer.from(body.bytes).equals(wire), `body ${JSON.stringify(body)}`);

        await withPage(ctx, async (page) => {
          await openTraffic(page, ctx, session.name);
          await rows(page).filter({ has: page.locator('[data-column=path]', { hasText: '/chat' }) }).first().click();
          const panel = await openTab(page, 'Messages');
          await panel.locator('tr', { hasText: 'TEXT' }).first().click();
          await panel.getByTestId('websocket-message-error').getByText(reason).waitFor();
        });
      } finally {
        await stopProxy(ctx);
        await origin.close();
      }
    },
  },
  {
    name: 'deleting a capture session removes its connections, messages and linked gRPC calls',
    fn: async (ctx) => {
      const origin = await startWebSocketOrigin();
      try {
        const { session, proxyPort } = await captureSession(ctx, 'E2E websocket delete');
        await shortChat(proxyPort, origin);
        const [connection] = await endedConnections(ctx, session.id, 1);
        const [message] = await allMessages(ctx, connection.id);
        const linked = randomUUID();
        const detached = randomUUID();
        await plantSql(ctx, `
          INSERT INTO grpc_sessions (id, traffic_event_id, service, method, call_kind, started_at)
            VALUES ('${linked}', '${connection.traffic_event_id}', 'acme.Chat', 'Join', 'UNARY', '2025-03-01T10:00:00+00:00'),
                   ('${detached}', NULL, 'acme.Chat', 'Ping', 'UNARY', '2025-03-01T10:00:00+00:00');
          INSERT INTO grpc_metadata (id, grpc_session_id, scope, key, value) VALUES ('${randomUUID()}', '${linked}', 'REQUEST', 'k', 'v');`);
        assert((await ctx.call('list_grpc_sessions', { sessionId: session.id, limit: 10 })).length === 1, 'linked call not listed');

        // The session the proxy records into cannot go while it runs.
        await stopProxy(ctx);
        await ctx.call('delete_session', { id: session.id });
        // The delete answers once the session is unseen; its rows go in steps after that.
        await waitFor('the deleted session\'s rows gone', async () => {
          const gone = await Promise.all([
            refusal(ctx, 'get_ws_connection', { id: connection.id }),
            refusal(ctx, 'load_ws_message_body', { messageId: message.id }),
            refusal(ctx, 'get_grpc_session', { id: linked }),
          ]);
          return gone.every(({ status }) => status === 400);
        }, LOADED_MACHINE_MS);
        await expectRefusal(ctx, 'get_ws_connection', { id: connection.id }, 'Unable to load that WebSocket connection.', 'not found');
        await expectRefusal(ctx, 'load_ws_message_body', { messageId: message.id }, 'Unable to load that message body.', 'not found');
        assert((await allMessages(ctx, connection.id)).length === 0, 'messages outlived their session');
        await expectRefusal(ctx, 'get_grpc_session', { id: linked }, 'Unable to load that gRPC session.', 'not found');
        assert((await ctx.call('get_grpc_session', { id: detached })).method === 'Ping', 'a call without traffic event went too');
      } finally {
        await stopProxy(ctx);
        await origin.close();
      }
    },
  },
  {
    name: 'planted gRPC calls are listed, searched and opened through the bridge',
    fn: async (ctx) => {
      const session = await ctx.call('create_session', { name: 'E2E grpc bridge' });
      const ids = [randomUUID(), randomUUID(), randomUUID()];
      const message = randomUUID();
      // A call needs no traffic event; the first is linked to none, so no session lists it.
      await plantSql(ctx, `
        INSERT INTO grpc_sessions (id, service, method, authority, call_kind, status, status_message, started_at,
                                   headers_at, first_message_at, completed_at, total_duration_ms)
          VALUES ('${ids[0]}', 'acme.UserService', 'GetUser', 'api.test', 'SERVER_STREAMING', 'NOT_FOUND', 'no user',
                  '2031-05-01T12:00:00.5+02:00', '2031-05-01T10:00:00.000250Z', '2031-05-01T10:00:00.000000300Z',
                  '2031-05-01T10:00:01Z', 500.5),
                 ('${ids[1]}', 'acme.UsersAdmin', 'List_All', NULL, 'UNARY', 'OK', NULL, '2031-05-01T09:00:00+00:00',
                  NULL, NULL, NULL, NULL),
                 ('${ids[2]}', 'billing.Invoices', 'Get', NULL, 'UNARY', 'not_found', NULL, '2031-05-01T08:00:00+00:00',
                  NULL, NULL, NULL, NULL);
        INSERT INTO grpc_metadata (id, grpc_session_id, scope, key, value, is_sensitive) VALUES
          ('${randomUUID()}', '${ids[0]}', 'REQUEST', 'x-request-id', 'r1', 0),
          ('${randomUUID()}', '${ids[0]}', 'RESPONSE', 'content-type', 'application/grpc', 0),
          ('${randomUUID()}', '${ids[0]}', 'TRAILER', 'grpc-status', '5', 0);
        INSERT INTO grpc_messages (id, grpc_session_id, direction, sequence, timestamp, body_kind, body_bytes, body_size)
          VALUES ('${message}', '${ids[0]}', 'SERVER_TO_CLIENT', 1, '2031-05-01T10:00:00.5Z', 'LOADED', X'0A0568656C6C6F', 7),
                 ('${randomUUID()}', '${ids[0]}', 'CLIENT_TO_SERVER', 0, '2031-05-01T10:00:00.1Z', 'EMPTY', NULL, 0);`);

      const call = await ctx.call('get_grpc_session', { id: ids[0] });
      const expect = {
        status: 'NotFound', call_kind: 'SERVER_STREAMING', started_at: '2031-05-01T10:00:00.500Z',
        headers_at: '2031-05-01T10:00:00.000250Z', first_message_at: '2031-05-01T10:00:00.000000300Z',
        completed_at: '2031-05-01T10:00:01Z', total_duration_ms: 500.5, traffic_event_id: null,
      };
      for (const [key, value] of Object.entries(expect)) assert(call[key] === value, `${key}: ${call[key]}`);
      assert(call.request_metadata[0].key === 'x-request-id' && call.response_metadata.length === 1 &&
        call.trailers[0].value === '5', `metadata ${JSON.stringify(call)}`);

      const listed = (await ctx.call('list_grpc_sessions', { limit: 5000 })).map((c) => c.id);
      assert(ids.every((id) => listed.includes(id)), 'planted calls missing from the list');
      assert((await ctx.call('list_grpc_sessions', { sessionId: session.id, limit: 10 })).length === 0, 'a session lists unlinked calls');

      const search = async (args) => (await ctx.call('search_grpc_sessions', { limit: 100, ...args })).map((c) => c.id);
      const users = await search({ service: 'users' });
      assert(users.join() === [ids[0], ids[1]].join(), `service search ${users}`);
      assert((await search({ method: 'list_all' })).join() === ids[1], 'method search');
      assert((await search({ method: 'Ge_' })).join() === [ids[0], ids[2]].join(), 'wildcard search');
      // Matched against the stored text: the lower-case row is not found by status.
      assert((await search({ status: 'not_found' })).join() === ids[0], 'status search');
      for (const status of ['NotFound', '']) {
        await expectRefusal(ctx, 'search_grpc_sessions', { status, limit: 10 }, "That status code isn't recognized.",
          `unknown gRPC status name: ${status}`);
      }

      const messages = await ctx.call('list_grpc_messages', { grpcSessionId: ids[0], limit: 10, offset: 0 });
      assert(messages.map((m) => m.sequence).join() === '0,1' && messages[1].raw_protobuf.kind === 'DEFERRED' &&
        messages[1].decoded === null, `messages ${JSON.stringify(messages)}`);
      assert((await ctx.call('list_grpc_messages', { grpcSessionId: ids[0], limit: 1, offset: 1 }))[0].id === message, 'paging');
      const body = await ctx.call('load_grpc_message_body', { messageId: message });
      assert(body.kind === 'LOADED' && text(body.bytes.slice(2)) === 'hello', `body ${JSON.stringify(body)}`);
    },
  },
  {
    name: 'every identifier refusal, not-found case and argument refusal of the commands',
    fn: async (ctx) => {
      const some = randomUUID();
      const cases = [
        ['get_ws_connection', { id: 'x' }],
        ['list_ws_connections', { sessionId: '', limit: 1 }],
        ['list_ws_messages', { connectionId: 'x', limit: 1, offset: 0 }],
        ['load_ws_message_body', { messageId: 'x' }],
        ['get_ws_connection_metrics', { connectionId: 'x' }],
        ['get_websocket_performance_summary', { sessionId: '' }],
        ['list_grpc_sessions', { sessionId: '', limit: 1 }],
        ['get_grpc_session', { id: 'x' }],
        ['list_grpc_messages', { grpcSessionId: 'x', limit: 1, offset: 0 }],
        ['load_grpc_message_body', { messageId: 'x' }],
        ['delete_grpc_descriptor', { id: 'x' }],
      ];
      for (const [command, args] of cases) {
        const text = Object.values(args).find((v) => typeof v === 'string');
        await expectRefusal(ctx, command, args, NOT_FOUND, `invalid UUID: ${text}`);
      }
      const missing = [
        ['get_ws_connection', { id: some }, 'Unable to load that WebSocket connection.'],
        ['get_ws_connection_metrics', { connectionId: some }, 'Unable to load connection metrics.'],
        ['load_ws_message_body', { messageId: some }, 'Unable to load that message body.'],
        ['get_grpc_session', { id: some }, 'Unable to load that gRPC session.'],
        ['load_grpc_message_body', { messageId: some }, 'Unable to load that message body.'],
      ];
      for (const [command, args, message] of missing) await expectRefusal(ctx, command, args, message, 'not found');
      await expectRefusal(ctx, 'list_ws_connections', { sessionId: null }, 'Invalid request.', 'missing field `limit`');
      await expectRefusal(ctx, 'add_grpc_descriptor', { name: 'n', kind: 'PROTO_FILE', rawBytes: [1, 256] },
        'Invalid request.', 'invalid value: integer `256`, expected u8');
      assert((await ctx.call('list_ws_connections', { sessionId: some, limit: 10 })).length === 0, 'unknown session lists');
    },
  },
  {
    name: 'descriptor sources are stored unchanged, newest first, and deleted idempotently',
    fn: async (ctx) => {
      await expectRefusal(ctx, 'add_grpc_descriptor', { name: 'api', kind: 'proto_file', rawBytes: [1] },
        'Unable to add that descriptor.', 'invalid descriptor: unknown descriptor kind: proto_file');
      const first = await ctx.call('add_grpc_descriptor', { name: 'api.proto', kind: 'PROTO_FILE', rawBytes: [10, 0, 255] });
      const second = await ctx.call('add_grpc_descriptor', { name: 'api.proto', kind: 'DESCRIPTOR_SET', rawBytes: [] });
      assert(first.raw_bytes.join() === '10,0,255' && second.raw_bytes.length === 0, 'bytes changed on the way in');
      const listed = (await ctx.call('list_grpc_descriptors')).filter((d) => [first.id, second.id].includes(d.id));
      assert(JSON.stringify(listed) === JSON.stringify([second, first]), `listed ${JSON.stringify(listed)}`);
      for (let i = 0; i < 2; i++) assert((await ctx.call('delete_grpc_descriptor', { id: first.id })) === null, 'delete answered');
      const left = (await ctx.call('list_grpc_descriptors')).map((d) => d.id);
      assert(!left.includes(first.id) && left.includes(second.id), `left ${left}`);
      await ctx.call('delete_grpc_descriptor', { id: second.id });
    },
  },
  {
    name: 'the WebSocket view shows metrics, the close, previews, payloads and paging',
    fn: async (ctx) => {
      const origin = await startWebSocketOrigin();
      let quiet;
      try {
        const name = 'E2E websocket view';
        const { session, proxyPort } = await captureSession(ctx, name);
        await shortChat(proxyPort, origin);
        quiet = await connectWebSocket(proxyPort, `ws://127.0.0.1:${origin.port}/quiet`);
        for (let i = 0; i < 200; i++) quiet.text(`quiet ${i}`);
        const quietConnection = await waitFor('200 quiet messages', async () => {
          const list = await ctx.call('list_ws_connections', { sessionId: session.id, limit: 10 });
          const found = list.find((c) => c.url.endsWith('/quiet'));
          return found?.message_count === 200 && found;
        });
        await waitFor('200 stored rows', async () => (await allMessages(ctx, quietConnection.id)).length === 200);

        await withPage(ctx, async (page) => {
          await openTraffic(page, ctx, name);
          const chatRow = rows(page).filter({ has: page.locator('[data-column=path]', { hasText: '/chat' }) }).first();
          await chatRow.click();
          const inspector = page.getByTestId('websocket-inspector');
          await inspector.getByText('Connection Metrics').waitFor();
          await inspector.getByText('Close', { exact: true }).waitFor();
          await inspector.getByText('done', { exact: true }).waitFor();
          await inspector.getByText('CLIENT', { exact: true }).waitFor();

          const panel = await openTab(page, 'Messages');
          for (const preview of ['[PING]', '[PONG]', '[CLOSE]', '[not loaded]']) {
            await panel.getByRole('cell', { name: preview, exact: true }).first().waitFor();
          }
          await panel.locator('tr', { hasText: 'TEXT' }).first().click();
          await panel.getByRole('button', { name: 'Load body' }).click();
          await panel.getByText('hello view').first().waitFor();
          await panel.locator('tr', { hasText: 'PING' }).first().click();
          await panel.getByText('PING control frame').waitFor();
          assert((await panel.getByRole('button', { name: 'Load more' }).count()) === 0, 'Load more under a short list');
          await screenshot(page, 'websocket-messages.png');

          const security = await openTab(page, 'Security');
          await security.getByText('Plain WebSocket').waitFor();

          const quietRow = rows(page).filter({ has: page.locator('[data-column=path]', { hasText: '/quiet' }) }).first();
          await quietRow.click();
          const messages = await openTab(page, 'Messages');
          await messages.getByRole('button', { name: 'Load more' }).waitFor();
          assert((await messages.locator('tbody tr').count()) === 200, 'not 200 rows');
          const secondPage = page.waitForResponse((r) => r.url().endsWith('/api/list_ws_messages'));
          await messages.getByRole('button', { name: 'Load more' }).click();
          assert((await (await secondPage).json()).length === 0, 'a second page exists');
          await messages.getByRole('button', { name: 'Load more' }).waitFor();
          assert((await messages.locator('tbody tr').count()) === 200, 'Load more added rows that do not exist');
        });
      } finally {
        quiet?.drop();
        await stopProxy(ctx);
        await origin.close();
      }
    },
  },
  {
    name: 'the oldest of 510 relayed WebSocket handshakes opens on its connection and messages',
    fn: async (ctx) => {
      const origin = await startWebSocketOrigin();
      const opened = [];
      try {
        const name = 'E2E websocket 510';
        const { session, proxyPort } = await captureSession(ctx, name);
        const oldest = await connectWebSocket(proxyPort, `ws://127.0.0.1:${origin.port}/oldest`);
        oldest.text('the oldest hello');
        await oldest.receive('the echo', (f) => f.opcode === OP.TEXT);
        await oldest.closeHandshake(1000, 'done');
        // 509 newer handshakes, a few at a time, each dropped once it is open.
        for (let i = 0; i < 509; i += 20) {
          const batch = Array.from({ length: Math.min(20, 509 - i) }, (_, j) =>
            connectWebSocket(proxyPort, `ws://127.0.0.1:${origin.port}/newer-${i + j}`));
          opened.push(...(await Promise.all(batch)));
          for (const client of opened.splice(0)) client.drop();
        }
        const all = await waitFor('510 stored connections', async () => {
          const list = await ctx.call('list_ws_connections', { sessionId: session.id, limit: 5000 });
          return list.length === 510 && list;
        }, LOADED_MACHINE_MS);
        const oldestRecord = all.find((c) => c.url.endsWith('/oldest'));
        const newest500 = await ctx.call('list_ws_connections', { sessionId: session.id, limit: 500 });
        assert(oldestRecord && !newest500.some((c) => c.id === oldestRecord.id), 'the oldest connection is among the newest 500');
        await waitFor('its message stored', async () => (await allMessages(ctx, oldestRecord.id)).length >= 2, LOADED_MACHINE_MS);

        await withPage(ctx, async (page) => {
          page.setDefaultTimeout(LOADED_MACHINE_MS);
          await openTraffic(page, ctx, name);
          await page.getByRole('textbox', { name: 'Filter traffic' }).fill('oldest');
          const row = rows(page).filter({ has: page.locator('[data-column=path]', { hasText: '/oldest' }) });
          await waitFor('only the oldest handshake listed', async () => (await rows(page).count()) === 1, LOADED_MACHINE_MS);
          await row.click();
          const shown = await waitFor('the connection, or a sentence that it is missing', async () => {
            if ((await page.getByTestId('websocket-inspector').getByText('Connection Metrics').count()) > 0) return 'found';
            return (await page.getByText('WebSocket connection not found').count()) > 0 && 'said to be missing';
          }, LOADED_MACHINE_MS);
          assert(shown === 'found', 'the oldest handshake\'s connection was said to be missing');
          const panel = await openTab(page, 'Messages');
          await panel.locator('tr', { hasText: 'TEXT' }).first().click();
          await panel.getByRole('button', { name: 'Load body' }).click();
          await panel.getByText('the oldest hello').first().waitFor();
          await screenshot(page, 'websocket-oldest-of-510.png');
        }, { width: 1280, height: 800 });
      } finally {
        for (const client of opened) client.drop();
        await stopProxy(ctx);
        await origin.close();
      }
    },
  },
  {
    name: 'the gRPC view opens for a planted gRPC event and hides sensitive metadata',
    fn: async (ctx) => {
      const name = 'E2E grpc view';
      const { session, proxyPort } = await captureSession(ctx, name);
      try {
        await viaProxy(proxyPort, `http://127.0.0.1:${ctx.origins.httpPort}/json?grpc=1`);
        const page = await waitFor('the captured exchange', async () => {
          const listed = await ctx.call('list_traffic_events', {
            args: { session_id: session.id, filter_text: '', sort_field: 'timestamp', sort_direction: 'desc', offset: 0, limit: 10 },
          });
          return listed.events?.length === 1 && listed;
        });
        const eventId = page.events[0].id;
        const call = randomUUID();
        await plantSql(ctx, `
          UPDATE traffic_events SET protocol = 'GRPC' WHERE id = '${eventId}';
          INSERT INTO grpc_sessions (id, traffic_event_id, service, method, call_kind, status, started_at)
            VALUES ('${call}', '${eventId}', 'acme.Greeter', 'SayHello', 'UNARY', 'OK', '2031-05-01T10:00:00+00:00');
          INSERT INTO grpc_metadata (id, grpc_session_id, scope, key, value, is_sensitive) VALUES
            ('${randomUUID()}', '${call}', 'REQUEST', 'authorization', 'Bearer very-secret', 0),
            ('${randomUUID()}', '${call}', 'REQUEST', 'x-session', 'flagged-secret', 1),
            ('${randomUUID()}', '${call}', 'REQUEST', 'x-plain', 'visible-value', 0);`);

        await withPage(ctx, async (p) => {
          await openTraffic(p, ctx, name);
          await rows(p).first().click();
          const inspector = p.getByTestId('grpc-inspector');
          await inspector.getByText('acme.Greeter/SayHello').waitFor();
          const panel = await openTab(p, 'Metadata');
          await panel.getByText('visible-value').waitFor();
          assert((await panel.getByText('•••• (sensitive — value hidden)').count()) === 2, 'sensitive values not both hidden');
          const shown = await panel.innerText();
          assert(!shown.includes('very-secret') && !shown.includes('flagged-secret'), `secret shown: ${shown}`);
          await screenshot(p, 'grpc-metadata.png');
        });
      } finally {
        await stopProxy(ctx);
      }
    },
  },
];
