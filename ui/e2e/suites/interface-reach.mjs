// Browser tests of the interface as a user meets it at the window's own size (1280 × 800): every
// event of a long session reachable, no one-click loss, no blank page from a bad stored layout or an
// unknown address, no stale findings, readable layouts, honest filter chips, copy feedback and
// the keyboard (Escape, Tab, one main landmark per page).
import { waitFor } from '../harness.mjs';
import { viaProxy } from '../origin.mjs';
import {
  assert,
  capturingSession,
  chooseSession,
  generatedSession,
  openTab,
  openTraffic,
  resetTrafficLayout,
  rows,
  screenshot,
  selectRowWhere,
  storedCount,
  waitForSubtitle,
  withPage,
} from '../pages.mjs';

const SMALL = { width: 1280, height: 800 };
const COLUMN_IDS = ['method', 'status', 'host', 'path', 'type', 'size', 'duration', 'protocol'];
const ROUTES = ['/', '/traffic', '/composer', '/rules', '/sessions', '/performance', '/journey', '/diagnosis', '/ai-assistant', '/settings'];

const headerCells = (page) => page.locator('[data-testid=traffic-table] [role=columnheader]');
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

function overlaps(a, b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

function inside(inner, outer) {
  return (
    inner.x >= outer.x - 0.5 &&
    inner.y >= outer.y - 0.5 &&
    inner.x + inner.width <= outer.x + outer.width + 0.5 &&
    inner.y + inner.height <= outer.y + outer.height + 0.5
  );
}

/** The visible part of a box inside a clipping box (null when nothing of it shows). */
function clip(box, by) {
  const x = Math.max(box.x, by.x);
  const right = Math.min(box.x + box.width, by.x + by.width);
  return right > x ? { x, width: right - x } : null;
}

async function openPage(page, ctx, route, heading) {
  await page.goto(`${ctx.baseUrl}/#${route}`);
  await page.getByRole('heading', { name: heading, level: 1 }).waitFor();
}

async function oneLine(locator, what) {
  const box = await locator.boundingBox();
  // One line of the page's text with its padding; a second line would add at least 16 px.
  assert(box && box.height <= 32, `${what} takes more than one line: ${JSON.stringify(box)}`);
  return box;
}

export const tests = [
  {
    name: 'a 1,000-event session can be scrolled to its first event, with the total shown',
    fn: async (ctx) => {
      const session = await generatedSession(ctx, 'paging', 1000);
      const oldest = await ctx.call('list_traffic_events', {
        args: { session_id: session.id, filter_text: '', sort_field: 'timestamp', sort_direction: 'desc', offset: 999, limit: 1 },
      });
      const oldestId = oldest.events[0].id;
      await resetTrafficLayout(ctx);
      await withPage(
        ctx,
        async (page) => {
          await openTraffic(page, ctx, session.name);
          await waitForSubtitle(page, '1,000 requests');
          const shown = page.getByTestId('traffic-shown-count');
          await waitFor('the first page', async () => (await shown.innerText()).startsWith('Showing the newest 200 of 1,000'));
          const table = page.getByTestId('traffic-table');
          const oldestRow = page.locator(`[data-testid=traffic-rows] [role=row][data-event-id="${oldestId}"]`);
          // Scrolling to the end of the loaded rows loads the next page, until the oldest is there.
          await waitFor('the oldest event', async () => {
            await table.evaluate((el) => el.scrollTo(0, el.scrollHeight));
            return (await oldestRow.count()) === 1;
          }, 30000);
          await waitFor('every row loaded', async () => (await shown.innerText()) === 'Showing all 1,000 requests');
          await oldestRow.click();
          await page.getByTestId('event-inspector').waitFor();
          await screenshot(page, 'reach-traffic-oldest-event.png');
        },
        SMALL,
      );
    },
  },
  {
    name: 'Clear All and Delete on Sessions ask first, naming what goes; Cancel and Escape keep everything',
    fn: async (ctx) => {
      const kept = await generatedSession(ctx, 'confirm keep', 3);
      const doomed = await generatedSession(ctx, 'confirm delete', 2);
      await withPage(
        ctx,
        async (page) => {
          await openPage(page, ctx, '/sessions', 'Sessions');
          const before = (await ctx.call('list_sessions')).length;
          await page.getByRole('button', { name: 'Clear All' }).click();
          const dialog = page.getByRole('dialog', { name: 'Delete all sessions' });
          await dialog.waitFor();
          const text = await dialog.innerText();
          assert(/Delete all \d+ sessions and their [\d,]+ requests\?/.test(text), `the question reads ${text}`);
          await screenshot(page, 'reach-sessions-clear-all.png');
          await dialog.getByRole('button', { name: 'Cancel' }).click();
          await dialog.waitFor({ state: 'detached' });
          assert((await ctx.call('list_sessions')).length === before, 'Cancel on Clear All deleted sessions');

          const row = (name) => page.getByRole('row').filter({ hasText: name });
          await row(doomed.name).getByRole('button', { name: 'Delete', exact: true }).click();
          const one = page.getByRole('dialog', { name: 'Delete session' });
          await one.getByText(`Delete "${doomed.name}" and its 2 requests?`, { exact: false }).waitFor();
          await page.keyboard.press('Escape');
          await one.waitFor({ state: 'detached' });
          assert((await ctx.call('list_sessions')).some((s) => s.id === doomed.id), 'Escape deleted the session');

          await row(doomed.name).getByRole('button', { name: 'Delete', exact: true }).click();
          await one.getByRole('button', { name: 'Delete', exact: true }).click();
          await row(doomed.name).waitFor({ state: 'detached' });
          // The row goes before the delete has answered: the store is read once it has.
          await waitFor('the session to leave the store', async () =>
            !(await ctx.call('list_sessions')).some((s) => s.id === doomed.id));
          assert((await ctx.call('list_sessions')).some((s) => s.id === kept.id), 'the wrong session went');
        },
        SMALL,
      );
    },
  },
  {
    name: 'a stored column layout of [null] or an unknown id opens with the default columns; an unknown address shows a not-found page',
    fn: async (ctx) => {
      const session = await generatedSession(ctx, 'bad layout', 2);
      try {
        for (const value of ['[null]', JSON.stringify([{ id: 'assistant', visible: true, width: 100 }])]) {
          await ctx.call('set_ui_layout', { key: 'traffic_table_columns', value });
          await withPage(
            ctx,
            async (page) => {
              await openTraffic(page, ctx, session.name);
              await waitFor('two rows', async () => (await rows(page).count()) === 2);
              const ids = await headerCells(page).evaluateAll((els) => els.map((e) => e.dataset.column));
              assert(ids.join() === COLUMN_IDS.join(), `with ${value} the headers are ${ids}`);
              await page.getByRole('navigation', { name: 'Main' }).waitFor();
            },
            SMALL,
          );
        }
        await withPage(
          ctx,
          async (page) => {
            await page.goto(`${ctx.baseUrl}/#/assistant`);
            await page.getByRole('heading', { name: 'Page not found', level: 1 }).waitFor();
            await page.getByRole('navigation', { name: 'Main' }).waitFor();
            await page.getByRole('main').getByRole('link', { name: 'AI Assistant' }).click();
            await page.getByRole('heading', { name: 'AI Assistant', level: 1 }).waitFor();
            await page.goto(`${ctx.baseUrl}/#/assistant`);
            await page.getByRole('heading', { name: 'Page not found', level: 1 }).waitFor();
            await screenshot(page, 'reach-not-found.png');

            // A page that fails while drawing (here: a session list it cannot read) keeps the
            // sidebar and offers a way out.
            const unreadable = (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '[null]' });
            const failed = page.getByRole('heading', { name: 'This page could not be shown', level: 1 });
            const stored = async () =>
              Promise.all(
                ['traffic_table_columns', 'traffic_panel_widths', 'composer_panel_widths'].map((key) =>
                  ctx.call('get_ui_layout', { key }),
                ),
              );
            for (const way of ['Reset layout', 'Reload']) {
              await page.route('**/api/list_sessions', unreadable);
              await page.goto(`${ctx.baseUrl}/#/settings`);
              await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Sessions', exact: true }).click();
              await failed.waitFor();
              await page.getByRole('navigation', { name: 'Main' }).waitFor();
              if (way === 'Reset layout') {
                await screenshot(page, 'reach-page-error.png');
                // With the cause still there, the button puts every stored layout back to its
                // default and draws the page again, which fails again.
                await ctx.call('set_ui_layout', { key: 'traffic_table_columns', value: '[null]' });
                await ctx.call('set_ui_layout', { key: 'traffic_panel_widths', value: '[300,500]' });
                await ctx.call('set_ui_layout', { key: 'composer_panel_widths', value: '[300,500]' });
                let askedAgain = false;
                const asked = () => (askedAgain = true);
                page.on('request', (request) => request.url().endsWith('/api/list_sessions') && asked());
                await page.getByRole('button', { name: 'Reset layout' }).click();
                await waitFor('the stored layouts reset', async () => {
                  const [columns, traffic, composer] = await stored();
                  return columns !== '[null]' && JSON.parse(columns).length === COLUMN_IDS.length &&
                    traffic === '[220,640]' && composer === '[220,620]';
                });
                await waitFor('the page drawn again', async () => askedAgain);
                await failed.waitFor();
              }
              await page.unroute('**/api/list_sessions', unreadable);
              await page.getByRole('button', { name: way }).click();
              await page.getByRole('heading', { name: 'Sessions', level: 1 }).waitFor();
            }
          },
          SMALL,
        );
      } finally {
        await resetTrafficLayout(ctx);
      }
    },
  },
  {
    name: 'Diagnosis shows the chosen session\'s findings although the all-sessions answer comes late',
    fn: async (ctx) => {
      const busy = await generatedSession(ctx, 'findings', 60);
      await ctx.call('analyze_session', { sessionId: busy.id });
      const all = await ctx.call('list_findings', { sessionId: null, limit: 2000 });
      assert(all.length > 0, 'the analysed session gave no findings to be stale with');
      // Created last, so it is the session the page chooses first; it has no findings.
      const quiet = await ctx.call('create_session', { name: `E2E quiet ${Date.now()}` });
      await withPage(
        ctx,
        async (page) => {
          let lateAnswered = false;
          let releaseLate;
          const held = new Promise((r) => (releaseLate = r));
          await page.route('**/api/list_findings', async (route) => {
            const args = JSON.parse(route.request().postData() ?? '{}');
            if (args.sessionId != null) return route.continue();
            await held;
            const response = await route.fetch();
            await route.fulfill({ response });
            lateAnswered = true;
          });
          await openPage(page, ctx, '/diagnosis', 'Diagnosis');
          const select = page.getByLabel('Session');
          await waitFor('the sessions', async () => (await select.locator('option').count()) > 0);
          await select.selectOption(quiet.id);
          await page.getByText('No findings yet').waitFor();
          releaseLate();
          await waitFor('the late all-sessions answer', () => lateAnswered);
          await frames(page);
          assert((await page.getByText('No findings yet').count()) === 1, 'the late answer replaced the chosen session\'s findings');
          assert((await page.getByTestId('diagnosis-summary').count()) === 0, 'findings of other sessions are shown');
        },
        SMALL,
      );
    },
  },
  {
    name: 'at 1280 × 800 a row\'s Path is readable, "Columns ▾" covers no heading, and an invalid status filter says so',
    fn: async (ctx) => {
      const session = await capturingSession(ctx, 'path visible');
      try {
        const reply = await viaProxy(session.proxyPort, `http://127.0.0.1:${ctx.origins.httpPort}/json?colour=red`);
        assert(reply.status === 200, `origin answered ${reply.status}`);
        await waitFor('the exchange to be stored', async () => (await storedCount(ctx, session.id)) === 1);
        await resetTrafficLayout(ctx);
        await withPage(
          ctx,
          async (page) => {
            // The window's own size opens the page with the sessions panel collapsed; choosing a
            // session opens it, and the user closes it again.
            await openTraffic(page, ctx);
            assert(await page.getByRole('button', { name: 'Sessions ▸' }).isVisible(), 'the sessions panel is open at 1280');
            await chooseSession(page, session.name);
            await page.getByTitle('Collapse Sessions').click();
            await waitFor('the row', async () => (await rows(page).count()) === 1);
            const table = await page.getByTestId('traffic-table').boundingBox();
            const path = rows(page).first().locator('[data-column=path]');
            const shownPath = clip(await path.boundingBox(), table);
            assert(shownPath && shownPath.width >= 120, `only ${JSON.stringify(shownPath)} of the Path cell shows in ${JSON.stringify(table)}`);
            for (const id of ['method', 'status', 'host']) {
              const cell = clip(await rows(page).first().locator(`[data-column=${id}]`).boundingBox(), table);
              assert(cell && cell.width >= 100, `the ${id} cell shows ${JSON.stringify(cell)}`);
            }
            const columns = await page.getByRole('button', { name: 'Columns ▾' }).boundingBox();
            for (const cell of await headerCells(page).all()) {
              const box = await cell.boundingBox();
              assert(!overlaps(columns, box), `"Columns ▾" covers the heading ${await cell.innerText()}`);
            }
            await selectRowWhere(page, 'path', '/json');
            await screenshot(page, 'reach-traffic-1280x800.png');

            const filter = page.getByLabel('Filter traffic');
            for (const token of ['status:5xx', 'status:>=400', 'status:abc']) {
              await filter.fill(token);
              const chip = page.getByTestId('filter-chips').locator('[data-invalid=true]');
              await chip.waitFor();
              const problem = await page.getByTestId('filter-problem').innerText();
              assert(problem.startsWith(`${token} is not applied`), `the reason reads ${problem}`);
              // The store ignores the token, and the list says so by showing every row.
              await waitForSubtitle(page, '1 request');
            }
            await filter.fill('status:5xx');
            await screenshot(page, 'reach-traffic-invalid-filter.png');
            await filter.fill('status:200');
            await page.getByTestId('filter-chips').locator('[data-invalid=false]').waitFor();
            assert((await page.getByTestId('filter-problem').count()) === 0, 'a valid token is marked');
          },
          SMALL,
        );
      } finally {
        await ctx.call('stop_proxy');
      }
    },
  },
  {
    name: 'at 1280 × 800 Composer fills the height with a response panel wide enough, and "+ New Rule" fits its header',
    fn: (ctx) =>
      withPage(
        ctx,
        async (page) => {
          await ctx.call('set_ui_layout', { key: 'composer_panel_widths', value: '[220,620]' });
          await openPage(page, ctx, '/composer', 'Composer');
          await page.getByLabel('URL', { exact: true }).fill(`http://127.0.0.1:${ctx.origins.httpPort}/json?colour=blue`);
          await page.getByRole('button', { name: 'SEND' }).click();
          const panel = page.getByTestId('composer-response');
          await panel.getByText('OK', { exact: true }).waitFor();
          const panelBox = await panel.boundingBox();
          assert(panelBox.width >= 380, `the response panel is ${panelBox.width} px wide`);
          const footer = await page.getByTestId('status-footer').boundingBox();
          assert(footer.y - (panelBox.y + panelBox.height) <= 2, `the panels end at ${panelBox.y + panelBox.height}, the footer starts at ${footer.y}`);
          const code = await oneLine(page.getByTestId('composer-response-code'), 'the status');
          const size = await oneLine(page.getByTestId('composer-response-size'), 'the size');
          assert(inside(code, panelBox) && inside(size, panelBox), 'the status line leaves the panel');
          const tabs = panel.getByRole('tab');
          const first = await tabs.first().boundingBox();
          for (const tab of await tabs.all()) {
            const box = await tab.boundingBox();
            assert(Math.abs(box.y - first.y) < 1 && inside(box, panelBox), `the tab ${await tab.innerText()} is not on the tab line`);
          }
          await screenshot(page, 'reach-composer-1280x800.png');

          await openPage(page, ctx, '/rules', 'Rules');
          const header = await page.locator('main header').boundingBox();
          const button = await oneLine(page.getByRole('button', { name: '+ New Rule' }), '"+ New Rule"');
          assert(inside(button, header), `"+ New Rule" ${JSON.stringify(button)} leaves its header ${JSON.stringify(header)}`);
          await screenshot(page, 'reach-rules-header-1280x800.png');
        },
        SMALL,
      ),
  },
  {
    name: 'Escape closes the Composer\'s dialogs, Tab reaches Rules\' Import with a visible focus, and each page has one main',
    fn: (ctx) =>
      withPage(
        ctx,
        async (page) => {
          await openPage(page, ctx, '/composer', 'Composer');
          for (const [button, title] of [
            ['Save', 'Save Request'],
            ['Import cURL', 'Import cURL Command'],
            ['Manage Environments', 'Manage Environments'],
          ]) {
            await page.getByRole('button', { name: button, exact: true }).click();
            const dialog = page.getByRole('dialog', { name: title });
            await dialog.waitFor();
            await page.keyboard.press('Escape');
            await dialog.waitFor({ state: 'detached' });
          }

          await openPage(page, ctx, '/rules', 'Rules');
          await page.getByRole('button', { name: '+ New Rule' }).focus();
          const reached = [];
          for (let i = 0; i < 3; i++) {
            await page.keyboard.press('Tab');
            reached.push(await page.evaluate(() => document.activeElement?.textContent?.trim()));
            if (reached.at(-1) === 'Import') break;
          }
          assert(reached.at(-1) === 'Import', `Tab from "+ New Rule" reached ${reached.join(', ')}`);
          const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
          assert(outline !== 'none', 'the focused Import shows no focus');
          await screenshot(page, 'reach-rules-import-focus.png');

          for (const route of ROUTES) {
            await page.goto(`${ctx.baseUrl}/#${route}`);
            await page.getByRole('heading', { level: 1 }).first().waitFor();
            const mains = await page.locator('main').count();
            assert(mains === 1, `${route} has ${mains} main landmarks`);
          }
        },
        SMALL,
      ),
  },
  {
    name: 'Copy as cURL says "Copied" and leaves out hop-by-hop and framing headers; an export says where it went',
    fn: async (ctx) => {
      const session = await capturingSession(ctx, 'copy curl');
      try {
        const reply = await viaProxy(session.proxyPort, `http://127.0.0.1:${ctx.origins.httpPort}/json?colour=teal`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'Proxy-Connection': 'keep-alive', 'X-Trace': 'abc' },
          body: '{"a":1}',
        });
        assert(reply.status === 200, `origin answered ${reply.status}`);
        await waitFor('the exchange to be stored', async () => (await storedCount(ctx, session.id)) === 1);
        await withPage(
          ctx,
          async (page) => {
            await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ctx.baseUrl });
            await openTraffic(page, ctx, session.name);
            await selectRowWhere(page, 'path', '/json');
            await openTab(page, 'Request');
            const copy = page.getByTestId('event-inspector').getByRole('button', { name: 'Copy as cURL' });
            await copy.click();
            await page.getByTestId('event-inspector').getByRole('button', { name: 'Copied' }).waitFor();
            const text = await page.evaluate(() => navigator.clipboard.readText());
            assert(text.includes("-H 'X-Trace: abc'") && text.includes('Content-Type: application/json'), `copied ${text}`);
            for (const name of ['Host', 'Proxy-Connection', 'Connection', 'Content-Length', 'Transfer-Encoding']) {
              assert(!new RegExp(`-H '${name}:`, 'i').test(text), `the copied command carries ${name}: ${text}`);
            }
            await page.getByTestId('event-inspector').getByRole('button', { name: 'Copy as cURL' }).waitFor();

            const download = page.waitForEvent('download');
            await page.getByRole('button', { name: 'Export HAR' }).click();
            const name = (await download).suggestedFilename();
            await page.getByTestId('notice').getByText(`Downloaded ${name}`, { exact: false }).waitFor();
          },
          SMALL,
        );
      } finally {
        await ctx.call('stop_proxy');
      }
    },
  },
];
