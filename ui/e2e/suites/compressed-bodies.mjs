// Browser tests of bodies sent with a content coding: Chromium, browsing through the proxy, fetches
// JSON coded with gzip and with Brotli; the inspector shows it decoded in the tree and the search,
// with the coding and the size on the wire (Raw keeps the coded bytes as captured), and so does the
// composer's response; the HAR export of that traffic with a failed request and a tunnel passes har-validator, holds the
// decoded texts and reads back to the same bodies.
import { curl, validateHar } from '../clients.mjs';
import { freePort, launchBrowser, waitFor } from '../harness.mjs';
import { CODED_JSON } from '../origin.mjs';
import { assert, capturingSession, openTab, openTraffic, screenshot, selectRowWhere, storedCount, withPage } from '../pages.mjs';

/** Chromium routed through the proxy (loopback included) opens the origin's page of coded fetches. */
async function browseCodedPage(ctx, proxyAddress) {
  const browser = await launchBrowser({ args: [`--proxy-server=http://${proxyAddress}`, '--proxy-bypass-list=<-loopback>'] });
  try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${ctx.origins.httpPort}/coded-page`);
    for (const coding of ['gzip', 'br']) {
      await waitFor(`the page's ${coding} fetch`, async () => (await page.locator(`#${coding}`).innerText()) !== '');
      const shown = await page.locator(`#${coding}`).innerText();
      assert(shown === `hello through ${coding}`, `the page got ${shown} for ${coding}`);
    }
  } finally {
    await browser.close();
  }
}

/** A session of its own in which Chromium loaded the page with its two coded fetches, and `more`
 * exchanges sent by `alsoSend(capture)`. */
async function codedCapture(ctx, label, { alsoSend = async () => {}, more = 0 } = {}) {
  const capture = await capturingSession(ctx, label);
  await browseCodedPage(ctx, capture.address);
  await alsoSend(capture);
  await waitFor('the page, its two fetches and the rest stored', async () => (await storedCount(ctx, capture.id)) >= 3 + more);
  await ctx.call('stop_proxy');
  return capture;
}

/** A request nobody answers and an HTTPS request through a tunnel, sent by curl through the proxy. */
async function failureAndTunnel(ctx, capture) {
  const proxy = ['-x', `http://127.0.0.1:${capture.proxyPort}`];
  await curl([...proxy, `http://127.0.0.1:${await freePort()}/nobody-listens`]);
  await curl([...proxy, '--cacert', ctx.origins.cert, `https://127.0.0.1:${ctx.origins.httpsPort}/secure`]);
}

const bytesText = (bytes) => Buffer.from(bytes).toString('utf8');

