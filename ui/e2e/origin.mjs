// Local origin servers for the browser tests: plain HTTP and HTTPS, answering JSON, text and binary
// bodies with a cookie, and JSON coded with gzip and Brotli, so that captured exchanges carry every
// part the inspector shows; an echo that keeps what it received and a redirect to a given place.
import { createServer as createHttpServer, request as httpRequest } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { readFileSync } from 'node:fs';
import { connect as tlsConnect } from 'node:tls';
import { connect as netConnect } from 'node:net';
import { createHash } from 'node:crypto';
import { brotliCompressSync, deflateSync, gzipSync } from 'node:zlib';

export const BINARY_BODY = Buffer.from(Array.from({ length: 600 }, (_, i) => (i * 37 + 128) % 256));

/** JSON bodies the origin sends gzip-, Brotli- and deflate-coded, with their coded bytes. */
const compressedJson = (coding) =>
  JSON.stringify({ coding, greeting: `hello through ${coding}`, items: Array.from({ length: 40 }, (_, i) => ({ id: i, name: `item ${i}` })) });
export const CODED_JSON = {
  gzip: { text: compressedJson('gzip'), wire: gzipSync(compressedJson('gzip')) },
  br: { text: compressedJson('br'), wire: brotliCompressSync(compressedJson('br')) },
  deflate: { text: compressedJson('deflate'), wire: deflateSync(compressedJson('deflate')) },
};

/** A page that fetches both coded JSON bodies and shows what it got. */
const CODED_PAGE = `<!doctype html><title>coded</title><pre id="gzip"></pre><pre id="br"></pre><script>
for (const coding of ['gzip', 'br'])
  fetch('/coded-json/' + coding).then((r) => r.json()).then((v) => { document.getElementById(coding).textContent = v.greeting; },
    (e) => { document.getElementById(coding).textContent = 'failed: ' + e; });
</script>`;

/** The request bodies each /echo/ path received, and their request targets, in arrival order. */
const echoed = new Map();
export const echoedBodies = (path) => echoed.get(path) ?? [];
const echoedTargetLists = new Map();
export const echoedTargets = (path) => echoedTargetLists.get(path) ?? [];

/** Paths the origin answers with a 302 to a given place (kept here, so the request does not carry it). */
const redirects = new Map();
export const redirectFrom = (path, location) => redirects.set(path, location);

function handler(req, res) {
  const url = new URL(req.url, 'http://origin');
  if (url.pathname.startsWith('/echo/')) {
    // Answers the body it received, under the type it came with.
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      echoed.set(url.pathname, [...echoedBodies(url.pathname), body]);
      echoedTargetLists.set(url.pathname, [...echoedTargets(url.pathname), req.url]);
      res.writeHead(200, { 'Content-Type': req.headers['content-type'] ?? 'application/octet-stream' });
      res.end(body);
    });
  } else if (redirects.has(url.pathname)) {
    req.resume();
    res.writeHead(302, { Location: redirects.get(url.pathname), 'Content-Type': 'text/plain' });
    res.end('moved');
  } else if (url.pathname === '/json') {
    res.writeHead(200, {
      'Content-Type': 'application/json',
      'Set-Cookie': 'session=abc123; Path=/; HttpOnly; SameSite=Lax',
    });
    res.end(JSON.stringify({ ok: true, colour: url.searchParams.get('colour'), items: [1, 2, 3] }));
  } else if (url.pathname === '/text') {
    res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end('hello from the local origin\nsecond line');
  } else if (url.pathname === '/bin') {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
    res.end(BINARY_BODY);
  } else if (url.pathname.startsWith('/coded-json/') && CODED_JSON[url.pathname.slice(12)]) {
    const coding = url.pathname.slice(12);
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Encoding': coding, 'Cache-Control': 'no-store' });
    res.end(CODED_JSON[coding].wire);
  } else if (url.pathname === '/coded-page') {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(CODED_PAGE);
  } else if (url.pathname === '/secure') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end('{"secure":true}');
  } else {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not here');
  }
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

/**
 * A WebSocket upgrade on the plain origin: the 101 answer, then a text frame "hello" and a close
 * frame (1000), after which the origin ends the connection.
 */
function upgrade(req, socket) {
  const accept = createHash('sha1')
    .update(`${req.headers['sec-websocket-key']}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`)
    .digest('base64');
  socket.write(
    `HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`,
  );
  socket.write(Buffer.from([0x81, 5, ...Buffer.from('hello')]));
  socket.end(Buffer.from([0x88, 2, 0x03, 0xe8]));
}

