// WebSocket peers for the browser tests: a small origin server (plain or TLS) and a client whose
// upgrade goes through the proxy, both speaking frames byte by byte so that tests choose exactly
// what goes on the wire: fragments, control frames, a close from either side, or a dropped socket.
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer as createHttpServer, request as httpRequest } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { connect as netConnect } from 'node:net';
import { connect as tlsConnect } from 'node:tls';
import { waitFor } from './harness.mjs';

export const OP = { CONTINUATION: 0, TEXT: 1, BINARY: 2, CLOSE: 8, PING: 9, PONG: 10 };
const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

export function encodeFrame(opcode, payload = Buffer.alloc(0), { fin = true, masked = false } = {}) {
  const data = Buffer.from(payload);
  const length = data.length;
  const head = [(fin ? 0x80 : 0) | opcode];
  const maskBit = masked ? 0x80 : 0;
  if (length < 126) head.push(maskBit | length);
  else if (length < 65536) head.push(maskBit | 126, length >> 8, length & 0xff);
  else {
    head.push(maskBit | 127, 0, 0, 0, 0);
    head.push((length >>> 24) & 0xff, (length >>> 16) & 0xff, (length >>> 8) & 0xff, length & 0xff);
  }
  if (!masked) return Buffer.concat([Buffer.from(head), data]);
  const mask = randomBytes(4);
  const body = Buffer.alloc(length);
  for (let i = 0; i < length; i++) body[i] = data[i] ^ mask[i % 4];
  return Buffer.concat([Buffer.from(head), mask, body]);
}

export const closePayload = (code, reason = '') =>
  Buffer.concat([Buffer.from([code >> 8, code & 0xff]), Buffer.from(reason, 'utf8')]);

/** Splits a byte stream into frames: push() bytes, then take whole frames from next(). */
class FrameReader {
  constructor() {
    this.buffer = Buffer.alloc(0);
  }
  push(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
  }
  next() {
    const b = this.buffer;
    if (b.length < 2) return null;
    let offset = 2;
    let length = b[1] & 0x7f;
    if (length === 126) {
      if (b.length < 4) return null;
      length = b.readUInt16BE(2);
      offset = 4;
    } else if (length === 127) {
      if (b.length < 10) return null;
      length = Number(b.readBigUInt64BE(2));
      offset = 10;
    }
    const masked = (b[1] & 0x80) !== 0;
    const mask = masked ? b.subarray(offset, offset + 4) : null;
    if (masked) offset += 4;
    if (b.length < offset + length) return null;
    const payload = Buffer.from(b.subarray(offset, offset + length));
    if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
    this.buffer = b.subarray(offset + length);
    return { fin: (b[0] & 0x80) !== 0, opcode: b[0] & 0x0f, payload };
  }
}

/**
 * An origin that accepts every upgrade (offering back the first requested subprotocol). On /chat
 * it echoes whole messages, answers pings, answers "close-please" with a close 1001 "server bye",
 * and answers a client's close with the same code. On /quiet it only answers a close.
 */
function onUpgrade(req, socket) {
  const key = req.headers['sec-websocket-key'];
  const accept = createHash('sha1').update(key + GUID).digest('base64');
  const offered = req.headers['sec-websocket-protocol']?.split(',')[0]?.trim();
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
    `Sec-WebSocket-Accept: ${accept}\r\n${offered ? `Sec-WebSocket-Protocol: ${offered}\r\n` : ''}\r\n`);
  const quiet = req.url.startsWith('/quiet');
  const reader = new FrameReader();
  let fragments = null;
  let closeSent = false;
  const sendClose = (payload) => {
    if (closeSent) return;
    closeSent = true;
    socket.write(encodeFrame(OP.CLOSE, payload));
  };
  socket.on('error', () => undefined);
  socket.on('data', (chunk) => {
    reader.push(chunk);
    for (let frame = reader.next(); frame; frame = reader.next()) {
      if (frame.opcode === OP.CLOSE) {
        sendClose(frame.payload.subarray(0, 2));
        socket.end();
        return;
      }
      if (quiet) continue;
      if (frame.opcode === OP.PING) socket.write(encodeFrame(OP.PONG, frame.payload));
      if (frame.opcode === OP.TEXT || frame.opcode === OP.BINARY) fragments = { opcode: frame.opcode, parts: [] };
      if (fragments && [OP.TEXT, OP.BINARY, OP.CONTINUATION].includes(frame.opcode)) {
        fragments.parts.push(frame.payload);
        if (!frame.fin) continue;
        const whole = Buffer.concat(fragments.parts);
        const { opcode } = fragments;
        fragments = null;
        if (opcode === OP.TEXT && whole.toString() === 'close-please') sendClose(closePayload(1001, 'server bye'));
        else socket.write(encodeFrame(opcode, whole));
      }
    }
  });
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

