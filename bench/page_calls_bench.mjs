// The page's calls beside one another, in Chromium (1280 x 800) against the real program, for one or
// more builds on the same store (old and new in one run), on a session of BENCH_EVENTS generated
// exchanges, the newest:
//   - first, on a quiet program: saves made quickly while another connection holds the database's
//     write lock for 2.5 s (a BEGIN IMMEDIATE from Python's sqlite3): tags "alpha" then "beta" on a
//     request, and a rule switched off and on; printed is what the store holds and what the page
//     shows afterwards;
//   - then Performance is opened on the session, and Traffic 1.5 s later; printed are the most of
//     Performance's heavy reads on the road at once, how many were sent after Performance was left,
//     the time from the click on Traffic to its first listed row, and the most footer summaries
//     (get_metrics_summary) the page had on the road at once.
//
// Usage: node bench/page_calls_bench.mjs [program ...]   (after scripts/build.sh; default build/norvanta)
//   e.g. node bench/page_calls_bench.mjs ../old/build/norvanta build/norvanta
// Settings (environment): BENCH_EVENTS (default 200000). Each program serves the interface of its
// own tree (ui/dist beside its build folder). Loopback only; the programs and the browser are
// stopped on exit.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, waitFor } from '../ui/e2e/harness.mjs';
import { holdLock } from '../ui/e2e/suites/saves-behind-a-held-lock.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const { chromium } = createRequire(join(root, 'ui', 'package.json'))('playwright-core');
const PROGRAMS = process.argv.length > 2 ? process.argv.slice(2).map((p) => resolve(p)) : [join(root, 'build', 'norvanta')];
const EVENTS = Number(process.env.BENCH_EVENTS ?? 200000);
const HEAVY = new Set([
  'get_performance_summary', 'get_performance_timeseries', 'list_slow_requests', 'list_endpoint_stats',
  'list_host_stats', 'list_error_groups', 'get_waterfall', 'get_critical_path', 'list_request_dependencies',
  'detect_retries', 'detect_duplicates', 'compare_sessions', 'list_endpoint_regressions',
  'export_performance_report', 'get_websocket_performance_summary',
]);

async function startProgram(bin, dataDir) {
  const port = await freePort();
  const env = { ...process.env, NORVANTA_DATA_DIR: dataDir, NORVANTA_BRIDGE_PORT: String(port) };
  delete env.NORVANTA_RESOURCE_DIR; // the interface of the program's own tree
  const child = spawn(bin, ['--headless'], { env, stdio: 'ignore' });
  const baseUrl = `http://127.0.0.1:${port}`;
  const call = async (command, args = {}) => {
    const res = await fetch(`${baseUrl}/api/${command}`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args),
    });
    const text = await res.text();
    if (res.status !== 200) throw new Error(`${command}: ${res.status} ${text}`);
    return text === '' ? null : JSON.parse(text);
  };
  await waitFor('the bridge', async () => (await fetch(`${baseUrl}/`)).status === 200, 15000);
  const exited = new Promise((r) => child.once('exit', r));
  return { baseUrl, call, stop: async () => { child.kill('SIGTERM'); await exited; } };
}

// Counts a page's calls on the road, by command.
function watchCalls(page) {
  const onRoad = new Map();
  const most = new Map();
  const sent = [];
  const command = (request) => new URL(request.url()).pathname.replace('/api/', '');
  page.on('request', (request) => {
    if (!request.url().includes('/api/')) return;
    const name = command(request);
    sent.push({ name, at: Date.now() });
    onRoad.set(name, (onRoad.get(name) ?? 0) + 1);
    const heavy = [...onRoad].filter(([n]) => HEAVY.has(n)).reduce((sum, [, c]) => sum + c, 0);
    most.set(name, Math.max(most.get(name) ?? 0, onRoad.get(name)));
    most.set('(heavy)', Math.max(most.get('(heavy)') ?? 0, heavy));
  });
  const ended = (request) => {
    if (!request.url().includes('/api/')) return;
    const name = command(request);
    onRoad.set(name, Math.max(0, (onRoad.get(name) ?? 0) - 1));
  };
  page.on('requestfinished', ended);
  page.on('requestfailed', ended);
  return { most, sent };
}

/** Another connection holds the database's write lock for 2.5 s; resolves when it let go. */
async function holdLockFor2500ms(dbFile) {
  const lock = await holdLock(dbFile);
  return new Promise((resolve) => setTimeout(resolve, 2500)).then(() => lock.letGo());
}

// Counts, inside the page, the heavy reads its command client has on the road: from the call of
// fetch until the answer's text was read or the call failed (Chromium's own events for a request
// that ends and the next one sent may come in either order).
function countHeavyInPage(heavy) {
  const HEAVY_READS = new Set(heavy);
  let onRoad = 0;
  window.__heavyMost = 0;
  const original = window.fetch.bind(window);
  window.fetch = (input, init) => {
    if (!HEAVY_READS.has(String(input).replace('/api/', ''))) return original(input, init);
    onRoad += 1;
    window.__heavyMost = Math.max(window.__heavyMost, onRoad);
    let ended = false;
    const end = () => {
      if (!ended) onRoad -= 1;
      ended = true;
    };
    return original(input, init).then(
      (response) => {
        const text = response.text.bind(response);
        response.text = () => text().finally(end);
        return response;
      },
      (error) => {
        end();
        throw error;
      },
    );
  };
}