export async function startOrigins({ key, cert }) {
  const http = createHttpServer(handler);
  http.on('upgrade', upgrade);
  const https = createHttpsServer({ key: readFileSync(key), cert: readFileSync(cert) }, handler);
  const httpPort = await listen(http);
  const httpsPort = await listen(https);
  return {
    httpPort,
    httpsPort,
    key,
    cert,
    close: () => Promise.all([http, https].map((s) => new Promise((r) => { s.closeAllConnections?.(); s.close(r); }))),
  };
}

/** One plain HTTP request through the proxy, in absolute form; resolves with status and body. */
export function viaProxy(proxyPort, url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const target = new URL(url);
    const req = httpRequest(
      { host: '127.0.0.1', port: proxyPort, method, path: url, headers: { Host: target.host, ...headers } },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
      },
    );
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error(`request to ${url} through the proxy timed out`)));
    req.end(body);
  });
}

/** Whether bytes hold a whole HTTP/1.1 reply: a head, then the body its framing announces. */
function replyComplete(bytes) {
  const end = bytes.indexOf('\r\n\r\n');
  if (end < 0) return false;
  const head = bytes.subarray(0, end).toString('latin1');
  const body = bytes.subarray(end + 4);
  const length = /\r\ncontent-length:\s*(\d+)/i.exec(head);
  if (length) return body.length >= Number(length[1]);
  if (/\r\ntransfer-encoding:[^\r]*chunked/i.test(head)) return body.toString('latin1').endsWith('0\r\n\r\n');
  return true; // no framing: the reply ends with the connection
}

/**
 * One HTTPS request through the proxy's CONNECT tunnel, trusting only the given CA; resolves with
 * the whole reply as text. A tunnel that closes, fails or stalls before a complete reply arrived
 * rejects with what was seen, so a fault in the proxy never looks like an empty answer.
 */
export function viaProxyTls(proxyPort, host, port, path, caPem, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    let tls;
    let secured = false;
    let settled = false;
    const chunks = [];
    const connectReq = httpRequest({ host: '127.0.0.1', port: proxyPort, method: 'CONNECT', path: `${host}:${port}` });
    const timer = setTimeout(() => fail(new Error('timed out')), timeoutMs);
    const settle = (f, value) => {
      settled = true;
      clearTimeout(timer);
      f(value);
    };
    function fail(e) {
      if (settled) return;
      const seen = Buffer.concat(chunks);
      const stage = !tls ? 'before the tunnel opened' : !secured ? 'during the TLS handshake' : `after ${seen.length} reply bytes`;
      settle(reject, new Error(`HTTPS request ${path} through the proxy failed ${stage}: ${e.message}` +
        (seen.length ? `\n${seen.toString('latin1').slice(0, 200)}` : '')));
      connectReq.destroy();
      tls?.destroy();
    }
    connectReq.on('error', fail);
    connectReq.on('connect', (res, socket, head) => {
      if (res.statusCode !== 200) {
        socket.destroy();
        return fail(new Error(`CONNECT answered ${res.statusCode}`));
      }
      // Anything the proxy sent after its 200 belongs to the TLS stream, not to the CONNECT reply.
      if (head.length) socket.unshift(head);
      tls = tlsConnect({ socket, servername: host, ca: caPem }, () => {
        secured = true;
        tls.write(`GET ${path} HTTP/1.1\r\nHost: ${host}:${port}\r\nConnection: close\r\n\r\n`);
      });
      tls.on('data', (c) => chunks.push(c));
      tls.on('error', fail);
      tls.on('end', () => {
        const reply = Buffer.concat(chunks);
        if (replyComplete(reply)) settle(resolve, reply.toString('latin1'));
        else fail(new Error('the tunnel closed before a complete reply'));
      });
      tls.on('close', () => fail(new Error('the tunnel closed without an orderly end')));
    });
    connectReq.end();
  });
}

/**
 * A WebSocket handshake to `url` (ws://) through the proxy; resolves with every byte the client
 * received once the connection has ended.
 */
export function websocketViaProxy(proxyPort, url, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    const target = new URL(url);
    const socket = netConnect(proxyPort, '127.0.0.1');
    const chunks = [];
    const timer = setTimeout(() => socket.destroy(new Error(`WebSocket ${url} through the proxy timed out`)), timeoutMs);
    socket.on('connect', () =>
      socket.write(
        `GET http://${target.host}${target.pathname} HTTP/1.1\r\nHost: ${target.host}\r\nUpgrade: websocket\r\n` +
          'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n',
      ));
    socket.on('data', (c) => chunks.push(c));
    socket.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    socket.on('close', () => {
      clearTimeout(timer);
      resolve(Buffer.concat(chunks));
    });
  });
}
