// Browser tests of the Performance and Journey pages against the real program: figures equal the
// back end's answers, every tab draws, scope and grouping reload, the report downloads, and
// journeys are built from both places, reordered, labelled, annotated and summarised.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { bridgeClient, freePort, startProgram, waitFor } from '../harness.mjs';
import { viaProxy } from '../origin.mjs';
import { assert, LOADED_MACHINE_MS, newPage, openTraffic, screenshot, selectRowWhere, startProxyFor, withPage } from '../pages.mjs';

/** A fresh session of generated traffic, so each test stands on its own data. */
async function sessionWithTraffic(ctx, name, count = 120) {
  await ctx.call('set_dev_test_data_enabled', { enabled: true });
  const session = await ctx.call('create_session', { name });
  await ctx.call('generate_dev_test_data', { sessionId: session.id, count });
  return session;
}

/** Opens Performance scoped to one session chosen by name. */
async function openPerformanceFor(page, ctx, sessionName) {
  await page.goto(`${ctx.baseUrl}/#/performance`);
  await page.getByRole('heading', { name: 'Performance', level: 1 }).waitFor();
  await page.getByLabel('Scope').selectOption('SELECTED_SESSION');
  await page.getByLabel('Session', { exact: true }).selectOption({ label: sessionName });
}

const statValue = (page, label) => page.locator(`xpath=//div[text()="${label}"]/preceding-sibling::div[1]`).first().innerText();

const formatDuration = (ms) => (ms == null ? '—' : ms < 1000 ? `${Math.round(ms)}ms` : `${(ms / 1000).toFixed(2)}s`);

