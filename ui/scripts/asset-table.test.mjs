import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { brotliDecompressSync } from 'node:zlib';
import { afterEach, describe, expect, it } from 'vitest';
import { buildAssetTable } from './asset-table.mjs';

const PAGE = '<!doctype html><html lang="en"><head><script type="module" crossorigin src="/assets/index-AAAAAAAA.js"></script></head><body><div id="root"></div></body></html>';

let dir;
function makeDist(files) {
  dir = mkdtempSync(join(tmpdir(), 'asset-table-'));
  const dist = join(dir, 'dist');
  for (const [name, content] of Object.entries(files)) {
    mkdirSync(join(dist, name, '..'), { recursive: true });
    writeFileSync(join(dist, name), content);
  }
  return { dist, out: join(dir, 'meta') };
}
afterEach(() => rmSync(dir, { recursive: true, force: true }));

const script = 'console.log("norvanta");'.repeat(200);
const standard = {
  'index.html': PAGE,
  'favicon.png': Buffer.from([0x89, 0x50, 0x4e, 0x47, 1, 2, 3]),
  'assets/index-AAAAAAAA.js': script,
  'assets/index-BBBBBBBB.css': 'body{color:red}',
};

describe('buildAssetTable', () => {
  it('compresses every file in table order with a 22-bit window and names the bundle hash', () => {
    const { dist, out } = makeDist(standard);
    const table = buildAssetTable(dist, out);
    expect(table.entries.map((e) => [e.key, e.content_type])).toEqual([
      ['/favicon.png', 'image/png'],
      ['/index.html', 'text/html'],
      ['/assets/index-BBBBBBBB.css', 'text/css'],
      ['/assets/index-AAAAAAAA.js', 'text/javascript'],
    ]);
    for (const entry of table.entries) {
      const stored = Buffer.from(entry.brotli_base64, 'base64');
      expect(readFileSync(join(out, entry.file))).toEqual(stored);
      expect(stored.length).toBe(entry.stored_size);
      // WBITS in the stream header: a set low bit, then 22 − 17 = 5 in the next three bits.
      expect(stored[0] & 0x0f).toBe(0x0b);
      const plain = brotliDecompressSync(stored);
      expect(plain).toEqual(readFileSync(join(dist, entry.key.slice(1))));
      expect(plain.length).toBe(entry.plain_size);
    }
    const digest = createHash('sha256').update(script).digest('base64');
    expect(table.global_script_hash_sources).toEqual([`'sha256-${digest}'`]);
    expect(table.global_script_hash_sources[0]).toHaveLength(53);
    expect(table.page_script_hash_sources).toEqual({ '/index.html': [] });
    expect(JSON.parse(readFileSync(join(out, 'assets.json'), 'utf8'))).toEqual(table);
  });

  it.each([
    ['an inline script', { 'index.html': PAGE.replace('</body>', '<script>alert(1)</script></body>') }, /inline script/],
    ['an inline style', { 'index.html': PAGE.replace('</head>', '<style>b{}</style></head>') }, /inline script or style/],
    ['a second script bundle', { 'assets/other-CCCCCCCC.js': 'x' }, /one script bundle/],
    ['a file the window cannot serve', { 'robots.txt': 'x' }, /unexpected file/],
  ])('refuses build output with %s', (_name, changes, error) => {
    const { dist, out } = makeDist({ ...standard, ...changes });
    expect(() => buildAssetTable(dist, out)).toThrow(error);
  });
});
