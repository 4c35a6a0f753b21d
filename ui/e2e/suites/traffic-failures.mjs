// Browser tests of how the Traffic page tells what went wrong: exchanges that failed on the way
// (a refused port, a name that does not resolve) and blind CONNECT tunnels, a filter matching
// nothing, a list or journey load that fails, the session chosen before any rows are asked for,
// and a footer that notices the back end has gone. Real curl through the real proxy, real Chromium.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { bridgeClient, freePort, startProgram, tempDir, waitFor } from '../harness.mjs';
import {
  alerts,
  assert,
  capturingSession,
  chooseSession,
  expandSessions,
  generatedSession,
  openTab,
  openTraffic,
  resetTrafficLayout,
  rows,
  screenshot,
  storedCount,
  waitForSubtitle,
  withPage,
} from '../pages.mjs';

const run = promisify(execFile);
const SMALL = { width: 1280, height: 800 };
const LARGE = { width: 1920, height: 1080 };

/** curl through the proxy; resolves with the status curl saw (000 when the proxy gave none). */
async function curlViaProxy(proxyPort, url, extra = []) {
  // A NO_PROXY of the environment would send loopback requests around the proxy.
  const env = { ...process.env, NO_PROXY: '', no_proxy: '' };
  const { stdout } = await run(
    '/usr/bin/curl',
    ['-s', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '20', '-x', `http://127.0.0.1:${proxyPort}`, ...extra, url],
    { env },
  ).catch((e) => ({ stdout: e.stdout ?? '' }));
  return stdout.trim();
}

/** The stored events of a session, newest first, as full records. */
async function storedEvents(ctx, sessionId) {
  const page = await ctx.call('list_traffic_events', {
    args: { session_id: sessionId, filter_text: '', sort_field: 'timestamp', sort_direction: 'desc', offset: 0, limit: 50 },
  });
  return Promise.all(page.events.map((e) => ctx.call('get_traffic_event', { id: e.id })));
}

const row = (page, id) => page.locator(`[data-testid=traffic-rows] [role=row][data-event-id="${id}"]`);
const statusCell = (page, id) => row(page, id).locator('[data-column=status]');
const tableText = (page) => page.getByTestId('traffic-table').innerText();

/** Clicks a row and waits until the inspector holds the full record (its stored errors included). */
async function inspect(page, id, expectText) {
  await row(page, id).click();
  const overview = page.getByRole('tabpanel');
  await waitFor(`the Overview of ${id} to show "${expectText}"`, async () => (await overview.innerText()).includes(expectText));
  return overview;
}

/** A list request's arguments as the page sent them. */
const listArgs = (request) => JSON.parse(request.postData()).args;

