// Browser tests of the shell, the Traffic page with generated and live-captured traffic, the
// inspector, and layouts stored through the back end.
import { waitFor } from '../harness.mjs';
import { viaProxy, viaProxyTls } from '../origin.mjs';
import {
  assert,
  headerIds,
  newPage,
  openTab,
  openTraffic,
  rows,
  screenshot,
  selectRowWhere,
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

export const tests = [
  {
    name: 'the interface loads without console errors',
    fn: async (ctx) => {
      const page = await newPage(ctx);
      try {
        await page.goto(`${ctx.baseUrl}/`);
        await page.getByRole('navigation', { name: 'Main' }).waitFor();
        await page.getByRole('heading', { name: 'Home', level: 1 }).waitFor();
        await waitFor('the footer status', async () => (await page.getByTestId('proxy-status').innerText()) === 'Stopped');
        await page.waitForTimeout(2500); // one more footer tick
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
        await waitFor('an empty window', async () => (await page.locator('#root').innerHTML()) === '');
      }),
  },
  {
    name: 'the Traffic page lists generated traffic newest first, 200 rows of the total',
    fn: async (ctx) => {
      await ctx.call('set_dev_test_data_enabled', { enabled: true });
      const session = await ctx.call('create_session', { name: 'E2E generated' });
      ctx.devSessionId = session.id;
      await ctx.call('generate_dev_test_data', { sessionId: session.id, count: DEV_COUNT });
      await withPage(ctx, async (page) => {
        await openTraffic(page, ctx, 'E2E generated');
        await waitForSubtitle(page, `${DEV_COUNT} requests`);
        await page.locator('[data-testid=sessions-panel]', { hasText: `E2E generated (${DEV_COUNT})` }).waitFor();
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
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        await openTraffic(page, ctx, 'E2E generated');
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
        await page.getByText('Nothing captured yet').waitFor();
        await waitForSubtitle(page, 'Live capture workspace');
      }),
  },
  {
    name: 'selecting an event opens the inspector with overview, request, response, headers, query, raw and timing',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        await openTraffic(page, ctx, 'E2E generated');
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
      }),
  },
  {
    name: 'ticking two rows compares them until closed',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        await openTraffic(page, ctx, 'E2E generated');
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
      }),
  },
  {
    name: 'bookmark, tags and notes persist across a reload',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        await openTraffic(page, ctx, 'E2E generated');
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
        await page.locator('[data-testid=sessions-panel] button', { hasText: 'E2E generated' }).click();
        await page.getByRole('textbox', { name: 'Filter traffic' }).fill('bookmark:true');
        await waitForSubtitle(page, '1 requests');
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
      }),
  },
  {
    name: 'column moves, column widths and panel widths persist through the layout store',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        await openTraffic(page, ctx, 'E2E generated');
        await waitForSubtitle(page, `${DEV_COUNT} requests`);
        const header = (id) => page.locator(`[role=columnheader][data-column=${id}]`);

        await header('method').dragTo(header('host'));
        await waitFor('the moved column', async () =>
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

        await waitFor('the stored column layout', async () => {
          const stored = JSON.parse(await ctx.call('get_ui_layout', { key: 'traffic_table_columns' }));
          const status = stored.find((c) => c.id === 'status');
          return stored.map((c) => c.id).join() === 'status,host,method,path,type,size,duration,protocol' &&
            Math.abs(status.width - after) <= 1 && stored.find((c) => c.id === 'protocol').visible === false;
        });

        await page.reload();
        await page.getByTestId('traffic-table').waitFor();
        await waitFor('the restored layout', async () =>
          (await headerIds(page)).join() === 'status,host,method,path,type,size,duration');
        const restored = (await header('status').boundingBox()).width;
        assert(Math.abs(restored - after) <= 1, `restored status width ${restored}, stored ${after}`);
        await waitFor('the restored panel width', async () =>
          Math.abs((await page.locator('[data-panel="0"]').boundingBox()).width - sessionsWidth) <= 1);

        // Back to the default layout so the screenshots below show every column.
        await ctx.call('set_ui_layout', {
          key: 'traffic_table_columns',
          value: JSON.stringify(['method', 'status', 'host', 'path', 'type', 'size', 'duration', 'protocol']
            .map((id) => ({ id, visible: true, width: id === 'path' ? 260 : 110 }))),
        });
        await ctx.call('set_ui_layout', { key: 'traffic_panel_widths', value: '[220,640]' });
      }),
  },
  {
    name: 'while the proxy captures, the footer and the list update without a reload',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        const session = await ctx.call('create_session', { name: 'E2E live' });
        ctx.liveSessionId = session.id;
        await openTraffic(page, ctx);
        const countBefore = await ctx.call('get_metrics_summary', { sessionId: null });
        await waitFor('the footer count', async () =>
          (await page.getByTestId('request-count').innerText()) === `${countBefore.total_requests} requests`);

        const status = await ctx.call('start_proxy', { port: 0, sessionId: session.id, enableHttpsInspection: false });
        assert(status.state === 'RUNNING', `proxy state ${JSON.stringify(status)}`);
        ctx.proxyPort = Number(status.address.split(':').pop());
        await waitFor('the capturing footer', async () =>
          (await page.getByTestId('proxy-status').innerText()) === `Capturing (${status.address})`);

        await page.locator('[data-testid=sessions-panel] button', { hasText: 'E2E live' }).click();
        const origin = `http://127.0.0.1:${ctx.origins.httpPort}`;
        const sent = [
          await viaProxy(ctx.proxyPort, `${origin}/json?colour=green&size=9`, {
            headers: { Cookie: 'theme=dark; lang=en', 'X-Api-Key': 'secret-key' },
          }),
          await viaProxy(ctx.proxyPort, `${origin}/text`),
          await viaProxy(ctx.proxyPort, `${origin}/bin`),
          await viaProxy(ctx.proxyPort, `${origin}/missing`, { method: 'POST', body: 'a=1' }),
        ];
        assert(sent.map((r) => r.status).join() === '200,200,200,404', `origin answers ${sent.map((r) => r.status)}`);

        await waitForSubtitle(page, '4 requests');
        await waitFor('the footer count to grow', async () =>
          (await page.getByTestId('request-count').innerText()) === `${countBefore.total_requests + 4} requests`);
        const paths = await rows(page).locator('[data-column=path]').allInnerTexts();
        assert(paths.join() === '/missing,/bin,/text,/json', `live rows ${paths}`);

        // Pausing stops only the list's updates; capture goes on and shows after resuming.
        await page.getByRole('button', { name: '⏸ Pause UI' }).click();
        await viaProxy(ctx.proxyPort, `${origin}/text?after=pause`);
        await waitFor('the capture while paused', async () =>
          (await ctx.call('list_traffic_events', { args: { session_id: session.id, filter_text: '', sort_field: 'timestamp', sort_direction: 'desc', offset: 0, limit: 10 } })).total === 5);
        await page.waitForTimeout(2000);
        assert((await subtitle(page)) === '4 requests', `paused list shows ${await subtitle(page)}`);
        await page.getByRole('button', { name: '▶ Resume UI' }).click();
        await waitForSubtitle(page, '5 requests');
      }),
  },
  {
    name: 'captured cookies, query, text and binary bodies show in the inspector',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        await openTraffic(page, ctx, 'E2E live');
        await waitForSubtitle(page, '5 requests');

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
      }),
  },
  {
    name: 'an intercepted HTTPS exchange shows its TLS details',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        await ctx.call('stop_proxy');
        await ctx.call('generate_certificate');
        const caPem = await ctx.call('export_certificate');
        const session = await ctx.call('create_session', { name: 'E2E https' });
        const status = await ctx.call('start_proxy', { port: 0, sessionId: session.id, enableHttpsInspection: true });
        const proxyPort = Number(status.address.split(':').pop());
        const reply = await viaProxyTls(proxyPort, 'localhost', ctx.origins.httpsPort, '/secure?via=tls', caPem);
        assert(reply.startsWith('HTTP/1.1 200'), `HTTPS reply ${reply.slice(0, 40)}`);

        await openTraffic(page, ctx, 'E2E https');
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
