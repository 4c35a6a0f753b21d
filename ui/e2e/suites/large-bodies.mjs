// Browser tests of large bodies: a 10 MiB response selected in the Traffic list opens with its size
// and only the rows in view drawn, and the page answers the next click at once; a body the bridge
// refuses as too large (413) is reported by a sentence that names it and the limit.
import { createServer } from 'node:http';
import { waitFor } from '../harness.mjs';
import { viaProxy } from '../origin.mjs';
import {
  alerts,
  assert,
  capturingSession,
  openTab,
  openTraffic,
  resetTrafficLayout,
  rows,
  selectRowWhere,
  storedCount,
  withPage,
} from '../pages.mjs';

const TEN_MIB = 10 * 1024 * 1024;

/** A local origin answering every request with one body of the given type. */
async function bodyOrigin(body, contentType) {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': contentType, 'Content-Length': body.length });
    res.end(body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}/large`,
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  };
}

/** Lines of printable text, exactly 10 MiB. */
function largeText() {
  const line = 'the quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ\n';
  return Buffer.from(line.repeat(Math.ceil(TEN_MIB / line.length)).slice(0, TEN_MIB));
}

export const tests = [
  {
    name: 'a 10 MiB text response selected in the list shows its size, draws only the rows in view and the page answers the next click',
    fn: async (ctx) => {
      const body = largeText();
      const origin = await bodyOrigin(body, 'text/plain');
      try {
        const session = await capturingSession(ctx, 'ten mebibytes');
        const reply = await viaProxy(session.proxyPort, origin.url);
        assert(reply.status === 200 && reply.body.equals(body), `origin answered ${reply.status} with ${reply.body.length} bytes`);
        await waitFor('the exchange to be stored', async () => (await storedCount(ctx, session.id)) === 1);
        await resetTrafficLayout(ctx);
        await withPage(ctx, async (page) => {
          await openTraffic(page, ctx, session.name);
          await rows(page).first().waitFor();
          const fullRecord = page.waitForResponse((r) => r.url().endsWith('/api/get_traffic_event'), { timeout: 30000 });
          await selectRowWhere(page, 'path', '/large');
          await fullRecord;
          const inspector = page.getByTestId('event-inspector');
          await openTab(page, 'Response');
          const load = inspector.getByRole('button', { name: 'Load body' });
          if (await load.isVisible()) await load.click();
          const windowed = inspector.getByTestId('windowed-text').first();
          await windowed.waitFor({ timeout: 30000 });
          const total = Number(await windowed.getAttribute('data-rows'));
          const rendered = await windowed.locator(':scope > div > div > div').count();
          assert(total > 100_000 && rendered > 0 && rendered <= 60, `${rendered} of ${total} rows rendered`);
          const elements = await page.locator('*').count();
          assert(elements < 5000, `${elements} elements in the page with a 10 MiB body open`);
          // The page answers the click right after: the Headers tab is drawn and the body's rows are gone.
          await openTab(page, 'Headers');
          await inspector.locator('[data-header]').first().waitFor({ timeout: 5000 });
          assert((await inspector.getByTestId('windowed-text').count()) === 0, 'the body is still drawn after Headers was clicked');
        });
      } finally {
        await ctx.call('stop_proxy');
        await origin.close();
      }
    },
  },
  {
    name: 'notes larger than the bridge takes are refused with a sentence naming them and the limit',
    fn: async (ctx) => {
      const session = await capturingSession(ctx, 'too large');
      const origin = await bodyOrigin(Buffer.from('small'), 'text/plain');
      try {
        await viaProxy(session.proxyPort, origin.url);
        await waitFor('the exchange to be stored', async () => (await storedCount(ctx, session.id)) === 1);
        await withPage(ctx, async (page) => {
          await openTraffic(page, ctx, session.name);
          await selectRowWhere(page, 'path', '/large');
          await openTab(page, 'Security');
          const field = page.getByPlaceholder('e.g. Checkout failure');
          await field.fill('n'.repeat(3 * 1024 * 1024));
          await field.blur();
          const expected = 'The notes were not saved: The notes are too large for the browser bridge: the limit is 2 MiB.';
          await waitFor('the refusal to be shown', async () => (await alerts(page)).includes(expected));
          assert(!(await alerts(page)).some((a) => a.includes('Payload Too Large')), 'the bare status text is shown');
        });
      } finally {
        await ctx.call('stop_proxy');
        await origin.close();
      }
    },
  },
];
