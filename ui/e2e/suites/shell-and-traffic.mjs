// Browser tests of the shell, the Traffic page with generated and live-captured traffic, the
// inspector, and layouts stored through the back end. Each test prepares the state it reads (its
// own session, its own capture), so that any one of them can run alone or in any order.
import { waitFor } from '../harness.mjs';
import { viaProxy, viaProxyTls } from '../origin.mjs';
import {
  assert,
  capturingSession,
  chooseSession,
  generatedSession,
  headerIds,
  LOADED_MACHINE_MS,
  newPage,
  openTab,
  openTraffic,
  resetTrafficLayout,
  rows,
  screenshot,
  selectRowWhere,
  storedCount,
  subtitle,
  tickSecondForComparison,
  waitForSubtitle,
  withPage,
} from '../pages.mjs';

const PAGES = [
  ['/', 'Home', 'Home'],
  ['/traffic', 'Traffic', 'Traffic'],
  ['/composer', 'Composer', 'Composer'],
  ['/rules', 'Rules', 'Rules'],
  ['/sessions', 'Sessions', 'Sessions'],
  ['/performance', 'Performance', 'Performance'],
  ['/journey', 'Journey', 'Journey'],
  ['/diagnosis', 'Diagnosis', 'Diagnosis'],
  ['/ai-assistant', 'AI Assistant', 'AI Assistant'],
  ['/settings', 'Settings', 'Settings'],
];

const DEV_COUNT = 250;

/** Four exchanges through the proxy to the local origin: JSON with cookies and a query, text, binary, a 404. */
async function sendSampleTraffic(ctx, proxyPort) {
  const origin = `http://127.0.0.1:${ctx.origins.httpPort}`;
  const sent = [
    await viaProxy(proxyPort, `${origin}/json?colour=green&size=9`, {
      headers: { Cookie: 'theme=dark; lang=en', 'X-Api-Key': 'secret-key' },
    }),
    await viaProxy(proxyPort, `${origin}/text`),
    await viaProxy(proxyPort, `${origin}/bin`),
    await viaProxy(proxyPort, `${origin}/missing`, { method: 'POST', body: 'a=1' }),
  ];
  assert(sent.map((r) => r.status).join() === '200,200,200,404', `origin answers ${sent.map((r) => r.status)}`);
}

