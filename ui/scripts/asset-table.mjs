// Build step after `vite build`: compresses every file of dist/ with Brotli (22-bit window) into
// dist-meta/, and writes dist-meta/assets.json, the table the desktop window embeds: one entry per
// file in table order (icon, page, style sheet, script) and the script-src hash source of the bundle.
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';


function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

const CONTENT_TYPES = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript', '.png': 'image/png' };
const ORDER = ['.png', '.html', '.css', '.js'];
const extension = (key) => key.slice(key.lastIndexOf('.'));

/** Builds the table from `dist` into `out`; throws when the build output is not what the window serves. */
export function buildAssetTable(dist, out) {
  const files = walk(dist).map((path) => ({ path, key: '/' + relative(dist, path).split(sep).join('/') }));
  for (const { key } of files) {
    if (!(extension(key) in CONTENT_TYPES)) throw new Error(`unexpected file in dist: ${key}`);
  }
  const scripts = files.filter((f) => f.key.endsWith('.js'));
  const sheets = files.filter((f) => f.key.endsWith('.css'));
  if (scripts.length !== 1 || sheets.length !== 1) {
    throw new Error(`expected one script bundle and one style sheet, found ${scripts.length} and ${sheets.length}`);
  }
  const page = readFileSync(join(dist, 'index.html'), 'utf8');
  // The page's policy allows scripts by the bundle's hash only, so the page may not carry inline code.
  if (/<script(?![^>]*\bsrc=)[^>]*>/i.test(page) || /<style[\s>]/i.test(page)) {
    throw new Error('index.html holds an inline script or style, which the content security policy would block');
  }

  files.sort((a, b) => ORDER.indexOf(extension(a.key)) - ORDER.indexOf(extension(b.key)) || a.key.localeCompare(b.key));

  rmSync(out, { recursive: true, force: true });
  mkdirSync(out, { recursive: true });
  const entries = files.map(({ path, key }) => {
    const plain = readFileSync(path);
    const stored = brotliCompressSync(plain, {
      params: {
        [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
        [constants.BROTLI_PARAM_LGWIN]: 22,
        [constants.BROTLI_PARAM_SIZE_HINT]: plain.length,
      },
    });
    const file = key.slice(1).split('/').join('__') + '.br';
    writeFileSync(join(out, file), stored);
    return {
      key,
      content_type: CONTENT_TYPES[extension(key)],
      plain_size: plain.length,
      stored_size: stored.length,
      file,
      brotli_base64: stored.toString('base64'),
    };
  });

  const bundle = readFileSync(scripts[0].path);
  const scriptHash = `'sha256-${createHash('sha256').update(bundle).digest('base64')}'`;
  const table = {
    entries,
    global_script_hash_sources: [scriptHash],
    page_script_hash_sources: { '/index.html': [] },
  };
  writeFileSync(join(out, 'assets.json'), JSON.stringify(table, null, 2) + '\n');
  return table;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const root = join(dirname(fileURLToPath(import.meta.url)), '..');
  const table = buildAssetTable(join(root, 'dist'), join(root, 'dist-meta'));
  for (const e of table.entries) console.log(`${e.key}: ${e.plain_size} -> ${e.stored_size} bytes`);
  console.log(`script-src hash source: ${table.global_script_hash_sources[0]}`);
}
