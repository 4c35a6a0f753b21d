// Browser tests of the Composer page against the real program: send and read a response, cancel a
// send that hangs, import curl, save, history, a secret environment variable and Copy as….
import { createServer } from 'node:http';
import { waitFor } from '../harness.mjs';
import { viaProxy } from '../origin.mjs';
import { alerts, assert, capturingSession, openTraffic, rows, screenshot, withPage } from '../pages.mjs';

async function openComposer(page, ctx) {
  await page.goto(`${ctx.baseUrl}/#/composer`);
  await page.getByRole('heading', { name: 'Composer', level: 1 }).waitFor();
}

const responsePanel = (page) => page.getByTestId('composer-response');

/** A loopback server that accepts requests and never answers. */
async function startHangingOrigin() {
  const sockets = new Set();
  const server = createServer(() => undefined);
  server.on('connection', (s) => sockets.add(s));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/hang`,
    close: () =>
      new Promise((resolve) => {
        for (const s of sockets) s.destroy();
        server.close(resolve);
      }),
  };
}

/** A loopback server that answers every request at once and keeps its head and body size. */
async function startRecordingOrigin() {
  const received = [];
  const server = createServer((req, res) => {
    let size = 0;
    req.on('data', (chunk) => (size += chunk.length));
    req.on('end', () => {
      received.push({ method: req.method, headers: req.headers, size });
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end(`received ${size} bytes`);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/upload`,
    received,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

export const tests = [
  {
    name: 'a request is sent and its response read tab by tab',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        await openComposer(page, ctx);
        await page.getByLabel('URL', { exact: true }).fill(`http://127.0.0.1:${ctx.origins.httpPort}/json?colour=blue`);
        await page.getByText('Scheme').waitFor();
        await page.getByRole('button', { name: 'SEND' }).click();
        const panel = responsePanel(page);
        await panel.getByText('OK', { exact: true }).waitFor();
        assert((await panel.innerText()).includes('application/json'), 'content type on Overview');
        await panel.getByRole('tab', { name: 'Headers' }).click();
        await panel.getByText('set-cookie').waitFor();
        await panel.getByRole('tab', { name: 'Cookies' }).click();
        await panel.getByText('session=abc123').waitFor();
        await panel.getByRole('tab', { name: 'Body' }).click();
        // The query typed into the URL reaches the origin, which echoes it.
        await waitFor('the JSON body', async () => (await panel.innerText()).includes('blue'));
        await panel.getByRole('tab', { name: 'Raw' }).click();
        await panel.getByText('HTTP 200 OK').waitFor();
        await screenshot(page, 'composer-response.png');
      }),
  },
  {
    name: 'a POST asks for confirmation and a failure shows its text',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        await openComposer(page, ctx);
        await page.getByLabel('Method').fill('post');
        assert((await page.getByLabel('Method').inputValue()) === 'POST', 'method upper-cased');
        await page.getByLabel('URL', { exact: true }).fill('http://{{missingHost}}/x');
        await page.getByRole('button', { name: 'SEND' }).click();
        await page.getByText('This request may modify server data.').waitFor();
        await page.getByRole('button', { name: 'Send', exact: true }).click();
        await page.getByRole('alert').getByText('Missing environment variable: missingHost').waitFor();
      }),
  },
  {
    name: 'Cancel Request stops a send that hangs',
    fn: async (ctx) => {
      const hanging = await startHangingOrigin();
      try {
        await withPage(ctx, async (page) => {
          await openComposer(page, ctx);
          await page.getByLabel('URL', { exact: true }).fill(hanging.url);
          await page.getByRole('button', { name: 'SEND' }).click();
          await page.getByRole('button', { name: 'Cancel Request' }).click();
          await page.getByRole('alert').getByText('Request cancelled.').waitFor();
          await page.getByRole('button', { name: 'SEND' }).waitFor();
          await page.getByRole('button', { name: 'History' }).click();
          await page.getByTestId('history-list').getByText('ERR').first().waitFor();
        });
      } finally {
        await hanging.close();
      }
    },
  },
  {
    name: 'a curl command is imported, saved and listed; history keeps the send',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        await openComposer(page, ctx);
        await page.getByRole('button', { name: 'Import cURL' }).click();
        const url = `http://127.0.0.1:${ctx.origins.httpPort}/text`;
        await page.getByLabel('Text to import').fill(`curl -X PUT '${url}' \\\n  -H 'X-Imported: yes'`);
        await page.getByRole('button', { name: 'Import', exact: true }).click();
        await waitFor('the imported method', async () => (await page.getByLabel('Method').inputValue()) === 'PUT');
        assert((await page.getByLabel('URL', { exact: true }).inputValue()) === url, 'imported URL');
        await page.getByRole('tab', { name: 'Headers' }).click();
        assert((await page.locator('input[value="X-Imported"]').count()) === 1, 'imported header row');

        await page.getByRole('button', { name: 'Import cURL' }).click();
        await page.getByLabel('Text to import').fill('curl -s');
        await page.getByRole('button', { name: 'Import', exact: true }).click();
        await page.getByText('Could not find a URL in the pasted command.').waitFor();
        await page.getByRole('button', { name: 'Cancel' }).click();

        const name = `Imported ${Date.now()}`;
        await page.getByRole('button', { name: 'Save', exact: true }).click();
        await page.getByLabel('Request name').fill(name);
        await page.getByLabel('Request name').press('Enter');
        await page.getByTestId('saved-list').getByText(name).waitFor();

        await page.keyboard.press('Control+Enter');
        await page.getByTestId('composer-response').getByText('OK', { exact: true }).waitFor();
        await page.getByRole('button', { name: 'History' }).click();
        await page.getByTestId('history-list').getByText(url).first().waitFor();

        await page.getByRole('button', { name: 'New Request' }).click();
        assert((await page.getByLabel('URL', { exact: true }).inputValue()) === '', 'new request is empty');
        await page.getByRole('button', { name: 'Saved' }).click();
        await page.getByTestId('saved-list').getByText(name).click();
        assert((await page.getByLabel('URL', { exact: true }).inputValue()) === url, 'saved request opens');
      }),
  },
  {
    name: 'a refused import or send shows the sentence of the refusal, never a bare "Invalid request."',
    fn: (ctx) =>
      withPage(
        ctx,
        async (page) => {
          const tooMany = 'The list `headers` has more than 10,000 entries; the limit is 10,000.';
          const url = `http://127.0.0.1:${ctx.origins.httpPort}/text`;
          const headerOptions = Array.from({ length: 10001 }, (_, i) => ` -H 'X-${i}: v'`).join('');
          await openComposer(page, ctx);
          await page.getByRole('button', { name: 'Import cURL' }).click();
          await page.getByLabel('Text to import').fill(`curl '${url}'${headerOptions}`);
          await page.getByRole('button', { name: 'Import', exact: true }).click();
          await page.getByRole('dialog').getByText(tooMany).waitFor();
          await screenshot(page, 'composer-import-refused.png');
          await page.getByRole('button', { name: 'Cancel' }).click();

          // A request holding more than the bridge takes (as an import made before the limit did):
          // the bridge refuses the send before it runs, and the page says why.
          const imported = await ctx.call('import_curl_command', { command: `curl '${url}'` });
          imported.headers = Array.from({ length: 10001 }, (_, i) => ({ name: `X-${i}`, value: 'v', enabled: true }));
          await page.route('**/api/import_curl_command', (route) =>
            route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(imported) }));
          const historyBefore = (await ctx.call('list_composer_history')).length;
          await page.getByRole('button', { name: 'Import cURL' }).click();
          await page.getByLabel('Text to import').fill(`curl '${url}'`);
          await page.getByRole('button', { name: 'Import', exact: true }).click();
          await page.getByRole('dialog').waitFor({ state: 'detached' });
          await page.getByRole('button', { name: 'SEND' }).click();
          await page.getByRole('alert').getByText(tooMany).waitFor();
          assert((await alerts(page)).every((text) => text !== 'Invalid request.'), 'a bare "Invalid request." is shown');
          assert((await ctx.call('list_composer_history')).length === historyBefore, 'the refused send is in history');
          await screenshot(page, 'composer-send-refused.png');
        },
        { width: 1280, height: 800 },
      ),
  },
  {
    name: 'a secret variable is masked, chosen and substituted into Copy as…',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        await openComposer(page, ctx);
        const envName = `env-${Date.now()}`;
        await page.getByRole('button', { name: 'Manage Environments' }).click();
        await page.getByRole('button', { name: '+ New' }).click();
        await page.getByLabel('Environment name').fill(envName);
        await page.getByRole('button', { name: '+ Add variable' }).click();
        await page.getByLabel('Variable name').fill('token');
        await page.getByLabel('Secret').check();
        await page.getByLabel('Variable value').fill('s3cr3t');
        assert((await page.getByLabel('Variable value').getAttribute('type')) === 'password', 'secret value masked');
        await page.getByTitle('Reveal').click();
        assert((await page.getByLabel('Variable value').getAttribute('type')) === 'text', 'revealed');
        await page.getByRole('button', { name: 'Close' }).click();

        await waitFor('the environment in the selector', async () =>
          (await page.getByLabel('Environment').innerText()).includes(envName),
        );
        await page.getByLabel('Environment').selectOption({ label: envName });
        await page.getByLabel('URL', { exact: true }).fill(`http://127.0.0.1:${ctx.origins.httpPort}/text`);
        await page.getByRole('tab', { name: 'Authorization' }).click();
        await page.getByRole('button', { name: 'Bearer Token' }).click();
        await page.getByPlaceholder('Token (supports {{variables}})').fill('{{token}}');
        await page.getByRole('button', { name: 'Copy as…' }).click();
        const snippet = page.getByTestId('snippet-text');
        await snippet.getByText("-H 'Authorization: Bearer s3cr3t'").waitFor();
        await page.getByRole('button', { name: 'fetch', exact: true }).click();
        await waitFor('the fetch snippet', async () => (await snippet.innerText()).startsWith('fetch("http://127.0.0.1'));
        await page.getByRole('button', { name: 'SEND' }).click();
        await page.getByTestId('composer-response').getByText('OK', { exact: true }).waitFor();
        await screenshot(page, 'composer-snippets.png');
      }),
  },
  {
    name: 'Open in Composer carries a recorded exchange over, and the sidebar starts anew',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        const sessionName = `composer-open-${Date.now()}`;
        const session = await ctx.call('create_session', { name: sessionName });
        await ctx.call('set_dev_test_data_enabled', { enabled: true });
        await ctx.call('generate_dev_test_data', { sessionId: session.id, count: 3 });
        await openTraffic(page, ctx, sessionName);
        await rows(page).first().click();
        const id = await rows(page).first().getAttribute('data-event-id');
        const event = await ctx.call('get_traffic_event', { id });
        await page.getByRole('button', { name: 'Open in Composer' }).click();
        await page.getByRole('heading', { name: 'Composer', level: 1 }).waitFor();
        await waitFor('the opened URL', async () => (await page.getByLabel('URL', { exact: true }).inputValue()) === event.request.url);
        assert((await page.getByLabel('Method').inputValue()) === event.request.method, 'opened method');
        await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Traffic', exact: true }).click();
        await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Composer', exact: true }).click();
        await page.getByRole('heading', { name: 'Composer', level: 1 }).waitFor();
        assert((await page.getByLabel('URL', { exact: true }).inputValue()) === '', 'a new request after the sidebar');
      }),
  },
  {
    name: 'an upload past the capture limit opens without its body, says why, and is answered when sent',
    fn: async (ctx) => {
      const origin = await startRecordingOrigin();
      try {
        const session = await capturingSession(ctx, 'uncaptured upload');
        const upload = await viaProxy(session.proxyPort, origin.url, {
          method: 'POST',
          headers: { 'Content-Type': 'application/octet-stream', 'Content-Length': '20000000', Expect: '100-continue' },
          body: Buffer.alloc(20_000_000, 0x75),
        });
        assert(upload.status === 200 && origin.received[0]?.size === 20_000_000, `the upload was not answered: ${upload.status}`);
        await withPage(
          ctx,
          async (page) => {
            await openTraffic(page, ctx, session.name);
            await rows(page).first().click();
            // Replay exactly sends what Open in Composer gives: it is answered, not left waiting.
            await page.getByRole('button', { name: 'Replay ▾' }).click();
            await page.getByRole('button', { name: 'Replay exactly' }).click();
            await page.getByRole('button', { name: 'Replay', exact: true }).click();
            await page.getByRole('heading', { name: 'Original vs Replay' }).waitFor();
            await page.getByRole('button', { name: 'Back to Inspector' }).click();
            await page.getByRole('button', { name: 'Open in Composer' }).click();
            await page.getByRole('heading', { name: 'Composer', level: 1 }).waitFor();
            const notice = 'The request body was not captured (it was larger than the 10 MiB capture limit), so it is not sent.';
            await page.getByTestId('composer-body-not-captured').getByText(notice).waitFor();
            await page.getByRole('tab', { name: 'Headers' }).click();
            const names = await page
              .locator('input[type=checkbox][aria-label^="Enable "]')
              .evaluateAll((boxes) => boxes.map((b) => b.getAttribute('aria-label').slice('Enable '.length).toLowerCase()));
            assert(names.includes('content-type'), `the other headers came over: ${names}`);
            for (const framing of ['content-length', 'transfer-encoding', 'expect']) {
              assert(!names.includes(framing), `${framing} came over without its body: ${names}`);
            }
            await page.getByRole('button', { name: 'Copy as…' }).click();
            await page
              .getByTestId('snippet-text')
              .getByText('# body omitted from generated command: it was not captured (it was larger than the 10 MiB capture limit)')
              .waitFor();
            await screenshot(page, 'composer-body-not-captured.png');
            await page.getByRole('button', { name: 'SEND' }).click();
            await page.getByRole('button', { name: 'Send', exact: true }).click();
            await responsePanel(page).getByText('OK', { exact: true }).waitFor();
          },
          { width: 1280, height: 800 },
        );
        // The upload, the replay and the Composer's send, the last two without a body or its framing.
        assert(origin.received.length === 3, `the origin got ${origin.received.length} requests`);
        for (const sent of origin.received.slice(1)) {
          assert(sent.method === 'POST' && sent.size === 0, `a body was sent: ${JSON.stringify(sent)}`);
          assert(!('content-length' in sent.headers) && !('expect' in sent.headers), `framing sent: ${JSON.stringify(sent.headers)}`);
        }
      } finally {
        await origin.close();
      }
    },
  },
  {
    name: 'an HTTPS origin signed by the authority of NORVANTA_EXTRA_CA_FILE answers',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        await openComposer(page, ctx);
        await page.getByLabel('URL', { exact: true }).fill(`https://localhost:${ctx.origins.httpsPort}/secure`);
        await page.getByRole('button', { name: 'SEND' }).click();
        await responsePanel(page).getByText('OK', { exact: true }).waitFor();
      }),
  },
  {
    name: 'Clear history asks first: Cancel keeps every entry, the confirmation removes them all',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        await openComposer(page, ctx);
        await page.getByLabel('URL', { exact: true }).fill(`http://127.0.0.1:${ctx.origins.httpPort}/text`);
        await page.keyboard.press('Control+Enter');
        await responsePanel(page).getByText('OK', { exact: true }).waitFor();
        const before = await ctx.call('list_composer_history');
        assert(before.length > 0, 'no history to clear');
        // A clear asked for by Cancel would race the check of what is stored; the page's request
        // for it shows at once.
        const clearsAsked = [];
        page.on('request', (request) => request.url().endsWith('/api/clear_composer_history') && clearsAsked.push(request));
        await page.getByRole('button', { name: 'History' }).click();
        const dialog = page.getByRole('dialog', { name: 'Clear history' });
        await page.getByTestId('history-list').getByRole('button', { name: 'Clear', exact: true }).click();
        await dialog.waitFor();
        const entries = before.length === 1 ? '1 history entry' : `${before.length} history entries`;
        await dialog.getByText(`Delete all ${entries}? This cannot be undone.`).waitFor();
        await dialog.getByRole('button', { name: 'Cancel' }).click();
        await dialog.waitFor({ state: 'detached' });
        assert(clearsAsked.length === 0, 'Cancel asked to clear the history');
        assert((await ctx.call('list_composer_history')).length === before.length, 'Cancel cleared the history');
        assert((await page.getByTestId('history-list').getByRole('button').count()) > 1, 'the list went');

        await page.getByTestId('history-list').getByRole('button', { name: 'Clear', exact: true }).click();
        await dialog.getByRole('button', { name: 'Clear history' }).click();
        await page.getByTestId('history-list').getByText('No history yet').waitFor();
        assert((await ctx.call('list_composer_history')).length === 0, 'the history is still stored');
      }),
  },
];
