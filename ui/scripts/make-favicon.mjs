// Draws the 32×32 page icon (public/favicon.png): a dark tile shading to green with a glowing green
// edge, a bold slanted "N" and a magnifying glass over short green lines. Run once; the PNG is kept.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const S = 32;
const px = new Uint8Array(S * S * 4);
const green = [74, 222, 128];

function put(x, y, [r, g, b], a = 255) {
  if (x < 0 || y < 0 || x >= S || y >= S) return;
  const i = (y * S + x) * 4;
  const k = a / 255;
  px[i] = Math.round(px[i] * (1 - k) + r * k);
  px[i + 1] = Math.round(px[i + 1] * (1 - k) + g * k);
  px[i + 2] = Math.round(px[i + 2] * (1 - k) + b * k);
  px[i + 3] = Math.max(px[i + 3], a);
}

function insideTile(x, y, inset = 0) {
  const r = 6 - inset;
  const lo = inset, hi = S - 1 - inset;
  const cx = Math.min(Math.max(x, lo + r), hi - r);
  const cy = Math.min(Math.max(y, lo + r), hi - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r + 0.5;
}

for (let y = 0; y < S; y++)
  for (let x = 0; x < S; x++) {
    if (!insideTile(x, y)) continue;
    if (!insideTile(x, y, 1)) put(x, y, green, 255);
    else if (!insideTile(x, y, 2)) put(x, y, [34, 128, 77], 255);
    else {
      const t = (x + y) / (2 * S);
      put(x, y, [Math.round(4 + 6 * t), Math.round(10 + 50 * t), Math.round(8 + 24 * t)], 255);
    }
  }

// A bold, slanted N.
for (let y = 7; y <= 24; y++) {
  const slant = Math.round((24 - y) * 0.25);
  for (let w = 0; w < 3; w++) {
    put(5 + slant + w, y, green);
    put(14 + slant + w, y, green);
  }
  const diag = 5 + slant + Math.round(((y - 7) / 17) * 9);
  for (let w = 0; w < 3; w++) put(diag + w, y, green);
}

// Short lines under a magnifying glass.
for (const [y, len] of [[12, 6], [16, 8], [20, 5]]) for (let x = 20; x < 20 + len && x < 28; x++) put(x, y, [47, 157, 97]);
for (let a = 0; a < 360; a += 4) {
  const r = a * Math.PI / 180;
  put(Math.round(23 + 4.5 * Math.cos(r)), Math.round(15 + 4.5 * Math.sin(r)), green);
}
for (let i = 0; i < 5; i++) { put(26 + i, 18 + i, green); put(27 + i, 18 + i, green); }

function crc32(buf) {
  let c, crc = 0xffffffff;
  for (let n = 0; n < buf.length; n++) {
    c = (crc ^ buf[n]) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type), data]);
  const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(S, 0); ihdr.writeUInt32BE(S, 4); ihdr[8] = 8; ihdr[9] = 6;
const raw = Buffer.alloc(S * (S * 4 + 1));
for (let y = 0; y < S; y++) Buffer.from(px.subarray(y * S * 4, (y + 1) * S * 4)).copy(raw, y * (S * 4 + 1) + 1);
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw, { level: 9 })), chunk('IEND', Buffer.alloc(0)),
]);
writeFileSync(new URL('../public/favicon.png', import.meta.url), png);
console.log(`favicon.png: ${png.length} bytes`);
