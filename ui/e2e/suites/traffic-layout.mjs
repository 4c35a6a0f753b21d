// Browser tests of the Traffic page at the window's own size and with large bodies: the inspector
// usable at 1280 × 800, panel minimums under drags and stored layouts, clicks taken while the filter
// box has the focus, notes stored however the field is left, and a 2 MB JSON response.
import { createServer } from 'node:http';
import { waitFor } from '../harness.mjs';
import { viaProxy } from '../origin.mjs';
import {
  alerts,
  assert,
  capturingSession,
  generatedSession,
  openTab,
  openTraffic,
  resetTrafficLayout,
  rows,
  screenshot,
  selectRowWhere,
  storedCount,
  withPage,
} from '../pages.mjs';

const SMALL = { width: 1280, height: 800 };
const LARGE = { width: 1920, height: 1080 };
// The Traffic page's panel minimums: sessions, list, inspector.
const MINIMUMS = [180, 320, 440];

const panel = (page, i) => page.locator(`[data-panel="${i}"]`);
// Rows found by their event, since rows of equal time may come back in another order at a poll.
const rowOf = (page, id) => page.locator(`[data-testid=traffic-rows] [role=row][data-event-id="${id}"]`);
const rowIds = (page) => rows(page).evaluateAll((els) => els.map((e) => e.dataset.eventId));
const widthOf = async (locator) => (await locator.boundingBox()).width;

/** Whether a box lies wholly inside another (a half pixel of rounding allowed). */
function inside(inner, outer) {
  return (
    inner.width > 0 &&
    inner.x >= outer.x - 0.5 &&
    inner.y >= outer.y - 0.5 &&
    inner.x + inner.width <= outer.x + outer.width + 0.5 &&
    inner.y + inner.height <= outer.y + outer.height + 0.5
  );
}

async function assertShownWithin(locator, outer, what) {
  const box = await locator.boundingBox();
  assert(box && inside(box, outer), `${what} is not wholly shown: ${JSON.stringify(box)} outside ${JSON.stringify(outer)}`);
}

/** The inspector's top bar, first tabs and a header value, all wholly inside the inspector and the window. */
async function assertInspectorUsable(page, viewport) {
  const window = { x: 0, y: 0, ...viewport };
  const inspectorBox = await panel(page, 2).boundingBox();
  assert(inside(inspectorBox, window), `the inspector panel leaves the window: ${JSON.stringify(inspectorBox)}`);
  assert(inspectorBox.width >= MINIMUMS[2] - 0.5, `the inspector is ${inspectorBox.width} px wide`);
  const inspector = page.getByTestId('event-inspector');
  for (const name of ['Open in Composer', 'Add to Journey ▾', 'Replay ▾', 'Bookmark this request']) {
    await assertShownWithin(inspector.getByRole('button', { name, exact: true }), inspectorBox, `the button "${name}"`);
  }
  const urlBox = await inspector.locator('span[title]').first().boundingBox();
  assert(urlBox.width >= 60, `the top bar leaves the URL ${urlBox.width} px`);
  for (const name of ['Overview', 'Request', 'Response', 'Headers']) {
    await assertShownWithin(inspector.getByRole('tab', { name, exact: true }), inspectorBox, `the tab "${name}"`);
  }
  const headers = await openTab(page, 'Headers');
  const value = headers.locator('[data-header] .font-mono', { hasText: /^application\/json$/ }).first();
  await assertShownWithin(value, inspectorBox, 'the Content-Type value');
  const valueBox = await value.boundingBox();
  // Readable: "application/json" on one line or two, not a column of single letters.
  assert(valueBox.height <= 34 && valueBox.width >= 80, `the header value is squeezed to ${JSON.stringify(valueBox)}`);
}

/** Drags the separator after panel `index` to the window's x position `toX`. */
async function dragSeparator(page, index, toX) {
  const box = await page.getByRole('separator').nth(index).boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width / 2, y);
  await page.mouse.down();
  await page.mouse.move(toX, y, { steps: 12 });
  await page.mouse.up();
}

async function storedPanelWidths(ctx) {
  return JSON.parse(await ctx.call('get_ui_layout', { key: 'traffic_panel_widths' }));
}

