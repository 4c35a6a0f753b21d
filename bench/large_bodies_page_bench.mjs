// The page case of the large-bodies benchmark: a 10 MiB JSON body and a 10 MiB binary body, captured
// through the proxy of the real program, opened in Chromium (1280 x 800) through the bridge.
// For each body, several rounds of:
//   - row click to the first rows of its viewer on the Response tab (the JSON tree's first entries,
//     the hex dump's lines): the row is clicked, the Response tab right after it, as fast as a user
//     could, and the time runs until the viewer's rows are in the page and a frame was drawn;
//   - Response to Headers, and the tab switch back to Response (the body already fetched);
//   - for reference, the page's fetch of the same get_traffic_event answer and its text alone: what
//     the transfer costs before the page does anything with it (the machine is shared, so this
//     figure from the same run is the one to compare with).
// Times are taken inside the page (performance.now()), from just before the click to the frame
// after the rows appeared. Medians and extremes are printed.
//
// Usage: node bench/large_bodies_page_bench.mjs   (after scripts/build.sh)
// Settings (environment):
//   NORVANTA_BIN     the program (default build/norvanta)
//   NORVANTA_UI_DIR  the interface folder holding dist/ (default ui); point both at another build to
//                    compare
//   BENCH_ROUNDS     rounds per body (default 5)
// Loopback only; the program, the origin and the browser it starts are stopped on exit.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { largeBinary, largeJson } from '../ui/e2e/suites/large-bodies.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const { chromium } = createRequire(join(root, 'ui', 'package.json'))('playwright-core');
const BIN = resolve(process.env.NORVANTA_BIN ?? join(root, 'build', 'norvanta'));
const UI_DIR = resolve(process.env.NORVANTA_UI_DIR ?? join(root, 'ui'));
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 5);

// The same bodies as the browser tests of large bodies.
const BODIES = {
  '/large.json': { body: largeJson().body, type: 'application/json', rows: '[data-testid=json-view] details > div > div' },
  '/large.bin': { body: largeBinary(), type: 'application/octet-stream', rows: '[data-testid=hex-dump] pre' },
};

async function freePort() {
  const server = createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

async function waitUntil(what, check, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      if (await check()) return;
    } catch {
      // not yet
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function viaProxy(proxyPort, url) {
  return new Promise((resolveReply, reject) => {
    const target = new URL(url);
    const req = request({ host: '127.0.0.1', port: proxyPort, path: url, headers: { Host: target.host } }, (res) => {
      res.resume();
      res.on('end', () => resolveReply(res.statusCode));
    });
    req.on('error', reject);
    req.end();
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const line = (label, xs) =>
  console.log(
    `${label.padEnd(46)} median ${median(xs).toFixed(0).padStart(5)} ms   min ${Math.min(...xs).toFixed(0).padStart(5)}   max ${Math.max(...xs).toFixed(0).padStart(5)}`,
  );

// The page's timing helper (window.__bench), shared with the window's benchmark.
const PAGE_TIMING = readFileSync(join(root, 'bench', 'page_timing.js'), 'utf8');

async function main() {
  const work = mkdtempSync(join(tmpdir(), 'norvanta-page-bench-'));
  const cleanups = [() => rmSync(work, { recursive: true, force: true })];
  try {
    const origin = createServer((req, res) => {
      const found = BODIES[req.url];
      if (!found) return res.writeHead(404).end();
      res.writeHead(200, { 'Content-Type': found.type, 'Content-Length': found.body.length });
      res.end(found.body);
    });
    await new Promise((r) => origin.listen(0, '127.0.0.1', r));
    cleanups.push(() => new Promise((r) => { origin.closeAllConnections(); origin.close(r); }));

    const bridgePort = await freePort();
    const program = spawn(BIN, ['--headless'], {
      env: { ...process.env, NORVANTA_DATA_DIR: join(work, 'data'), NORVANTA_BRIDGE_PORT: String(bridgePort), NORVANTA_RESOURCE_DIR: UI_DIR },
      stdio: 'ignore',
    });
    cleanups.push(() => program.kill('SIGTERM'));
    const base = `http://127.0.0.1:${bridgePort}`;
    const call = async (command, args = {}) => {
      const res = await fetch(`${base}/api/${command}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
      if (res.status !== 200) throw new Error(`${command}: ${res.status} ${await res.text()}`);
      return res.json();
    };
    await waitUntil('the bridge', async () => (await fetch(`${base}/`)).status === 200);

    const session = await call('create_session', { name: 'Large bodies' });
    const proxy = await call('start_proxy', { port: 0, sessionId: session.id, enableHttpsInspection: false });
    const proxyPort = Number(proxy.address.split(':').pop());
    for (const path of Object.keys(BODIES)) {
      const status = await viaProxy(proxyPort, `http://127.0.0.1:${origin.address().port}${path}`);
      if (status !== 200) throw new Error(`${path}: ${status}`);
    }
    const query = { session_id: session.id, filter_text: '', sort_field: 'timestamp', sort_direction: 'desc', offset: 0, limit: 10 };
    await waitUntil('both exchanges stored', async () => (await call('list_traffic_events', { args: query })).total === 2);
    await call('stop_proxy');

    const browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    cleanups.push(() => browser.close());
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(`${base}/#/traffic`);
    await page.evaluate(PAGE_TIMING);
    const strip = page.getByRole('button', { name: 'Sessions ▸' });
    if (await strip.isVisible()) await strip.click();
    await page.locator('[data-testid=sessions-panel] button', { hasText: 'Large bodies' }).click();
    await page.locator('[data-testid=traffic-rows] [role=row]').nth(1).waitFor();

    console.log(`program: ${BIN}\ninterface: ${UI_DIR}/dist\nChromium 1280x800, ${ROUNDS} rounds per body`);
    for (const [path, { rows, body }] of Object.entries(BODIES)) {
      const opened = [];
      const toHeaders = [];
      const back = [];
      const fetched = [];
      const id = (await call('list_traffic_events', { args: query })).events.find((e) => e.request.url.endsWith(path)).id;
      for (let round = 0; round < ROUNDS; round++) {
        await page.keyboard.press('Escape');
        await page.locator('[data-testid=event-inspector]').waitFor({ state: 'detached' });
        opened.push(
          await page.evaluate(
            ({ path, rows }) => window.__bench.clickUntil([window.__bench.row(path), window.__bench.tab('Response')], rows),
            { path, rows },
          ),
        );
        const tabClick = (name, selector) =>
          page.evaluate(({ name, selector }) => window.__bench.clickUntil([window.__bench.tab(name)], selector), { name, selector });
        toHeaders.push(await tabClick('Headers', '[role=tabpanel] input[placeholder="Search headers…"]'));
        back.push(await tabClick('Response', rows));
        fetched.push(
          await page.evaluate(async (id) => {
            const start = performance.now();
            const answer = await fetch('/api/get_traffic_event', {
              method: 'POST',
              headers: { 'Content-Type': 'application/json' },
              body: JSON.stringify({ id }),
            });
            await answer.text();
            return performance.now() - start;
          }, id),
        );
      }
      const kind = path.endsWith('.json') ? 'JSON' : 'binary';
      console.log(`\n10 MiB ${kind} body (${body.length.toLocaleString('en-US')} bytes)`);
      line('  reference: fetch of the answer and its text', fetched);
      line('  row click to first rows', opened);
      line('  Response -> Headers', toHeaders);
      line('  tab switch back to Response', back);
    }
  } finally {
    for (const cleanup of cleanups.reverse()) await cleanup();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