/** A WebSocket origin on loopback: plain, or TLS with the given key and certificate files. */
export async function startWebSocketOrigin(tls) {
  const server = tls
    ? createHttpsServer({ key: readFileSync(tls.key), cert: readFileSync(tls.cert) })
    : createHttpServer();
  server.on('request', (_req, res) => res.writeHead(426).end());
  const upgraded = new Set();
  server.on('upgrade', (req, socket) => {
    upgraded.add(socket);
    socket.on('close', () => upgraded.delete(socket));
    onUpgrade(req, socket);
  });
  const port = await listen(server);
  const close = () => new Promise((r) => {
    for (const socket of upgraded) socket.destroy(); // upgraded sockets would keep close() waiting
    server.closeAllConnections?.();
    server.close(r);
  });
  return { port, close };
}

function upgradeRequest(target, host, protocol) {
  return `GET ${target} HTTP/1.1\r\nHost: ${host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
    `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n` +
    (protocol ? `Sec-WebSocket-Protocol: ${protocol}\r\n` : '') + '\r\n';
}

/** The socket to the origin through the proxy: plain absolute-form, or a CONNECT tunnel with TLS. */
function openThroughProxy(proxyPort, url, tlsCa) {
  const target = new URL(url);
  if (!tlsCa) {
    const socket = netConnect(proxyPort, '127.0.0.1');
    return new Promise((resolve, reject) => {
      socket.once('error', reject);
      socket.once('connect', () => resolve({ socket, target: url }));
    });
  }
  return new Promise((resolve, reject) => {
    const req = httpRequest({ host: '127.0.0.1', port: proxyPort, method: 'CONNECT', path: target.host });
    req.on('error', reject);
    req.on('connect', (res, raw, head) => {
      if (res.statusCode !== 200) return reject(new Error(`CONNECT answered ${res.statusCode}`));
      if (head.length) raw.unshift(head);
      const socket = tlsConnect({ socket: raw, servername: target.hostname, ca: tlsCa }, () =>
        resolve({ socket, target: `${target.pathname}${target.search}` }));
      socket.once('error', reject);
    });
    req.end();
  });
}

/**
 * A client whose upgrade to `url` (ws:// or wss://) goes through the proxy. It keeps every frame
 * it receives; `send` writes one masked frame.
 */
export async function connectWebSocket(proxyPort, url, { protocol, tlsCa } = {}) {
  const { socket, target } = await openThroughProxy(proxyPort, url.replace(/^ws/, 'http'), tlsCa);
  const frames = [];
  const reader = new FrameReader();
  let head = Buffer.alloc(0);
  let upgraded = false;
  let ended = false;
  const answered = new Promise((resolve, reject) => {
    socket.on('data', (chunk) => {
      if (upgraded) {
        reader.push(chunk);
      } else {
        head = Buffer.concat([head, chunk]);
        const end = head.indexOf('\r\n\r\n');
        if (end < 0) return;
        const status = head.subarray(0, end).toString('latin1');
        if (!status.startsWith('HTTP/1.1 101')) return reject(new Error(`upgrade answered ${status.split('\r\n')[0]}`));
        upgraded = true;
        reader.push(head.subarray(end + 4));
        resolve();
      }
      for (let frame = reader.next(); frame; frame = reader.next()) frames.push(frame);
    });
    socket.on('error', (e) => reject(e));
  });
  socket.on('close', () => (ended = true));
  socket.on('error', () => undefined);
  socket.write(upgradeRequest(target, new URL(url).host, protocol));
  await answered;
  const client = {
    frames,
    send: (opcode, payload, options = {}) => socket.write(encodeFrame(opcode, payload, { ...options, masked: true })),
    text: (text) => client.send(OP.TEXT, Buffer.from(text, 'utf8')),
    /** Waits for a received frame that passes `match`, counting from frame `from`. */
    receive: (what, match, from = 0) =>
      waitFor(`${what} from ${url}`, () => frames.slice(from).find(match)),
    /** Sends a close and waits until the origin's close came back and the socket ended. */
    closeHandshake: async (code, reason) => {
      client.send(OP.CLOSE, closePayload(code, reason));
      await client.receive('the close answer', (f) => f.opcode === OP.CLOSE);
      socket.end();
      await waitFor('the socket to end', () => ended);
    },
    /** Answers the origin's close and ends. */
    answerClose: async () => {
      const close = await client.receive('the origin close', (f) => f.opcode === OP.CLOSE);
      client.send(OP.CLOSE, close.payload.subarray(0, 2));
      socket.end();
      await waitFor('the socket to end', () => ended);
    },
    /** Drops the connection without a close handshake. */
    drop: () => socket.destroy(),
  };
  return client;
}

/**
 * Inside a browser page: a WebSocket to `url` that sends each text once open and closes (1000,
 * "page done") once as many messages came back; resolves with them and the negotiated extensions.
 */
export function pageWebSocketEcho(page, url, texts, protocol) {
  return page.evaluate(([target, sent, wanted]) => new Promise((resolve, reject) => {
    const socket = wanted ? new WebSocket(target, wanted) : new WebSocket(target);
    const received = [];
    socket.onopen = () => sent.forEach((t) => socket.send(t));
    socket.onmessage = (e) => {
      received.push(e.data);
      if (received.length === sent.length) {
        socket.close(1000, 'page done');
        resolve({ received, extensions: socket.extensions });
      }
    };
    socket.onerror = () => reject(new Error('the WebSocket failed'));
    setTimeout(() => reject(new Error('no echo in 10 s')), 10000);
  }), [url, texts, protocol ?? null]);
}
