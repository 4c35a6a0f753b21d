// Local origin servers for the browser tests: plain HTTP and HTTPS, answering JSON, text and binary
// bodies with a cookie, so that captured exchanges carry every part the inspector shows.
import { createServer as createHttpServer, request as httpRequest } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { readFileSync } from 'node:fs';
import { connect as tlsConnect } from 'node:tls';

export const BINARY_BODY = Buffer.from(Array.from({ length: 600 }, (_, i) => (i * 37 + 128) % 256));

function handler(req, res) {
  const url = new URL(req.url, 'http://origin');
  if (url.pathname === '/json') {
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

export async function startOrigins({ key, cert }) {
  const http = createHttpServer(handler);
  const https = createHttpsServer({ key: readFileSync(key), cert: readFileSync(cert) }, handler);
  const httpPort = await listen(http);
  const httpsPort = await listen(https);
  return {
    httpPort,
    httpsPort,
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

/** One HTTPS request through the proxy's CONNECT tunnel, trusting only the given CA. */
export function viaProxyTls(proxyPort, host, port, path, caPem) {
  return new Promise((resolve, reject) => {
    const connectReq = httpRequest({ host: '127.0.0.1', port: proxyPort, method: 'CONNECT', path: `${host}:${port}` });
    connectReq.setTimeout(10000, () => connectReq.destroy(new Error('CONNECT timed out')));
    connectReq.on('error', reject);
    connectReq.on('connect', (res, socket) => {
      if (res.statusCode !== 200) return reject(new Error(`CONNECT answered ${res.statusCode}`));
      const tls = tlsConnect({ socket, servername: host, ca: caPem }, () => {
        tls.write(`GET ${path} HTTP/1.1\r\nHost: ${host}:${port}\r\nConnection: close\r\n\r\n`);
      });
      const chunks = [];
      tls.on('data', (c) => chunks.push(c));
      tls.on('end', () => resolve(Buffer.concat(chunks).toString('latin1')));
      tls.on('error', reject);
    });
    connectReq.end();
  });
}