/** One exchange with the local origin's JSON through a proxy capturing into a new session. */
async function capturedJsonExchange(ctx, label) {
  const session = await capturingSession(ctx, label);
  const reply = await viaProxy(session.proxyPort, `http://127.0.0.1:${ctx.origins.httpPort}/json?colour=green`, {
    headers: { 'X-Api-Key': 'secret-key' },
  });
  assert(reply.status === 200, `origin answered ${reply.status}`);
  await waitFor('the exchange to be stored', async () => (await storedCount(ctx, session.id)) === 1);
  return session;
}

/** A local origin answering every request with one JSON text. */
async function jsonOrigin(text) {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(text);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}/items`,
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  };
}

/**
 * Clicks, inside the page, the first element matching `selector` whose text starts with `text`,
 * and measures the milliseconds until `done` (a selector) matches at least `count` elements and a
 * frame has been drawn: the page's own answer time, without the test driver's round trips.
 */
function timedClick(page, { selector, text, done, count = 1 }) {
  return page.evaluate(
    ({ selector, text, done, count }) =>
      new Promise((resolve, reject) => {
        const target = [...document.querySelectorAll(selector)].find((e) => e.textContent.startsWith(text));
        if (!target) return reject(new Error(`nothing to click: ${selector} "${text}"`));
        const started = performance.now();
        target.click();
        const check = () =>
          document.querySelectorAll(done).length >= count
            ? requestAnimationFrame(() => resolve(Math.round(performance.now() - started)))
            : requestAnimationFrame(check);
        check();
      }),
    { selector, text, done, count },
  );
}

/** A new session of `count` generated exchanges, open on the Traffic page at 1280 × 800 with every row listed. */
async function withGeneratedTraffic(ctx, label, count, fn) {
  const session = await generatedSession(ctx, label, count);
  await resetTrafficLayout(ctx);
  await withPage(
    ctx,
    async (page) => {
      await openTraffic(page, ctx, session.name);
      await waitFor(`${count} rows`, async () => (await rows(page).count()) === count);
      await fn(page, await rowIds(page));
    },
    SMALL,
  );
}

/** Waits until the page has painted what the last state change rendered. */
const nextFrames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

const viewportTests = [
  [SMALL, 'at 1280 × 800 (the window\'s own size)'],
  [LARGE, 'at 1920 × 1080'],
].map(([viewport, label]) => ({
  name: `${label} a selected event's inspector shows its top bar, tabs and a readable header value`,
  fn: async (ctx) => {
    const session = await capturedJsonExchange(ctx, `layout ${viewport.width}`);
    try {
      await resetTrafficLayout(ctx);
      await withPage(
        ctx,
        async (page) => {
          await openTraffic(page, ctx, session.name);
          await selectRowWhere(page, 'path', '/json');
          await assertInspectorUsable(page, viewport);
          if (viewport === LARGE) {
            // The default widths fit at this size and are kept as they are.
            assert((await widthOf(panel(page, 0))) === 220 && (await widthOf(panel(page, 1))) === 640, 'default widths changed at 1920');
          }
          await openTab(page, 'Overview');
          await screenshot(page, `traffic-layout-${viewport.width}x${viewport.height}-selected.png`);
        },
        viewport,
      );
    } finally {
      await ctx.call('stop_proxy');
    }
  },
}));

