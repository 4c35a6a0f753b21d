// Browser tests of large bodies: a 10 MiB text, JSON or binary response selected in the Traffic list
// opens with its size first and only what is in view drawn (text rows, the JSON tree's first page, the
// head of a hex dump), and the page answers the next click at once; a body the bridge
// refuses as too large (413) is reported by a sentence that names it and the limit.
import { createServer } from 'node:http';
import { waitFor } from '../harness.mjs';
import { viaProxy } from '../origin.mjs';
import {
  alerts,
  assert,
  capturingSession,
  LOADED_MACHINE_MS,
  openTab,
  openTraffic,
  resetTrafficLayout,
  rows,
  selectRowWhere,
  setFieldValue,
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

/** A JSON array of small records, just under 10 MiB (the capture limit). */
export function largeJson() {
  const items = [];
  let length = 2;
  for (let i = 0; length < TEN_MIB - 100; i++) {
    const item = JSON.stringify({ id: i, name: `item ${i}`, tags: ['a', 'b'] });
    items.push(item);
    length += item.length + 1;
  }
  return { body: Buffer.from(`[${items.join(',')}]`), count: items.length };
}

/** 10 MiB that are not UTF-8 (every byte value, over and over). */
export function largeBinary() {
  const body = Buffer.alloc(TEN_MIB);
  for (let i = 0; i < body.length; i++) body[i] = (i * 7 + 0x80) % 256;
  return body;
}

/** Checks on the Response tab of each kind of body: only what is in view is drawn. */
async function drawsTextRows(inspector) {
  const windowed = inspector.getByTestId('windowed-text').first();
  await windowed.waitFor({ timeout: 30000 });
  const total = Number(await windowed.getAttribute('data-rows'));
  const rendered = await windowed.locator(':scope > div > div > div').count();
  assert(total > 100_000 && rendered > 0 && rendered <= 60, `${rendered} of ${total} rows rendered`);
}

async function drawsJsonFirstPage(inspector, count) {
  const view = inspector.getByTestId('json-view');
  await view.waitFor({ timeout: 30000 });
  const more = view.getByRole('button', { name: `Show more (100 of ${count.toLocaleString('en-US')} shown)` });
  await more.waitFor({ timeout: 30000 });
  // The top array and its first page of records are open; deeper levels wait to be opened.
  const branches = await view.locator('details').count();
  assert(branches <= 1 + 100 * 2, `${branches} JSON branches drawn`);
}

async function drawsHexDumpHead(inspector) {
  const dump = inspector.getByTestId('hex-dump');
  await dump.waitFor({ timeout: 30000 });
  const lines = (await dump.locator('pre').innerText()).split('\n').length;
  assert(lines <= 512 / 16, `${lines} hex lines drawn`);
  assert((await dump.innerText()).includes(`${TEN_MIB.toLocaleString('en-US')} bytes`), 'the dump does not name the size');
}

const LARGE_BODIES = [
  { kind: 'text', contentType: 'text/plain', make: () => ({ body: largeText() }), check: (inspector) => drawsTextRows(inspector) },
  {
    kind: 'JSON',
    contentType: 'application/json',
    make: largeJson,
    check: (inspector, made) => drawsJsonFirstPage(inspector, made.count),
  },
  { kind: 'binary', contentType: 'application/octet-stream', make: () => ({ body: largeBinary() }), check: (inspector) => drawsHexDumpHead(inspector) },
];

export const tests = [
  ...LARGE_BODIES.map(({ kind, contentType, make, check }) => ({
    name: `a 10 MiB ${kind} response selected in the list shows its size first, draws only what is in view and the page answers the next click`,
    fn: async (ctx) => {
      const made = make();
      const origin = await bodyOrigin(made.body, contentType);
      try {
        const session = await capturingSession(ctx, `ten mebibytes of ${kind}`);
        const reply = await viaProxy(session.proxyPort, origin.url);
        assert(reply.status === 200 && reply.body.equals(made.body), `origin answered ${reply.status} with ${reply.body.length} bytes`);
        await waitFor('the exchange to be stored', async () => (await storedCount(ctx, session.id)) === 1);
        await resetTrafficLayout(ctx);
        await withPage(ctx, async (page) => {
          await openTraffic(page, ctx, session.name);
          await rows(page).first().waitFor();
          const fullRecord = page.waitForResponse((r) => r.url().endsWith('/api/get_traffic_event'), { timeout: 30000 });
          await selectRowWhere(page, 'path', '/large');
          await fullRecord;
          const inspector = page.getByTestId('event-inspector');
          // The overview comes first, with the size and none of the body drawn.
          const size = `${(made.body.length / (1024 * 1024)).toFixed(1)} MB`;
          await waitFor('the size in the overview', async () => (await inspector.innerText()).includes(size));
          await openTab(page, 'Response');
          const load = inspector.getByRole('button', { name: 'Load body' });
          if (await load.isVisible()) await load.click();
          await check(inspector, made);
          const elements = await page.locator('*').count();
          assert(elements < 5000, `${elements} elements in the page with a 10 MiB ${kind} body open`);
          // The page answers the click right after: the Headers tab is drawn and the body is gone.
          await openTab(page, 'Headers');
          await inspector.locator('[data-header]').first().waitFor({ timeout: 5000 });
          const bodyViews = inspector.locator('[data-testid=windowed-text], [data-testid=json-view], [data-testid=hex-dump]');
          assert((await bodyViews.count()) === 0, 'the body is still drawn after Headers was clicked');
        });
      } finally {
        await ctx.call('stop_proxy');
        await origin.close();
      }
    },
  })),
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
          // Drawing 3 MiB in the field takes the page a while on a busy machine: the steps wait for it.
          page.setDefaultTimeout(LOADED_MACHINE_MS);
          const field = page.getByPlaceholder('e.g. Checkout failure');
          await setFieldValue(field, 'n'.repeat(3 * 1024 * 1024));
          await field.blur();
          const expected = 'The notes were not saved: The notes are too large for the browser bridge: the limit is 2 MiB.';
          await waitFor('the refusal to be shown', async () => (await alerts(page)).includes(expected), LOADED_MACHINE_MS);
          assert(!(await alerts(page)).some((a) => a.includes('Payload Too Large')), 'the bare status text is shown');
        });
      } finally {
        await ctx.call('stop_proxy');
        await origin.close();
      }
    },
  },
];