export const tests = [
  {
    name: 'gzip and Brotli JSON fetched by a page through the proxy show decoded in the tree and the search, with their wire size, and as captured on Raw',
    fn: async (ctx) => {
      const capture = await codedCapture(ctx, 'Coded bodies');

      await withPage(
        ctx,
        async (page) => {
          await openTraffic(page, ctx, capture.name);
          for (const coding of ['gzip', 'br']) {
            const id = await selectRowWhere(page, 'path', `/coded-json/${coding}`);
            const stored = (await ctx.call('get_traffic_event', { id })).response.body;
            assert(stored.kind === 'LOADED' && Buffer.from(stored.bytes).equals(CODED_JSON[coding].wire), `${coding}: the stored bytes are the coded ones`);

            let panel = await openTab(page, 'Response');
            const wire = CODED_JSON[coding].wire.length;
            await panel.getByTestId('body-decoding').getByText(`Decoded from ${coding} · ${wire} B on the wire`).waitFor();
            const tree = panel.getByTestId('json-view');
            await tree.getByText(`"hello through ${coding}"`).waitFor();
            await tree.getByText('Array (40)').waitFor();
            await tree.getByPlaceholder('Search in body…').fill('THROUGH');
            await waitFor('the search highlight', async () => (await tree.locator('mark').allInnerTexts()).includes('through'));
            if (coding === 'br') await screenshot(page, 'coded-body.png');

            // Raw is the message as captured: the coded bytes under the captured head.
            panel = await openTab(page, 'Raw');
            const raw = panel.getByTestId('raw-message').nth(1);
            await raw.getByText(/content-encoding: br|content-encoding: gzip/i).first().waitFor();
            await raw.getByText(`[binary, ${wire} bytes]`).waitFor();
            const dump = await raw.getByTestId('hex-dump').locator('pre').innerText();
            const hex = [...CODED_JSON[coding].wire.subarray(0, 16)].map((b) => b.toString(16).padStart(2, '0')).join(' ');
            assert(dump.startsWith(`00000000  ${hex}`), `${coding}: the raw dump starts ${dump.slice(0, 70)}`);
          }
        },
        { width: 1280, height: 800 },
      );
    },
  },
  {
    name: "the composer's response shows a Brotli JSON decoded, with its wire size",
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        await page.goto(`${ctx.baseUrl}/#/composer`);
        await page.getByLabel('URL', { exact: true }).fill(`http://127.0.0.1:${ctx.origins.httpPort}/coded-json/br`);
        await page.getByRole('button', { name: 'SEND' }).click();
        const panel = page.getByTestId('composer-response');
        await panel.getByText('OK', { exact: true }).waitFor();
        await panel.getByRole('tab', { name: 'Body' }).click();
        await panel.getByTestId('body-decoding').getByText(`Decoded from br · ${CODED_JSON.br.wire.length} B on the wire`).waitFor();
        await panel.getByTestId('json-view').getByText('"hello through br"').waitFor();
      }),
  },
  {
    name: 'the HAR export of coded bodies, a failure and a tunnel passes har-validator, holds the decoded texts with size and compression, and reads back to the same bodies',
    fn: async (ctx) => {
      const capture = await codedCapture(ctx, 'Coded HAR', { alsoSend: (c) => failureAndTunnel(ctx, c), more: 2 });

      const text = await ctx.call('export_session_har', { sessionId: capture.id, sanitize: false });
      const har = JSON.parse(text);
      const methods = har.log.entries.map((e) => `${e.request.method} ${e.response.status}`);
      assert(methods.some((m) => m.startsWith('CONNECT')), `a tunnel among ${methods}`);
      assert(methods.some((m) => / (0|502)$/.test(m)), `a failed request among ${methods}`);
      await validateHar(har, 'coded');
      for (const coding of ['gzip', 'br']) {
        const entry = har.log.entries.find((e) => e.request.url.endsWith(`/coded-json/${coding}`));
        const { content, bodySize } = entry.response;
        const { text: json, wire } = CODED_JSON[coding];
        assert(content.text === json && content.encoding === undefined, `${coding}: content.text ${content.text?.slice(0, 60)}`);
        assert(content.size === Buffer.byteLength(json), `${coding}: content.size ${content.size}`);
        assert(bodySize === wire.length && content.compression === content.size - wire.length, `${coding}: bodySize ${bodySize}, compression ${content.compression}`);
      }

      const imported = await ctx.call('import_har', { harJson: text, targetSessionId: null, sessionName: `${capture.name} again` });
      assert(imported.imported_count === har.log.entries.length, `imported ${imported.imported_count}`);
      const ids = (await ctx.call('get_session', { id: imported.session.id })).traffic_event_ids;
      for (const id of ids) {
        const event = await ctx.call('get_traffic_event', { id });
        const coding = /\/coded-json\/(gzip|br)$/.exec(event.request.url)?.[1];
        if (!coding) continue;
        const body = event.response.body;
        assert(body.kind === 'LOADED' && bytesText(body.bytes) === CODED_JSON[coding].text, `${coding}: the imported body`);
        assert(body.decoded === undefined, `${coding}: an imported decoded body is shown as it is (${JSON.stringify(body.decoded)})`);
      }
      await withPage(ctx, async (page) => {
        await openTraffic(page, ctx, imported.session.metadata.name);
        await selectRowWhere(page, 'path', '/coded-json/br');
        const panel = await openTab(page, 'Response');
        await panel.getByTestId('json-view').getByText('"hello through br"').waitFor();
      });
    },
  },
];