/** An origin answering 200, 404 or 500 by path, the slow path after 300 ms. */
async function startStatusOrigin() {
  const server = createServer((req, res) => {
    const status = req.url.includes('missing') ? 404 : req.url.includes('fail') ? 500 : 200;
    const answer = () => {
      res.writeHead(status, { 'Content-Type': 'text/plain' });
      res.end(status === 200 ? 'x'.repeat(100) : 'no');
    };
    if (req.url.includes('slow')) setTimeout(answer, 300);
    else answer();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}

const failing = (e, min = 400) => (e.response && e.response.status_code >= min) || e.error_state === 'TRANSPORT_FAILURE';
const percentile = (sorted, p) => (sorted.length ? sorted[Math.min(Math.floor(p * (sorted.length - 1) + 0.5), sorted.length - 1)] : null);
const counts = (items) => items.reduce((m, k) => ({ ...m, [k]: (m[k] ?? 0) + 1 }), {});
const sameCounts = (a, b) => JSON.stringify(Object.entries(a).sort()) === JSON.stringify(Object.entries(b).sort());

/** The session ids of the summaries the page asks for, in the order it sends them. */
function summaryRequests(page) {
  const sent = [];
  page.on('request', (request) => {
    if (request.url().endsWith('/api/get_performance_summary')) sent.push(JSON.parse(request.postData()).query.session_id);
  });
  return sent;
}

export const tests = [
  {
    name: 'analyses of live captured traffic equal what the stored events give',
    fn: async (ctx) => {
      const origin = await startStatusOrigin();
      const refused = await freePort();
      const session = await ctx.call('create_session', { name: 'Perf live' });
      const { proxyPort } = await startProxyFor(ctx, session.id);
      try {
        const base = `http://127.0.0.1:${origin.port}`;
        for (let batch = 0; batch < 3; batch++) {
          for (const path of ['/ok/1', '/ok/2', '/slow/3', '/missing/4', '/fail/5']) await viaProxy(proxyPort, base + path);
          await viaProxy(proxyPort, `http://127.0.0.1:${refused}/nothing`);
          await new Promise((r) => setTimeout(r, 1300)); // batches further apart than a one-second window
        }
      } finally {
        await ctx.call('stop_proxy');
        await origin.close();
      }
      const query = { session_id: session.id };
      const page = await ctx.call('list_traffic_events', {
        args: { session_id: session.id, filter_text: '', sort_field: 'timestamp', sort_direction: 'asc', offset: 0, limit: 500 },
      });
      const events = page.events;
      assert(events.length === 18, `${events.length} stored`);

      const durations = events.map((e) => e.response?.timing.total_ms).filter((t) => t != null).sort((a, b) => a - b);
      const summary = await ctx.call('get_performance_summary', { query });
      const expected = {
        total_requests: 18,
        successful_requests: events.filter((e) => e.response && e.response.status_code < 400 && !failing(e)).length,
        failed_requests: events.filter((e) => failing(e)).length,
        in_flight_requests: events.filter((e) => !e.response && !failing(e)).length,
        p50_ms: percentile(durations, 0.5),
        p95_ms: percentile(durations, 0.95),
        total_transfer_bytes: events.reduce((n, e) => n + (e.response?.size_bytes ?? 0), 0),
      };
      for (const [key, value] of Object.entries(expected)) assert(summary[key] === value, `${key}: ${summary[key]} != ${value}`);
      const counted = summary.successful_requests + summary.failed_requests + summary.in_flight_requests;
      assert(counted === summary.total_requests, `${counted} counted of ${summary.total_requests}`);

      const byStatus = await ctx.call('list_error_groups', { query, groupBy: 'STATUS', limit: 50 });
      const statusKeys = events.filter((e) => failing(e)).map((e) => (e.response ? String(e.response.status_code) : 'No response'));
      assert(sameCounts(Object.fromEntries(byStatus.map((g) => [g.key, g.count])), counts(statusKeys)), JSON.stringify(byStatus));

      const buckets = await ctx.call('get_performance_timeseries', { query, bucketSeconds: 30 });
      const starts = events.map((e) => new Date(Math.floor(Date.parse(e.request.timestamp) / 30000) * 30000).toISOString().replace('.000Z', 'Z'));
      assert(sameCounts(Object.fromEntries(buckets.map((b) => [b.bucket_start, b.request_count])), counts(starts)), JSON.stringify(buckets));

      const hosts = await ctx.call('list_host_stats', { query, limit: 50 });
      const hostErrors = counts(events.filter((e) => failing(e)).map((e) => e.request.host));
      for (const h of hosts) assert(h.error_count === (hostErrors[h.host] ?? 0), `host ${h.host} errors ${h.error_count}`);

      const threshold = durations[Math.floor(durations.length / 2)];
      const slow = await ctx.call('list_slow_requests', { query, thresholdMs: threshold, limit: 100 });
      assert(slow.length === durations.filter((t) => t >= threshold).length, 'slow requests are not inclusive');

      const retries = await ctx.call('detect_retries', { query, windowSeconds: 1, limit: 100 });
      assert(retries.length === 3 && retries.every((g) => g.normalized_path === '/ok/:id' && g.occurrences.length === 2),
        `retries ${JSON.stringify(retries.map((g) => [g.normalized_path, g.occurrences.length]))}`);
      const path = await ctx.call('get_critical_path', { query, limit: 500 });
      assert(path.path.length > 0 && Math.abs(path.path.reduce((n, i) => n + i.contribution_pct, 0) - 100) < 1e-6, 'critical path shares');
      assert((await ctx.call('get_waterfall', { query, limit: 0 })).length === 1, 'limit 0 is not 1');
      const report = await ctx.call('export_performance_report', { query: { session_id: session.id.toUpperCase() } });
      assert(report.query.session_id === session.id.toUpperCase() && report.summary.total_requests === 18, 'report');
    },
  },
  {
    name: 'the Overview shows the back end figures of the chosen session',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        const session = await sessionWithTraffic(ctx, 'Perf overview');
        const summary = await ctx.call('get_performance_summary', { query: { session_id: session.id } });
        await openPerformanceFor(page, ctx, 'Perf overview');
        await waitFor('the session total', async () => (await statValue(page, 'Total Requests')) === String(summary.total_requests));
        assert((await statValue(page, 'Successful')) === String(summary.successful_requests), 'successful differs');
        assert((await statValue(page, 'Failed')) === String(summary.failed_requests), 'failed differs');
        assert((await statValue(page, 'Avg Duration')) === formatDuration(summary.avg_ms), 'average differs');
        const p95 = page.getByRole('button', { name: /^P95/ });
        assert((await p95.innerText()).includes(formatDuration(summary.p95_ms)), `p95 shows ${await p95.innerText()}`);
        for (const metric of ['requests', 'errors', 'latency', 'bytes']) {
          await page.getByRole('img', { name: `${metric} over time chart` }).waitFor();
        }
        await screenshot(page, 'performance-overview.png');
      }),
  },
  {
    name: 'every tab draws, and a new grouping or sort loads again',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        const session = await sessionWithTraffic(ctx, 'Perf tabs');
        const other = await sessionWithTraffic(ctx, 'Perf tabs B', 60);
        const query = { session_id: session.id };
        await openPerformanceFor(page, ctx, 'Perf tabs');
        const summary = await ctx.call('get_performance_summary', { query });
        await waitFor('the session total', async () => (await statValue(page, 'Total Requests')) === String(summary.total_requests));

        const tab = (name) => page.getByRole('tab', { name, exact: true }).click();
        await tab('Slow Requests');
        await page.getByRole('columnheader', { name: 'TTFB' }).waitFor();
        await tab('Errors');
        const byHost = await ctx.call('list_error_groups', { query, groupBy: 'HOST', limit: 50 });
        await page.getByLabel('Error grouping').selectOption('HOST');
        if (byHost.length > 0) {
          await page.getByRole('button', { name: new RegExp(`^${byHost[0].key.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`) }).first().waitFor();
          const badge = `${byHost[0].count} failure${byHost[0].count === 1 ? '' : 's'}`;
          await page.getByText(badge).first().waitFor();
        } else {
          await page.getByText('No errors in this range. 🎉').waitFor();
        }
        await tab('Endpoints & Hosts');
        const slowest = await ctx.call('list_endpoint_stats', { query, sortBy: 'AVG_DURATION', limit: 50 });
        await page.getByLabel('Endpoint sort').selectOption('AVG_DURATION');
        await waitFor('the slowest endpoint first', async () =>
          (await page.locator('table').first().locator('tbody tr').first().innerText()).includes(slowest[0].normalized_path));
        await page.getByRole('heading', { name: 'Host Analysis' }).waitFor();
        await tab('Waterfall');
        await page.getByText('Zoom').waitFor();
        const bars = await page.locator('[data-bar]').count();
        const waterfall = await ctx.call('get_waterfall', { query, limit: 500 });
        assert(bars === waterfall.length, `${bars} bars for ${waterfall.length} entries`);
        await screenshot(page, 'performance-waterfall.png');
        await tab('Critical Path');
        await page.getByText('Total path duration:').waitFor();
        await tab('Retries & Duplicates');
        await page.getByRole('heading', { name: 'Likely Retries' }).waitFor();
        await tab('Compare Sessions');
        await page.getByText('Choose two sessions to compare.').waitFor();
        await page.getByLabel('Session A').selectOption({ label: 'Perf tabs' });
        await page.getByLabel('Session B').selectOption({ label: 'Perf tabs B' });
        const comparison = await ctx.call('compare_sessions', { sessionA: session.id, sessionB: other.id });
        await page.getByRole('heading', { name: 'Change', exact: true }).waitFor();
        const requests = page.locator('xpath=//h4[text()="Perf tabs"]/following-sibling::div[1]');
        assert((await requests.innerText()).includes(String(comparison.session_a_summary.total_requests)), 'session A total differs');
        await page.getByRole('heading', { name: 'Endpoint Regressions' }).waitFor();
        await screenshot(page, 'performance-compare.png');
        assert(page.scriptErrors().length === 0, page.scriptErrors().join('\n'));
      }),
  },
  {
    name: 'the scope changes the figures and the report downloads under its name',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        const session = await sessionWithTraffic(ctx, 'Perf report', 40);
        await openPerformanceFor(page, ctx, 'Perf report');
        await waitFor('the session total', async () => (await statValue(page, 'Total Requests')) === '40');
        await page.getByLabel('Scope').selectOption('CUSTOM');
        const all = await ctx.call('get_performance_summary', { query: {} });
        await waitFor('all traffic', async () => (await statValue(page, 'Total Requests')) === String(all.total_requests));
        await page.getByLabel('Scope').selectOption('SELECTED_SESSION');
        await page.getByLabel('Session', { exact: true }).selectOption({ label: 'Perf report' });
        await waitFor('the session again', async () => (await statValue(page, 'Total Requests')) === '40');

        const [download] = await Promise.all([
          page.waitForEvent('download'),
          page.getByRole('button', { name: 'Export Report (JSON)' }).click(),
        ]);
        const name = download.suggestedFilename();
        assert(/^norvanta-performance-report-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.json$/.test(name), `file name ${name}`);
        const report = JSON.parse(readFileSync(await download.path(), 'utf8'));
        assert(report.query.session_id === session.id, `report query ${JSON.stringify(report.query)}`);
        assert(report.summary.total_requests === 40, `report total ${report.summary.total_requests}`);
      }),
  },
  {
    name: 'Performance opens on the newest session or the chosen one, and analyses all traffic only when asked',
    fn: async (ctx) => {
      // A store of its own, so that "no session" and "the newest" are this test's to say.
      const program = await startProgram();
      const call = bridgeClient(program.baseUrl);
      const openPage = async (page) => {
        const sent = summaryRequests(page);
        await page.goto(`${program.baseUrl}/#/performance`);
        await page.getByRole('heading', { name: 'Performance', level: 1 }).waitFor();
        return sent;
      };

      await withPage(ctx, async (page) => {
        const sent = await openPage(page);
        await page.getByText('No session to analyse yet').waitFor();
        assert(sent.length === 0, `with no session the page asked for summaries of ${JSON.stringify(sent)}`);
      });

      await call('set_dev_test_data_enabled', { enabled: true });
      const older = await call('create_session', { name: 'Perf older' });
      await call('generate_dev_test_data', { sessionId: older.id, count: 30 });
      const newest = await call('create_session', { name: 'Perf newest' });
      await call('generate_dev_test_data', { sessionId: newest.id, count: 20 });
      assert((await call('list_sessions'))[0].id === newest.id, 'the last session made is not listed first');

      const cases = [
        { name: 'the newest session', choose: async () => undefined, asked: [newest.id], total: '20' },
        {
          name: 'a session chosen after opening',
          choose: async (page) => {
            await page.getByLabel('Scope').selectOption('SELECTED_SESSION');
            await page.getByText('Choose a session to analyse.').waitFor();
            await page.getByLabel('Session', { exact: true }).selectOption({ label: 'Perf older' });
          },
          asked: [newest.id, older.id],
          total: '30',
        },
        {
          name: 'all traffic asked for with an open custom range',
          choose: (page) => page.getByLabel('Scope').selectOption('CUSTOM'),
          asked: [newest.id, null],
          total: '50',
        },
      ];
      for (const c of cases) {
        await withPage(ctx, async (page) => {
          const sent = await openPage(page);
          await waitFor(`${c.name}: the newest session's total`, async () => (await statValue(page, 'Total Requests')) === '20', LOADED_MACHINE_MS);
          assert(sent[0] === newest.id, `${c.name}: the first summary asked for ${JSON.stringify(sent)}`);
          await c.choose(page);
          await waitFor(`${c.name}: its total`, async () => (await statValue(page, 'Total Requests')) === c.total, LOADED_MACHINE_MS);
          assert(JSON.stringify(sent) === JSON.stringify(c.asked), `${c.name}: summaries asked for ${JSON.stringify(sent)}`);
          if (c === cases[0]) await screenshot(page, 'performance-opens-on-newest.png');
        }, { width: 1280, height: 800 });
      }
    },
  },
  {
    name: 'a journey is created, filled from both places, reordered, labelled and summarised',
    fn: async (ctx) => {
      const session = await sessionWithTraffic(ctx, 'Journey source', 12);
      const page = await newPage(ctx);
      // Each step waits on what it needs for as long as a loaded machine may take.
      page.setDefaultTimeout(LOADED_MACHINE_MS);
      const until = (what, check) => waitFor(what, check, LOADED_MACHINE_MS);
      try {
        // From the Traffic inspector's menu first: it needs a journey, made here through the page.
        await page.goto(`${ctx.baseUrl}/#/journey`);
        await page.getByRole('heading', { name: 'Journey', level: 1 }).waitFor();
        await page.getByRole('button', { name: 'Manual' }).click();
        await page.getByLabel('New journey name').fill('   ');
        await page.getByRole('button', { name: '+ Create' }).click();
        await page.getByLabel('New journey name').fill('  Checkout  ');
        await page.getByLabel('New journey name').press('Enter');
        await page.getByText('No steps yet').waitFor();
        const journeys = await ctx.call('list_journeys');
        const journey = journeys.find((j) => j.name === 'Checkout');
        assert(journey && journeys.filter((j) => j.name.trim() === '').length === 0, `journeys ${JSON.stringify(journeys)}`);

        await openTraffic(page, ctx, 'Journey source');
        const eventId = await selectRowWhere(page, 'method', /GET|POST|PUT|DELETE|PATCH/);
        await page.getByRole('button', { name: 'Add to Journey ▾' }).click();
        await page.getByRole('button', { name: 'Checkout', exact: true }).click();
        await page.getByText('Added ✓').waitFor();

        // Then from the estimated view.
        await page.goto(`${ctx.baseUrl}/#/journey`);
        await page.getByLabel('Scope').selectOption('SELECTED_SESSION');
        await page.getByLabel('Session', { exact: true }).selectOption({ label: 'Journey source' });
        await page.getByText('Estimated Journey — grouped automatically').waitFor();
        await page.getByLabel('Add steps to').selectOption({ label: 'Checkout' });
        const adds = page.getByRole('button', { name: '+ Add to journey' });
        await until('the chosen session\'s estimate', async () => (await adds.count()) >= 2);
        await adds.nth(0).click();
        await until('two steps', async () => (await ctx.call('get_journey', { id: journey.id })).steps.length === 2);
        await adds.nth(1).click();
        await until('three steps', async () => (await ctx.call('get_journey', { id: journey.id })).steps.length === 3);
        await screenshot(page, 'journey-estimated.png');

        await page.getByRole('button', { name: 'Manual' }).click();
        await page.getByText('Checkout').first().click();
        await page.getByText('3 steps').waitFor();
        let stored = await ctx.call('get_journey', { id: journey.id });
        assert(stored.steps[0].traffic_event_id === eventId, 'the step from Traffic is not first');
        assert(stored.steps[1].label === 'Sequence start', `estimated label ${stored.steps[1].label}`);
        const before = stored.steps.map((s) => s.id);

        const cards = page.locator('li[data-step-id]');
        await cards.nth(0).dragTo(cards.nth(2));
        await until('the first step moved last', async () => {
          const ids = (await ctx.call('get_journey', { id: journey.id })).steps.map((s) => s.id);
          return ids.join() === [before[1], before[2], before[0]].join();
        });
        // The page shows the new order only once the reply has been applied: a label typed before
        // that would go to the step that was first.
        await until('the page in the new order', async () => (await cards.nth(0).getAttribute('data-step-id')) === before[1]);

        const labels = page.getByLabel('Step label');
        await labels.nth(0).fill('Login');
        await page.getByLabel('Step note').nth(0).fill('slow on mobile');
        await page.getByLabel('Step note').nth(0).blur();
        await until('label and note stored', async () => {
          const step = (await ctx.call('get_journey', { id: journey.id })).steps[0];
          return step.label === 'Login' && step.note === 'slow on mobile';
        });

        const summary = await ctx.call('get_journey_summary', { id: journey.id });
        const panel = page.locator('aside').last();
        await until('the summary panel', async () => (await panel.innerText()).includes(`Requests\n${summary.request_count}`));
        for (const host of summary.hosts_involved) await panel.getByText(host, { exact: true }).first().waitFor();
        await screenshot(page, 'journey-manual.png');
        assert(page.scriptErrors().length === 0, page.scriptErrors().join('\n'));
        void session;
      } finally {
        await page.close();
      }
    },
  },
];