export const tests = [
  ...viewportTests,
  {
    name: 'a stored [220, 1200] layout opens usable at 1280 × 800, and a drag stops at each panel minimum',
    fn: async (ctx) => {
      const session = await capturedJsonExchange(ctx, 'squeeze');
      try {
        await ctx.call('set_ui_layout', { key: 'traffic_panel_widths', value: '[220,1200]' });
        await withPage(
          ctx,
          async (page) => {
            await openTraffic(page, ctx, session.name);
            await selectRowWhere(page, 'path', '/json');
            await waitFor('the stored layout to be applied', async () => (await widthOf(panel(page, 0))) === 220);
            await assertInspectorUsable(page, SMALL);
            await screenshot(page, 'traffic-layout-1280x800-stored-wide-list.png');

            // The list's separator dragged to the window's right edge: the inspector keeps its minimum.
            await dragSeparator(page, 1, SMALL.width - 2);
            const inspectorWidth = await widthOf(panel(page, 2));
            assert(Math.abs(inspectorWidth - MINIMUMS[2]) <= 0.5, `the inspector was dragged to ${inspectorWidth} px`);
            await assertInspectorUsable(page, SMALL);

            // Both separators dragged to the far left: the sessions and the list panel stop at theirs.
            await dragSeparator(page, 0, 0);
            await dragSeparator(page, 1, 0);
            const shown = [await widthOf(panel(page, 0)), await widthOf(panel(page, 1))];
            assert(shown.join() === MINIMUMS.slice(0, 2).join(), `panels dragged to ${shown}`);
            await waitFor('the dragged widths to be stored', async () => (await storedPanelWidths(ctx)).join() === shown.join());
          },
          SMALL,
        );
      } finally {
        await resetTrafficLayout(ctx);
        await ctx.call('stop_proxy');
      }
    },
  },
  {
    name: 'a click on a row or on "Search bodies" while the filter box has the focus acts on the first click',
    fn: (ctx) =>
      withGeneratedTraffic(ctx, 'filter focus', 6, async (page, ids) => {
        const filter = page.getByLabel('Filter traffic');
        // The last example token is shown only in the row of examples.
        const examples = page.getByText('bookmark:true', { exact: true });

        await filter.click();
        await examples.waitFor();
        const target = rowOf(page, ids[3]);
        await target.click();
        assert((await target.getAttribute('aria-selected')) === 'true', 'the row under the pointer was not selected by the first click');
        await page.getByTestId('event-inspector').waitFor();

        await filter.click();
        await examples.waitFor();
        await page.getByLabel('Search bodies').click();
        assert(await page.getByLabel('Search bodies').isChecked(), '"Search bodies" was not switched on by the first click');
        await page.getByPlaceholder('Text to find in bodies (can be slow on large sessions)').waitFor();
      }),
  },
  {
    name: 'a note typed then left by Escape or by selecting another row is stored, and the new row stays selected',
    fn: (ctx) =>
      withGeneratedTraffic(ctx, 'notes', 3, async (page, ids) => {
        const notesOf = async (id) => (await ctx.call('get_traffic_event', { id })).notes;
        const notesField = page.getByPlaceholder('e.g. Checkout failure');

        // Escape clears the selection while the note still has the focus.
        await rowOf(page, ids[0]).click();
        await openTab(page, 'Security');
        await notesField.fill('typed, then Escape');
        await page.keyboard.press('Escape');
        await page.getByText('No request selected').waitFor();
        await waitFor('the note left by Escape to be stored', async () => (await notesOf(ids[0])) === 'typed, then Escape');

        // Another row chosen while the note has the focus.
        await rowOf(page, ids[1]).click();
        await openTab(page, 'Security');
        await notesField.fill('typed, then another row');
        // The save is held until the new row is selected, so that its answer arrives after the
        // click as it does on a slow back end, and may not bring the old row back.
        let release;
        const held = new Promise((r) => (release = r));
        await page.route('**/api/set_traffic_notes', async (route) => {
          await held;
          await route.continue();
        });
        const saved = page.waitForResponse((r) => r.url().endsWith('/api/set_traffic_notes'));
        await rowOf(page, ids[2]).click();
        await waitFor('the clicked row selected', async () => (await rowOf(page, ids[2]).getAttribute('aria-selected')) === 'true');
        release();
        await saved;
        await page.unroute('**/api/set_traffic_notes');
        await waitFor('the note left for another row to be stored', async () => (await notesOf(ids[1])) === 'typed, then another row');
        await nextFrames(page);
        const selected = await rows(page).evaluateAll((els) => els.filter((e) => e.getAttribute('aria-selected') === 'true').map((e) => e.dataset.eventId));
        assert(selected.join() === ids[2], `after the note was stored the selection is ${selected}, not the row clicked`);

        // Back on the first row, its stored note is shown.
        await rowOf(page, ids[0]).click();
        await openTab(page, 'Security');
        await waitFor('the stored note in the field', async () => (await notesField.inputValue()) === 'typed, then Escape');
      }),
  },
  {
    name: 'a note whose save fails after Escape shows the failure, naming its request',
    fn: (ctx) =>
      withGeneratedTraffic(ctx, 'notes failing', 1, async (page, ids) => {
        const { method, url } = (await ctx.call('get_traffic_event', { id: ids[0] })).request;
        await page.route('**/api/set_traffic_notes', (route) =>
          route.fulfill({
            status: 500,
            contentType: 'application/json',
            body: JSON.stringify({ message: 'The notes could not be written.', technical_detail: 'refused by the test' }),
          }));
        await rowOf(page, ids[0]).click();
        await openTab(page, 'Security');
        await page.getByPlaceholder('e.g. Checkout failure').fill('never stored');
        await page.keyboard.press('Escape');
        await page.getByText('No request selected').waitFor();
        const expected = `The notes for ${method} ${url} were not saved: The notes could not be written.`;
        await waitFor('the failure to be shown', async () => (await alerts(page)).includes(expected));
        assert((await ctx.call('get_traffic_event', { id: ids[0] })).notes === null, 'a refused note was stored');
      }),
  },
  {
    name: 'a 2 MB JSON response opens in pages, its raw text is windowed and the page answers clicks',
    fn: async (ctx) => {
      const items = Array.from({ length: 30_000 }, (_, i) => ({ id: i, name: `item ${i}`, active: i % 2 === 0, tags: ['a', 'b'], owner: { id: i % 97 } }));
      const text = JSON.stringify(items);
      assert(text.length > 1.9e6 && text.length < 2.6e6, `the body is ${text.length} bytes`);
      const origin = await jsonOrigin(text);
      try {
        const session = await capturingSession(ctx, 'large json');
        const reply = await viaProxy(session.proxyPort, origin.url);
        assert(reply.status === 200 && reply.body.length === text.length, `origin answered ${reply.status} with ${reply.body.length} bytes`);
        await waitFor('the exchange to be stored', async () => (await storedCount(ctx, session.id)) === 1);
        await resetTrafficLayout(ctx);
        await withPage(
          ctx,
          async (page) => {
            await openTraffic(page, ctx, session.name);
            // The full record, after the list row's, decides whether the body still needs loading.
            const fullRecord = page.waitForResponse((r) => r.url().endsWith('/api/get_traffic_event'), { timeout: 30000 });
            await selectRowWhere(page, 'path', '/items');
            await fullRecord;
            await nextFrames(page);
            const inspector = page.getByTestId('event-inspector');
            const tree = inspector.getByTestId('json-view');

            const tabs = '[data-testid=event-inspector] [role=tab]';
            // A body the full record does not carry is loaded first, so that the timing below is the
            // tree's own (the tab is built afresh each time it is opened).
            // Under load the page may take long: it is waited for by what it shows (the tree, or
            // the offer to load the body), as long as the test's own time limit allows.
            await openTab(page, 'Response');
            const load = inspector.getByRole('button', { name: 'Load body' });
            await load.or(tree).first().waitFor({ timeout: 60000 });
            if (await load.isVisible()) await load.click();
            await tree.waitFor({ timeout: 60000 });
            await openTab(page, 'Overview');
            const opened = await timedClick(page, { selector: tabs, text: 'Response', done: '[data-testid=json-view] summary' });
            console.log(`     2 MB JSON tree drawn ${opened} ms after the Response tab was clicked`);
            await tree.getByText('Array (30000)', { exact: true }).waitFor({ timeout: 60000 });
            const objects = tree.locator('summary', { hasText: /^Object \(5\)$/ });
            assert((await objects.count()) === 100, `${await objects.count()} elements rendered, one page of 100 expected`);
            const nodes = await tree.locator('*').count();
            assert(nodes < 3000, `${nodes} elements in the tree`);
            await screenshot(page, 'traffic-layout-1280x800-large-json.png');

            const paged = await timedClick(page, {
              selector: '[data-testid=json-view] button',
              text: 'Show more',
              done: '[data-testid=json-view] summary',
              count: 201,
            });
            console.log(`     the next page of 100 drawn ${paged} ms after "Show more" was clicked`);
            assert((await objects.count()) === 200, `${await objects.count()} elements after one more page`);
            await tree.getByRole('button', { name: 'Show more (200 of 30,000 shown)' }).waitFor();

            const answered = await timedClick(page, { selector: tabs, text: 'Headers', done: '[data-header]' });
            console.log(`     the Headers tab drawn ${answered} ms after it was clicked`);

            for (const [tab, open] of [
              ['Response', () => inspector.getByRole('button', { name: 'Raw', exact: true }).click()],
              ['Raw', async () => undefined],
            ]) {
              await openTab(page, tab);
              await open();
              const windowed = inspector.getByTestId('windowed-text').first();
              await windowed.waitFor();
              const total = Number(await windowed.getAttribute('data-rows'));
              const rendered = await windowed.locator(':scope > div > div > div').count();
              assert(total > 1000 && rendered > 0 && rendered <= 60, `${tab}: ${rendered} of ${total} rows rendered`);
            }
          },
          SMALL,
        );
      } finally {
        await ctx.call('stop_proxy');
        await origin.close();
      }
    },
  },
];