export const tests = [
  {
    name: 'the interface loads without console errors',
    fn: async (ctx) => {
      const page = await newPage(ctx);
      try {
        await page.goto(`${ctx.baseUrl}/`);
        await page.getByRole('navigation', { name: 'Main' }).waitFor();
        await page.getByRole('heading', { name: 'Home', level: 1 }).waitFor();
        await waitFor('the footer status', async () => {
          const text = await page.getByTestId('proxy-status').innerText();
          return text === 'Stopped' || text.startsWith('Capturing (');
        });
        // Two more answers of the footer's polling: errors of a later tick would show by then.
        let statusAnswers = 0;
        page.on('response', (r) => {
          if (r.url().endsWith('/api/get_proxy_status')) statusAnswers++;
        });
        await waitFor('two more footer ticks', async () => statusAnswers >= 2, 15000);
        assert(page.consoleErrors().length === 0, page.consoleErrors().join('\n'));
        assert((await page.title()) === 'Norvanta', `title ${await page.title()}`);
      } finally {
        await page.close();
      }
    },
  },
  {
    name: 'the sidebar routes all ten pages by hash',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        await page.goto(`${ctx.baseUrl}/#/settings`);
        for (const [path, label, title] of PAGES) {
          await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: label, exact: true }).click();
          await page.getByRole('heading', { name: title, level: 1 }).waitFor();
          const hash = await page.evaluate(() => location.hash);
          assert(hash === `#${path}`, `${label} opened ${hash}`);
          const current = await page.locator('nav a[aria-current=page]').allInnerTexts();
          assert(current.length === 1 && current[0] === label, `current entries ${JSON.stringify(current)} on ${label}`);
        }
        await page.goto(`${ctx.baseUrl}/#/ai-assistant`);
        await page.getByRole('heading', { name: 'AI Assistant', level: 1 }).waitFor();
        await page.goto(`${ctx.baseUrl}/#/no-such-page`);
        // An unknown address is a page of its own, with the sidebar and links, never a blank window.
        await page.getByRole('heading', { name: 'Page not found', level: 1 }).waitFor();
        await page.getByRole('navigation', { name: 'Main' }).waitFor();
      }),
  },
  {
    name: 'the Traffic page lists generated traffic newest first, 200 rows of the total',
    fn: async (ctx) => {
      const session = await generatedSession(ctx, 'list', DEV_COUNT);
      await withPage(ctx, async (page) => {
        await openTraffic(page, ctx, session.name);
        await waitForSubtitle(page, `${DEV_COUNT} requests`);
        await page.locator('[data-testid=sessions-panel]', { hasText: `${session.name} (${DEV_COUNT})` }).waitFor();
        const table = page.getByTestId('traffic-table');
        const { scrollHeight, clientHeight } = await table.evaluate((el) => ({
          scrollHeight: el.scrollHeight,
          clientHeight: el.clientHeight,
        }));
        // One page of 200 rows of 30 px, plus the header row.
        assert(scrollHeight >= 6000 && scrollHeight < 6100, `scroll height ${scrollHeight}`);
        const maxRendered = Math.ceil(clientHeight / 30) + 16;
        const rendered = await rows(page).count();
        assert(rendered > 0 && rendered <= maxRendered, `${rendered} rows rendered, at most ${maxRendered} expected`);

        const topIds = await rows(page).evaluateAll((els) => els.map((e) => e.dataset.eventId));
        const first = await ctx.call('get_traffic_event', { id: topIds[0] });
        const later = await ctx.call('get_traffic_event', { id: topIds[topIds.length - 1] });
        assert(
          Date.parse(first.request.timestamp) >= Date.parse(later.request.timestamp),
          'rows are not newest first',
        );

        await table.evaluate((el) => (el.scrollTop = el.scrollHeight));
        await waitFor('the rows at the end of the page', async () => {
          const ids = await rows(page).evaluateAll((els) => els.map((e) => e.dataset.eventId));
          return ids.length <= maxRendered && !ids.includes(topIds[0]);
        });
      });
    },
  },
  {
    name: 'the filter box narrows the list by status, method and free text, with removable chips',
    fn: async (ctx) => {
      const session = await generatedSession(ctx, 'filter', DEV_COUNT);
      await withPage(ctx, async (page) => {
        await openTraffic(page, ctx, session.name);
        await waitForSubtitle(page, `${DEV_COUNT} requests`);
        const filter = page.getByRole('textbox', { name: 'Filter traffic' });
        await page.locator('body').click();
        await page.keyboard.press('Control+f');
        assert(await filter.evaluate((el) => el === document.activeElement), 'Ctrl+F did not focus the filter box');

        await filter.fill('status:404');
        await waitForSubtitle(page, '25 requests');
        const statuses = await rows(page).locator('[data-column=status]').allInnerTexts();
        assert(statuses.length > 0 && statuses.every((s) => s.includes('404')), `statuses ${statuses}`);
        await page.getByTestId('filter-chips').getByText('status:404').waitFor();

        await filter.fill('status:404 method:post');
        await waitForSubtitle(page, '12 requests');
        const methods = await rows(page).locator('[data-column=method]').allInnerTexts();
        assert(methods.length === 12 && methods.every((m) => m === 'POST'), `methods ${methods}`);

        await page.getByRole('button', { name: 'Remove status filter' }).click();
        assert((await filter.inputValue()) === 'method:post', `filter text ${await filter.inputValue()}`);
        await waitForSubtitle(page, '63 requests');

        await filter.fill('checkout');
        await waitForSubtitle(page, '50 requests');
        const paths = await rows(page).locator('[data-column=path]').allInnerTexts();
        assert(paths.every((p) => p === '/api/checkout'), `paths ${paths}`);
        assert((await page.getByTestId('filter-chips').count()) === 0, 'a free-text word shows a chip');

        await filter.fill('no-such-thing-anywhere');
        await page.getByText('No requests match the filter').waitFor();
        await waitForSubtitle(page, 'Live capture workspace');
      });
    },
  },
  {
    name: 'selecting an event opens the inspector with overview, request, response, headers, query, raw and timing',
    fn: async (ctx) => {
      const session = await generatedSession(ctx, 'inspector', DEV_COUNT);
      await withPage(ctx, async (page) => {
        await openTraffic(page, ctx, session.name);
        await page.getByRole('textbox', { name: 'Filter traffic' }).fill('status:404 method:post');
        await waitForSubtitle(page, '12 requests');
        const id = await selectRowWhere(page, 'status', '404');
        const event = await ctx.call('get_traffic_event', { id });

        let panel = await openTab(page, 'Overview');
        await panel.getByText(event.request.url).waitFor();
        await panel.getByText('Not Found').waitFor();
        await panel.getByText('Development Test Data').waitFor();

        panel = await openTab(page, 'Request');
        await panel.getByText('Full URL').waitFor();
        await panel.getByRole('button', { name: 'Copy as cURL' }).waitFor();

        panel = await openTab(page, 'Response');
        await panel.getByTestId('json-view').waitFor();
        await panel.getByText('Object (1)').waitFor();
        await panel.getByText('seq:').waitFor();

        panel = await openTab(page, 'Headers');
        await panel.locator('[data-header="Content-Type"]').waitFor();
        await panel.getByPlaceholder('Search headers…').fill('no-such-header');
        await waitFor('headers filtered out', async () => (await panel.locator('[data-header]').count()) === 0);

        // Generated exchanges keep their query only in the URL.
        panel = await openTab(page, 'Query');
        await panel.getByText('No query parameters').waitFor();

        panel = await openTab(page, 'Raw');
        await panel.getByText(`${event.request.method} ${event.request.url} HTTP/${event.request.http_version}`).waitFor();
        await panel.getByText(/404 Not Found/).waitFor();

        panel = await openTab(page, 'Timing');
        const total = `${Math.round(event.response.timing.total_ms)}ms`;
        await panel.getByTestId('timing-bars').getByText(total, { exact: true }).waitFor();


        await page.keyboard.press('Escape');
        await page.getByText('No request selected').waitFor();
      });
    },
  },
  {
    name: 'ticking two rows compares them until closed',
    fn: async (ctx) => {
      const session = await generatedSession(ctx, 'compare', DEV_COUNT);
      await withPage(ctx, async (page) => {
        await openTraffic(page, ctx, session.name);
        await waitForSubtitle(page, `${DEV_COUNT} requests`);
        const boxes = page.getByRole('checkbox', { name: 'Select for comparison' });
        await boxes.nth(0).check();
        await page.getByText('1/2 selected for comparison').waitFor();
        await tickSecondForComparison(page, ctx, boxes.nth(0), boxes.nth(1));
        const differing = await page.locator('td.bg-rose-50').count();
        assert(differing >= 2, 'the differing URL row is not tinted');
        await page.getByRole('button', { name: 'Close' }).click();
        await waitForSubtitle(page, `${DEV_COUNT} requests`);
        assert((await boxes.nth(0).isChecked()) === false, 'closing kept the selection');

        await boxes.nth(2).check();
        await tickSecondForComparison(page, ctx, boxes.nth(2), boxes.nth(3));
        await page.keyboard.press('Escape');
        await page.getByRole('heading', { name: 'Traffic', level: 1 }).waitFor();
      });
    },
  },
  {
    name: 'bookmark, tags and notes persist across a reload',
    fn: async (ctx) => {
      const session = await generatedSession(ctx, 'annotations', DEV_COUNT);
      await withPage(ctx, async (page) => {
        await openTraffic(page, ctx, session.name);
        await waitForSubtitle(page, `${DEV_COUNT} requests`);
        const id = await selectRowWhere(page, 'path', '/api/orders');
        await page.getByRole('button', { name: 'Bookmark this request' }).click();
        await page.getByRole('button', { name: 'Remove bookmark', exact: true }).waitFor();

        const panel = await openTab(page, 'Security');
        await panel.getByPlaceholder('payment, production, bug…').fill('e2e-tag');
        await panel.getByRole('button', { name: 'Add', exact: true }).click();
        await panel.getByTestId('tags').getByText('e2e-tag').waitFor();
        await panel.getByPlaceholder('payment, production, bug…').fill('second, with comma');
        await panel.getByPlaceholder('payment, production, bug…').press('Enter');
        await panel.getByTestId('tags').getByText('second, with comma').waitFor();
        await panel.getByPlaceholder('e.g. Checkout failure').fill('checked by the browser test');
        await openTab(page, 'Overview'); // leaving the field stores the notes
        await page.getByRole('tabpanel').getByText('checked by the browser test').waitFor();

        await page.reload();
        await chooseSession(page, session.name);
        await page.getByRole('textbox', { name: 'Filter traffic' }).fill('bookmark:true');
        await waitForSubtitle(page, '1 request');
        const row = page.locator(`[role=row][data-event-id="${id}"]`);
        await row.getByText('★').waitFor();
        await row.click();
        await page.getByRole('button', { name: 'Remove bookmark', exact: true }).waitFor();
        await page.getByRole('tabpanel').getByText('checked by the browser test').waitFor();
        const tags = await (await openTab(page, 'Security')).getByTestId('tags').innerText();
        assert(tags.includes('e2e-tag') && tags.includes('second, with comma'), `tags after reload: ${tags}`);

        // Removing a tag and clearing the notes are stored too.
        await page.getByRole('button', { name: 'Remove tag e2e-tag' }).click();
        await page.getByPlaceholder('e.g. Checkout failure').fill('');
        await openTab(page, 'Overview');
        await waitFor('stored tag and notes changes', async () => {
          const stored = await ctx.call('get_traffic_event', { id });
          return stored.notes === null && stored.tags.map((t) => t.name).join() === 'second, with comma';
        });
      });
    },
  },
  {
    name: 'column moves, column widths and panel widths persist through the layout store',
    fn: async (ctx) => {
      const session = await generatedSession(ctx, 'layout', DEV_COUNT);
      await resetTrafficLayout(ctx);
      try {
        await withPage(ctx, async (page) => {
        // Each step waits on what it needs for as long as a loaded machine may take.
        page.setDefaultTimeout(LOADED_MACHINE_MS);
        const until = (what, check) => waitFor(what, check, LOADED_MACHINE_MS);
        await openTraffic(page, ctx, session.name);
        await waitForSubtitle(page, `${DEV_COUNT} requests`, LOADED_MACHINE_MS);
        const header = (id) => page.locator(`[role=columnheader][data-column=${id}]`);

        await header('method').dragTo(header('host'));
        await until('the moved column', async () =>
          (await headerIds(page)).join() === 'status,host,method,path,type,size,duration,protocol');

        const before = (await header('status').boundingBox()).width;
        const handle = await page.locator('[data-resize=status]').boundingBox();
        await page.mouse.move(handle.x + 2, handle.y + handle.height / 2);
        await page.mouse.down();
        await page.mouse.move(handle.x + 60, handle.y + handle.height / 2, { steps: 5 });
        await page.mouse.move(handle.x + 82, handle.y + handle.height / 2, { steps: 3 });
        await page.mouse.up();
        const after = (await header('status').boundingBox()).width;
        assert(Math.abs(after - before - 80) <= 2, `status width ${before} -> ${after}`);

        await page.getByRole('button', { name: 'Columns ▾' }).click();
        await page.getByRole('checkbox', { name: 'Protocol' }).uncheck();
        await page.getByRole('button', { name: 'Columns ▾' }).click();

        const separator = await page.getByRole('separator').first().boundingBox();
        await page.mouse.move(separator.x + 2, separator.y + 200);
        await page.mouse.down();
        await page.mouse.move(separator.x + 60, separator.y + 200, { steps: 5 });
        await page.mouse.up();
        const sessionsWidth = (await page.locator('[data-panel="0"]').boundingBox()).width;

        await until('the stored panel widths', async () => {
          const stored = JSON.parse(await ctx.call('get_ui_layout', { key: 'traffic_panel_widths' }));
          return Math.abs(stored[0] - sessionsWidth) <= 1;
        });
        await until('the stored column layout', async () => {
          const stored = JSON.parse(await ctx.call('get_ui_layout', { key: 'traffic_table_columns' }));
          const status = stored.find((c) => c.id === 'status');
          return stored.map((c) => c.id).join() === 'status,host,method,path,type,size,duration,protocol' &&
            Math.abs(status.width - after) <= 1 && stored.find((c) => c.id === 'protocol').visible === false;
        });

        await page.reload();
        await page.getByTestId('traffic-table').waitFor();
        await until('the restored layout', async () =>
          (await headerIds(page)).join() === 'status,host,method,path,type,size,duration');
        const restored = (await header('status').boundingBox()).width;
        assert(Math.abs(restored - after) <= 1, `restored status width ${restored}, stored ${after}`);
        await until('the restored panel width', async () =>
          Math.abs((await page.locator('[data-panel="0"]').boundingBox()).width - sessionsWidth) <= 1);
        });
      } finally {
        // Back to the default layout, which the other tests' screenshots show.
        await resetTrafficLayout(ctx);
      }
    },
  },
  {
    name: 'while the proxy captures, the footer and the list update without a reload',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        const live = await capturingSession(ctx, 'live');
        await openTraffic(page, ctx, live.name);
        const countBefore = await ctx.call('get_metrics_summary', { sessionId: null });
        await waitFor('the footer count', async () =>
          (await page.getByTestId('request-count').innerText()) === `${countBefore.total_requests} requests`);
        await waitFor('the capturing footer', async () =>
          (await page.getByTestId('proxy-status').innerText()) === `Capturing (${live.address})`);

        await sendSampleTraffic(ctx, live.proxyPort);

        await waitForSubtitle(page, '4 requests');
        await waitFor('the footer count to grow', async () =>
          (await page.getByTestId('request-count').innerText()) === `${countBefore.total_requests + 4} requests`);
        const paths = await rows(page).locator('[data-column=path]').allInnerTexts();
        assert(paths.join() === '/missing,/bin,/text,/json', `live rows ${paths}`);

        // Pausing stops only the list's updates; capture goes on and shows after resuming. The
        // footer, which is not paused, shows the new exchange first.
        await page.getByRole('button', { name: '⏸ Pause UI' }).click();
        await viaProxy(live.proxyPort, `http://127.0.0.1:${ctx.origins.httpPort}/text?after=pause`);
        await waitFor('the capture while paused', async () => (await storedCount(ctx, live.id)) === 5);
        await waitFor('the footer to count it', async () =>
          (await page.getByTestId('request-count').innerText()) === `${countBefore.total_requests + 5} requests`);
        assert((await subtitle(page)) === '4 requests', `paused list shows ${await subtitle(page)}`);
        await page.getByRole('button', { name: '▶ Resume UI' }).click();
        await waitForSubtitle(page, '5 requests');
      }),
  },
  {
    name: 'captured cookies, query, text and binary bodies show in the inspector',
    fn: async (ctx) => {
      const live = await capturingSession(ctx, 'bodies');
      await sendSampleTraffic(ctx, live.proxyPort);
      await waitFor('the four stored exchanges', async () => (await storedCount(ctx, live.id)) === 4);
      await withPage(ctx, async (page) => {
        await openTraffic(page, ctx, live.name);
        await waitForSubtitle(page, '4 requests');

        await selectRowWhere(page, 'path', '/json');
        let panel = await openTab(page, 'Cookies');
        // Request cookies come from the Cookie header; capture stores no response cookies.
        for (const name of ['theme', 'lang']) await panel.getByRole('cell', { name, exact: true }).waitFor();
        await panel.getByRole('button', { name: 'Show value' }).first().click();
        await panel.getByRole('cell', { name: 'dark', exact: true }).waitFor();

        panel = await openTab(page, 'Query');
        await panel.locator('[data-query=colour]').getByText('green').waitFor();

        panel = await openTab(page, 'Headers');
        await panel.locator('[data-header="X-Api-Key"]').getByTitle('Security-sensitive header').waitFor();
        await screenshot(page, 'traffic.png');

        panel = await openTab(page, 'Body');
        await panel.getByTestId('json-view').getByText('"green"').waitFor();

        await selectRowWhere(page, 'path', '/text');
        panel = await openTab(page, 'Response');
        await panel.getByText('hello from the local origin').waitFor();

        await selectRowWhere(page, 'path', '/bin');
        panel = await openTab(page, 'Response');
        const dump = panel.getByTestId('hex-dump');
        await dump.getByText('Showing the first 512 of 600 bytes.').waitFor();
        await dump.getByText(/^00000000 {2}80 a5 ca ef/m).waitFor();
      });
    },
  },
  {
    name: 'an intercepted HTTPS exchange shows its TLS details',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        if ((await ctx.call('get_certificate_status')).status === 'NOT_CONFIGURED') await ctx.call('generate_certificate');
        const caPem = await ctx.call('export_certificate');
        const live = await capturingSession(ctx, 'https', { https: true });
        const reply = await viaProxyTls(live.proxyPort, 'localhost', ctx.origins.httpsPort, '/secure?via=tls', caPem);
        assert(reply.startsWith('HTTP/1.1 200'), `HTTPS reply ${reply.slice(0, 40)}`);

        await openTraffic(page, ctx, live.name);
        // The tunnel is recorded too; the decrypted exchange is the row with the request path.
        await rows(page).locator('[data-column=path]', { hasText: '/secure' }).waitFor();
        await selectRowWhere(page, 'path', '/secure');
        const panel = await openTab(page, 'Security');
        const tls = panel.getByTestId('tls-details');
        await tls.getByText('Norvanta → destination (upstream, validated)').waitFor();
        await tls.getByText('Passed', { exact: true }).waitFor();
        await tls.getByText(/^TLSv1_[23]$/).first().waitFor();
        await tls.getByText('CN=localhost').first().waitFor();

        await screenshot(page, 'traffic-https.png');
      }),
  },
];