async function performanceThenTraffic(browser, program) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript(countHeavyInPage, [...HEAVY]);
  const calls = watchCalls(page);
  await page.goto(`${program.baseUrl}/#/performance`);
  await page.getByRole('heading', { name: 'Performance', level: 1 }).waitFor();
  await new Promise((r) => setTimeout(r, 1500));
  const left = Date.now();
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Traffic', exact: true }).click();
  const listed = await page
    .locator('[data-testid=traffic-rows] [role=row]')
    .first()
    .waitFor({ timeout: 120000 })
    .then(() => true, () => false);
  const firstListing = listed ? `${Date.now() - left} ms` : 'none within 120 s';
  // Whatever Performance still had waiting would go now: watch a while longer.
  await new Promise((r) => setTimeout(r, 20000));
  const heavyAfterLeaving = calls.sent.filter((c) => HEAVY.has(c.name) && c.at > left).length;
  const heavyInPage = await page.evaluate(() => window.__heavyMost);
  const summaries = calls.most.get('get_metrics_summary') ?? 0;
  await page.close();
  return { heavyAtOnce: calls.most.get('(heavy)') ?? 0, heavyInPage, heavyAfterLeaving, firstListing, summaries };
}

async function tagsBehindLock(browser, program, dbFile, sessionId) {
  // The newest request of the session, without tags whichever program tagged it before.
  const newest = await program.call('list_traffic_events', {
    args: { session_id: sessionId, filter_text: '', sort_field: 'timestamp', sort_direction: 'desc', offset: 0, limit: 1 },
  });
  const id = newest.events[0].id;
  await program.call('set_traffic_tags', { id, tags: [] });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(`${program.baseUrl}/#/traffic`);
  const row = page.locator(`[data-testid=traffic-rows] [role=row][data-event-id="${id}"]`);
  await row.waitFor({ timeout: 120000 });
  await row.click();
  await page.getByRole('tab', { name: 'Security', exact: true }).click();
  const panel = page.getByRole('tabpanel');
  const field = panel.getByPlaceholder('payment, production, bug…');
  const lock = await holdLockFor2500ms(dbFile);
  for (const tag of ['alpha', 'beta']) {
    await field.fill(tag);
    await field.press('Enter');
  }
  await lock;
  await new Promise((r) => setTimeout(r, 3000));
  const stored = (await program.call('get_traffic_event', { id })).tags.map((t) => t.name);
  const shown = (await panel.getByTestId('tags').innerText()).split('\n').filter((t) => t !== '×');
  await page.close();
  return { stored, shown };
}

async function ruleBehindLock(browser, program, dbFile) {
  const rule = await program.call('create_rule', {
    rule: {
      id: '00000000-0000-0000-0000-000000000000', name: 'bench switch', description: null, enabled: true, priority: 0,
      match_scope: 'REQUEST',
      condition_group: { logic: 'MATCH_ALL', conditions: [{ field: { field: 'PATH' }, operator: 'CONTAINS', value: '/bench-switch', case_insensitive: false }] },
      actions: [{ type: 'BLOCK' }], created_at: '2025-01-01T00:00:00Z', updated_at: '2025-01-01T00:00:00Z',
    },
  });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(`${program.baseUrl}/#/rules`);
  const row = page.locator('[data-testid=rule-row]', { hasText: 'bench switch' });
  await row.waitFor();
  const lock = await holdLockFor2500ms(dbFile);
  await row.getByRole('button', { name: 'Disable rule' }).click();
  await row.getByRole('button', { name: /rule$/ }).click();
  await lock;
  await new Promise((r) => setTimeout(r, 3000));
  const stored = (await program.call('list_rules')).find((r) => r.id === rule.id).enabled;
  const shown = (await row.getByRole('button', { name: /rule$/ }).getAttribute('aria-label')) === 'Disable rule';
  await program.call('delete_rule', { id: rule.id });
  await page.close();
  return { stored: stored ? 'on' : 'off', shown: shown ? 'on' : 'off' };
}

async function main() {
  const data = mkdtempSync(join(tmpdir(), 'norvanta-page-calls-'));
  const dbFile = join(data, 'norvanta.sqlite3');
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
  try {
    const first = await startProgram(PROGRAMS[0], data);
    await first.call('set_dev_test_data_enabled', { enabled: true });
    const session = await first.call('create_session', { name: `Bench ${EVENTS} events` });
    const started = Date.now();
    for (let made = 0; made < EVENTS; made += 50000) {
      await first.call('generate_dev_test_data', { sessionId: session.id, count: Math.min(50000, EVENTS - made) });
    }
    console.log(`generated ${EVENTS} events in ${((Date.now() - started) / 1000).toFixed(0)} s`);
    await first.stop();
    for (const bin of PROGRAMS) {
      const program = await startProgram(bin, data);
      try {
        console.log(`${bin}`);
        // A step that fails is said, and the next one still runs.
        const step = (run, say) => run().then(say, (e) => console.log(`  failed: ${String(e?.message ?? e).split('\n')[0]}`));
        // The saves first, while the program is quiet; then the pages' reads.
        await step(() => tagsBehindLock(browser, program, dbFile, session.id), (tags) =>
          console.log(`  tags alpha, beta behind a 2.5 s lock: stored ${JSON.stringify(tags.stored)}, shown ${JSON.stringify(tags.shown)}`));
        await step(() => ruleBehindLock(browser, program, dbFile), (rule) =>
          console.log(`  rule off then on behind a 2.5 s lock: stored ${rule.stored}, shown ${rule.shown}`));
        await step(() => performanceThenTraffic(browser, program), (perf) => {
          console.log(`  Performance: at most ${perf.heavyInPage} heavy reads on the road at once in the page (${perf.heavyAtOnce} by Chromium's request events), ${perf.heavyAfterLeaving} sent after it was left`);
          console.log(`  Traffic opened 1.5 s after Performance: first listing after ${perf.firstListing}`);
          console.log(`  footer summaries on the road at once: at most ${perf.summaries}`);
        });
      } finally {
        await program.stop();
      }
    }
  } finally {
    await browser.close();
    rmSync(data, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