export const tests = [
  {
    name: 'a refused and a DNS-failed request show as failures with their stored texts',
    fn: async (ctx) => {
      await resetTrafficLayout(ctx);
      const live = await capturingSession(ctx, 'failures');
      const closedPort = await freePort(); // bound and released: nothing listens there
      const refusedUrl = `http://127.0.0.1:${closedPort}/refused`;
      const unknownUrl = 'http://no-such-host.invalid/lookup';
      assert((await curlViaProxy(live.proxyPort, refusedUrl)) === '502', 'the refused request was not answered 502');
      assert((await curlViaProxy(live.proxyPort, unknownUrl)) === '502', 'the unresolvable request was not answered 502');
      await waitFor('both failures stored', async () => (await storedCount(ctx, live.id)) === 2);
      const stored = await storedEvents(ctx, live.id);
      const byUrl = (prefix) => stored.find((e) => e.request.url.startsWith(prefix));
      const refused = byUrl(`http://127.0.0.1:${closedPort}`);
      const unknown = byUrl('http://no-such-host.invalid');
      for (const [event, pattern] of [[refused, /refused/i], [unknown, /no-such-host\.invalid/]]) {
        assert(event.error_state === 'TRANSPORT_FAILURE' && event.response === null, `stored as ${event.error_state}`);
        assert(event.errors.length === 1 && pattern.test(event.errors[0]), `stored errors ${JSON.stringify(event.errors)}`);
      }

      await withPage(ctx, async (page) => {
        await page.setViewportSize(SMALL);
        await openTraffic(page, ctx, live.name);
        await waitForSubtitle(page, '2 requests');
        for (const event of [refused, unknown]) {
          const cell = await statusCell(page, event.id).innerText();
          assert(cell.includes('Failed'), `the status cell of ${event.request.url} reads ${cell}`);
        }
        assert(!(await tableText(page)).includes('in flight'), 'a failed request is listed as in flight');

        const overview = await inspect(page, unknown.id, unknown.errors[0]);
        assert(!(await overview.innerText()).includes('In flight'), 'the Overview of a failure says in flight');
        await inspect(page, refused.id, refused.errors[0]);
        assert((await overview.getByTestId('exchange-failure').innerText()).includes('No response was received.'),
          'the failure box does not say that no response came');
        // The click scrolled the wide row to its centre; a user's click does not, so the picture
        // shows the list from its first column, with the failure badges.
        await row(page, refused.id).evaluate((el) => { el.closest('.overflow-auto').scrollLeft = 0; });
        await screenshot(page, 'traffic-failed-request-1280.png');
        const response = await openTab(page, 'Response');
        await response.getByText('No response — the request failed').waitFor();
      });
    },
  },
  {
    name: 'a CONNECT record relayed blind reads "Tunnel" and says it was not decrypted, at 1920×1080',
    fn: async (ctx) => {
      const live = await capturingSession(ctx, 'tunnel'); // HTTPS inspection off: the tunnel is blind
      const url = `https://127.0.0.1:${ctx.origins.httpsPort}/secure`;
      assert((await curlViaProxy(live.proxyPort, url, ['--cacert', ctx.origins.cert])) === '200', 'curl through the tunnel failed');
      await waitFor('the stored tunnel', async () => (await storedCount(ctx, live.id)) === 1);
      const [tunnel] = await storedEvents(ctx, live.id);
      assert(tunnel.request.method === 'CONNECT' && tunnel.response?.status_code === 0, `stored ${JSON.stringify(tunnel.response)}`);

      await withPage(ctx, async (page) => {
        await page.setViewportSize(LARGE);
        await openTraffic(page, ctx, live.name);
        await waitForSubtitle(page, '1 request');
        // A tunnel's status 0 is no status class: the cell names it a tunnel.
        const cell = (await statusCell(page, tunnel.id).innerText()).trim();
        assert(cell === 'Tunnel', `the status cell reads ${JSON.stringify(cell)}`);
        const overview = await inspect(page, tunnel.id, 'Encrypted HTTPS tunnel');
        const shown = await overview.innerText();
        assert(!/In flight|Failed|Informational/.test(shown), `the tunnel's Overview reads ${shown}`);
      });
    },
  },
  {
    name: 'an empty list says whether nothing matches, nothing was captured, or the load failed',
    fn: async (ctx) => {
      const session = await generatedSession(ctx, 'no match', 3);
      const empty = await ctx.call('create_session', { name: `E2E nothing captured ${session.id.slice(0, 8)}` });
      await withPage(ctx, async (page) => {
        await page.setViewportSize(SMALL);
        await openTraffic(page, ctx, session.name);
        await waitForSubtitle(page, '3 requests');

        const filter = page.getByRole('textbox', { name: 'Filter traffic' });
        for (const text of ['status:599', 'no-such-word-anywhere']) {
          await filter.fill(text);
          await waitFor(`"${text}" to match nothing`, async () => (await tableText(page)).includes('No requests match the filter'));
          assert(!(await tableText(page)).includes('Nothing captured yet'), `"${text}" says nothing was captured`);
        }
        await filter.fill('');
        await waitFor('the rows back', async () => (await rows(page).count()) === 3);

        await chooseSession(page, empty.metadata.name);
        await waitFor('the empty session', async () => (await tableText(page)).includes('Nothing captured yet'));

        // The list cannot be read: the table says so instead of claiming the session is empty.
        await page.route('**/api/list_traffic_events', (route) => route.abort('connectionrefused'));
        await chooseSession(page, session.name);
        await waitFor('the failed load in the table', async () => (await tableText(page)).includes('Unable to load traffic history.'));
        assert(!/Nothing captured yet|No requests match/.test(await tableText(page)), 'a failed load shows an empty state');
        assert((await alerts(page)).some((a) => a.startsWith('Unable to load traffic history.')), 'no error bar');
        await page.unroute('**/api/list_traffic_events');
        await waitForSubtitle(page, '3 requests');
        assert((await rows(page).count()) === 3, 'the rows did not come back after the failure');
      });
    },
  },
  {
    name: 'sessions that cannot be loaded are shown as a failure, not as no sessions, until they load',
    fn: async (ctx) => {
      const session = await generatedSession(ctx, 'sessions fail', 2);
      await withPage(ctx, async (page) => {
        await page.setViewportSize(SMALL);
        await page.route('**/api/list_sessions', (route) => route.abort('connectionrefused'));
        await page.goto(`${ctx.baseUrl}/#/traffic`);
        await page.getByRole('heading', { name: 'Traffic', level: 1 }).waitFor();
        await expandSessions(page);
        const panel = page.getByTestId('sessions-panel');
        await panel.getByText('Unable to load sessions.').waitFor();
        await waitFor('the failure in the table', async () => (await tableText(page)).includes('Unable to load sessions.'));
        assert((await panel.getByText('No sessions yet').count()) === 0, 'failed sessions read as none');
        assert(!/Nothing captured yet/.test(await tableText(page)), 'failed sessions read as nothing captured');
        await page.unroute('**/api/list_sessions');
        // The page asks again by itself; once it knows the sessions, the list follows.
        await chooseSession(page, session.name);
        await waitForSubtitle(page, '2 requests');
      });
    },
  },
  {
    name: 'the list is asked for only once the session is known, and a late answer for another session is dropped',
    fn: async (ctx) => {
      const older = await generatedSession(ctx, 'late answer', 3);
      const chosen = await generatedSession(ctx, 'chosen', 2);
      const chosenIds = new Set((await storedEvents(ctx, chosen.id)).map((e) => e.id));
      await withPage(ctx, async (page) => {
        await page.setViewportSize(SMALL);
        const asked = [];
        let sessionsAnswered = false;
        page.on('request', (r) => {
          if (r.url().endsWith('/api/list_traffic_events')) asked.push({ args: listArgs(r), afterSessions: sessionsAnswered });
        });
        // The session list answers only after the page has had every chance to ask for rows.
        let releaseSessions;
        const sessionsHeld = new Promise((r) => (releaseSessions = r));
        await page.route('**/api/list_sessions', async (route) => {
          await sessionsHeld;
          sessionsAnswered = true;
          await route.continue();
        });
        await page.goto(`${ctx.baseUrl}/#/traffic`);
        await page.getByRole('heading', { name: 'Traffic', level: 1 }).waitFor();
        await page.getByTestId('status-footer').getByText('requests').waitFor(); // the page has run its start-up
        assert(asked.length === 0, `rows asked for before the session was known: ${JSON.stringify(asked)}`);
        releaseSessions();
        await waitFor('the first list request', async () => asked.length > 0);
        assert(asked.every((a) => a.afterSessions && a.args.session_id !== null), `list requests ${JSON.stringify(asked)}`);

        // The older session's answer arrives after the chosen session was picked, and before the
        // chosen one's answer: its rows must never be drawn.
        const olderIds = (await storedEvents(ctx, older.id)).map((e) => e.id);
        let releaseOlder;
        let releaseChosen;
        const olderHeld = new Promise((r) => (releaseOlder = r));
        const chosenHeld = new Promise((r) => (releaseChosen = r));
        await page.route('**/api/list_traffic_events', async (route) => {
          const { session_id: id } = listArgs(route.request());
          if (id === older.id) await olderHeld;
          if (id === chosen.id) await chosenHeld;
          await route.continue();
        });
        await page.evaluate(() => {
          window.drawnRows = new Set();
          new MutationObserver(() => {
            for (const el of document.querySelectorAll('[data-testid=traffic-rows] [role=row]')) window.drawnRows.add(el.dataset.eventId);
          }).observe(document.body, { childList: true, subtree: true });
        });
        const olderAnswer = page.waitForResponse((r) =>
          r.url().endsWith('/api/list_traffic_events') && listArgs(r.request()).session_id === older.id);
        await chooseSession(page, older.name);
        await chooseSession(page, chosen.name);
        releaseOlder();
        await (await olderAnswer).finished();
        releaseChosen();
        await waitForSubtitle(page, '2 requests');
        const drawn = await page.evaluate(() => [...window.drawnRows]);
        assert(!drawn.some((id) => olderIds.includes(id)), `the older session's rows were drawn: ${drawn}`);
        const shown = await rows(page).evaluateAll((els) => els.map((e) => e.dataset.eventId));
        assert(shown.length === 2 && shown.every((id) => chosenIds.has(id)), `rows ${shown} are not the chosen session's`);
      });
    },
  },
  {
    name: 'with the program stopped, the footer says Disconnected and Add to Journey shows the error; both recover',
    fn: async (ctx) => {
      const data = tempDir('norvanta-e2e-restart-');
      let program = await startProgram({ dataDir: data.dir });
      const port = Number(new URL(program.baseUrl).port);
      try {
        const call = bridgeClient(program.baseUrl);
        await call('set_dev_test_data_enabled', { enabled: true });
        const session = await call('create_session', { name: 'E2E footer gone' });
        await call('generate_dev_test_data', { sessionId: session.id, count: 2 });
        await withPage(ctx, async (page) => {
          await page.setViewportSize(SMALL);
          await openTraffic(page, program.baseUrl, 'E2E footer gone');
          await waitForSubtitle(page, '2 requests');
          const status = page.getByTestId('proxy-status');
          await waitFor('the footer', async () => (await status.innerText()) === 'Stopped');
          await rows(page).first().click();
          const menuButton = page.getByRole('button', { name: /Add to Journey/ });
          await menuButton.click();
          await page.getByText('No journeys yet — create one on the Journey page.').waitFor();
          await menuButton.click(); // closed again

          await program.stop();
          await waitFor('the footer to say Disconnected', async () => (await status.innerText()) === 'Disconnected');
          const colour = await status.evaluate((el) => getComputedStyle(el).color);
          const [r, g, b] = colour.match(/\d+/g).map(Number);
          assert(r > 150 && g < 100 && b < 120, `"Disconnected" is drawn in ${colour}, not the error colour`);

          await menuButton.click();
          await waitFor('the journeys failure', async () =>
            (await alerts(page)).some((a) => a.startsWith('The journeys could not be loaded: ')));
          assert((await page.getByText('No journeys yet').count()) === 0, 'a failed load reads as no journeys');
          await menuButton.click();

          program = await startProgram({ dataDir: data.dir, port });
          await waitFor('the footer to recover', async () => (await status.innerText()) === 'Stopped', 15000);
          await menuButton.click();
          await page.getByText('No journeys yet — create one on the Journey page.').waitFor();
        });
      } finally {
        await program.stop();
        data.remove();
      }
    },
  },
];
