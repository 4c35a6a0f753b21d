// Browser tests of the Sessions page (create, rename, delete, clear, export, duplicate, import) and
// the Traffic page's HAR buttons, against the real program. Each test makes its own sessions under
// names of its own; the one that clears every session runs its own program.
import { readFile } from 'node:fs/promises';
import { curl, validateHar } from '../clients.mjs';
import { bridgeClient, freePort, startProgram, waitFor } from '../harness.mjs';
import { assert, capturingSession, newPage, openTraffic, storedCount, withPage } from '../pages.mjs';

const unique = (label) => `${label} ${Date.now().toString(36)}${Math.random().toString(36).slice(2, 6)}`;

/** A HAR text of `count` entries whose responses have `size` bytes each, the first one with credentials. */
function harText(count, size = 4, status = 200) {
  const entries = [];
  for (let i = 0; i < count; i++) {
    entries.push({
      startedDateTime: new Date(Date.UTC(2024, 0, 2, 3, 4, i)).toISOString(),
      time: 10,
      request: {
        method: 'GET',
        url: `https://api.example.com/items/${i}`,
        httpVersion: 'HTTP/1.1',
        cookies: [{ name: 'sid', value: 'cookie-secret' }],
        headers: [{ name: 'Authorization', value: 'Bearer header-secret' }],
        queryString: [],
        headersSize: -1,
        bodySize: 0,
      },
      response: {
        status,
        statusText: 'OK',
        httpVersion: 'HTTP/1.1',
        cookies: [],
        headers: [],
        content: { size, mimeType: 'text/plain', text: 'x'.repeat(Math.min(size, 64)) },
        redirectURL: '',
        headersSize: -1,
        bodySize: size,
      },
      cache: {},
      timings: { send: 1, wait: 2, receive: 3 },
    });
  }
  return JSON.stringify({ log: { version: '1.2', creator: { name: 'e2e', version: '1' }, entries } });
}

const row = (page, name) => page.locator('tbody tr', { has: page.getByRole('button', { name, exact: true }) });
const rowById = (page, id) => page.locator(`tbody tr[data-session-id="${id}"]`);
const message = (page) => page.getByRole('main').getByRole('status');

async function openSessions(page, baseUrl) {
  await page.goto(`${baseUrl}/#/sessions`);
  await page.getByRole('heading', { name: 'Sessions', level: 1 }).waitFor();
}

async function sessionNamed(call, name) {
  return (await call('list_sessions')).find((s) => s.metadata.name === name);
}

/** Clicks `button` and gives the download's file name and text. */
async function downloadOf(page, button) {
  const [download] = await Promise.all([page.waitForEvent('download'), button.click()]);
  const path = await download.path();
  return { name: download.suggestedFilename(), text: await readFile(path, 'utf8') };
}

async function chooseFile(page, trigger, name, text) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), trigger.click()]);
  await chooser.setFiles({ name, mimeType: 'application/json', buffer: Buffer.from(text) });
}

/** Every entry's send, wait and receive are non-negative and its time is the sum of the known timings. */
function assertHarTimings(har) {
  for (const entry of har.log.entries) {
    const t = entry.timings;
    for (const phase of ['send', 'wait', 'receive']) assert(t[phase] >= 0, `${phase} ${t[phase]} of ${entry.request.url}`);
    const sum = Object.entries(t)
      .filter(([key, value]) => key !== 'comment' && value >= 0)
      .reduce((total, [, value]) => total + value, 0);
    assert(Math.abs(entry.time - sum) < 1e-6, `time ${entry.time} is not the sum ${sum} of ${JSON.stringify(t)}`);
    assert(entry.serverIPAddress !== '', 'no empty serverIPAddress');
  }
}

export const tests = [
  {
    name: 'a sanitised export of traffic captured through the proxy hides proxy credentials and tokens, and every export passes har-validator',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        const capture = await capturingSession(ctx, 'Sanitised capture');
        const proxy = ['-x', `http://127.0.0.1:${capture.proxyPort}`, '-U', 'proxyuser:proxy-pw-secret'];
        const origin = `http://127.0.0.1:${ctx.origins.httpPort}`;
        await curl([...proxy, '-H', 'X-Auth-Token: auth-token-secret', `${origin}/json?access_token=query-token-secret&page=2`]);
        await curl([...proxy, `http://127.0.0.1:${await freePort()}/nobody-listens`]);
        await curl([...proxy, '--cacert', ctx.origins.cert, `https://127.0.0.1:${ctx.origins.httpsPort}/secure`]);
        await waitFor('three stored exchanges', async () => (await storedCount(ctx, capture.id)) === 3);
        await ctx.call('stop_proxy');

        const plainText = await ctx.call('export_session_har', { sessionId: capture.id, sanitize: false });
        assert(plainText.includes('auth-token-secret') && plainText.includes('query-token-secret'), 'the capture holds the secrets');
        const plain = JSON.parse(plainText);
        const methods = plain.log.entries.map((e) => `${e.request.method} ${e.response.status}`).sort();
        assert(methods.some((m) => m.startsWith('CONNECT')), `a tunnel among ${methods}`);
        assert(methods.some((m) => / (0|502)$/.test(m)), `a failed request among ${methods}`);
        await validateHar(plain, 'plain');
        assertHarTimings(plain);

        await openSessions(page, ctx.baseUrl);
        const note = await page.getByTestId('sanitized-export-note').innerText();
        assert(/Proxy-Authorization/.test(note) && /token, secret, password, session, api-key, apikey or auth/.test(note), note);
        const clean = await downloadOf(page, rowById(page, capture.id).getByRole('button', { name: 'Export sanitized' }));
        const secrets = ['proxy-pw-secret', Buffer.from('proxyuser:proxy-pw-secret').toString('base64'), 'auth-token-secret', 'query-token-secret'];
        for (const secret of secrets) assert(!clean.text.includes(secret), `${secret} stays in the sanitised export`);
        const har = JSON.parse(clean.text);
        const json = har.log.entries.find((e) => e.request.url.includes('/json'));
        assert(json.request.url === `${origin}/json?access_token=[REDACTED]&page=2`, json.request.url);
        assert(
          JSON.stringify(json.request.queryString) === '[{"name":"access_token","value":"[REDACTED]"},{"name":"page","value":"2"}]',
          JSON.stringify(json.request.queryString),
        );
        assert(json.request.headers.some((h) => h.name === 'X-Auth-Token' && h.value === '[REDACTED]'), 'the token header is redacted');
        await validateHar(har, 'sanitised');
        assertHarTimings(har);
      }),
  },
  {
    name: 'the Sessions page creates, renames with Enter, Escape and focus lost, and deletes',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        const name = unique('E2E created');
        await openSessions(page, ctx.baseUrl);
        await page.getByPlaceholder('New session name').fill(`  ${name}  `);
        await page.getByRole('button', { name: 'New Session', exact: true }).click();
        await row(page, name).waitFor();
        assert((await page.getByPlaceholder('New session name').inputValue()) === '', 'the name box is emptied');
        const id = (await sessionNamed(ctx.call, name)).id;

        // Escape and a lost focus end editing without a change; a blank Enter keeps editing.
        await row(page, name).getByRole('button', { name, exact: true }).click();
        const editor = rowById(page, id).getByLabel('Session name');
        await editor.fill('Not kept');
        await editor.press('Escape');
        await row(page, name).waitFor();
        await rowById(page, id).getByRole('button', { name, exact: true }).click();
        await editor.fill('Not kept either');
        await page.getByPlaceholder('New session name').click();
        await row(page, name).waitFor();
        await rowById(page, id).getByRole('button', { name, exact: true }).click();
        await editor.fill('   ');
        await editor.press('Enter');
        assert(await editor.isVisible(), 'a blank name keeps the row in editing');

        const renamed = `${name} renamed`;
        await editor.fill(`${renamed} `);
        await editor.press('Enter');
        await row(page, renamed).waitFor();
        assert((await ctx.call('get_session', { id })).metadata.name === renamed, 'the store has the new name');
        const firstRow = await page.locator('tbody tr').first().getAttribute('data-session-id');
        assert(firstRow === id, 'a renamed session moves to the top');

        await rowById(page, id).getByRole('button', { name: 'Delete' }).click();
        await page.getByRole('dialog', { name: 'Delete session' }).getByRole('button', { name: 'Delete', exact: true }).click();
        await waitFor('the row to go', async () => (await rowById(page, id).count()) === 0);
        assert(!(await sessionNamed(ctx.call, renamed)), 'the session is deleted');
      }),
  },
  {
    name: 'the Sessions page exports plain and sanitised HAR files under safe names, and writes sizes by its rule',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        const name = unique('Tracking example.com');
        const imported = await ctx.call('import_har', { harJson: harText(2, 768), sessionName: name });
        const id = imported.session.id;
        await openSessions(page, ctx.baseUrl);
        await rowById(page, id).waitFor();
        const cells = await rowById(page, id).locator('td').allInnerTexts();
        assert(cells[3] === '2' && cells[4] === '0' && cells[5] === '1.5 KB', `cells ${JSON.stringify(cells)}`);

        const safe = name.replace(/[^A-Za-z0-9-]+/g, '_');
        const plain = await downloadOf(page, rowById(page, id).getByRole('button', { name: 'Export', exact: true }));
        assert(plain.name === `${safe}.har`, `file name ${plain.name}`);
        assert(plain.text === (await ctx.call('export_session_har', { sessionId: id, sanitize: false })), 'text unchanged');
        assert(plain.text.includes('header-secret') && plain.text.includes('cookie-secret'), 'plain keeps values');

        const clean = await downloadOf(page, rowById(page, id).getByRole('button', { name: 'Export sanitized' }));
        assert(clean.name === `${safe}.sanitized.har`, `file name ${clean.name}`);
        const har = JSON.parse(clean.text);
        assert(har.log.entries.length === 2, 'two entries');
        assert(!clean.text.includes('header-secret') && !clean.text.includes('cookie-secret'), 'credentials hidden');
        assert(har.log.entries[0].request.headers[0].value === '[REDACTED]', 'header redacted');
      }),
  },
  {
    name: 'the Sessions page duplicates a session and imports files as new sessions or into a row',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        const name = unique('E2E demo');
        const source = await ctx.call('import_har', { harJson: harText(3, 10, 404), sessionName: name });
        await openSessions(page, ctx.baseUrl);
        await rowById(page, source.session.id).waitFor();
        const errorsCell = rowById(page, source.session.id).locator('td').nth(4);
        assert((await errorsCell.getAttribute('class')).includes('rose'), 'errors above 0 are rose');

        await rowById(page, source.session.id).getByRole('button', { name: 'Duplicate' }).click();
        await waitFor('the duplicate message', async () =>
          (await message(page).innerText()) === `Duplicated "${name}" as "${name} (copy)".`);
        const copy = await sessionNamed(ctx.call, `${name} (copy)`);
        assert(copy && copy.metadata.request_count === 3 && copy.metadata.error_count === 3, 'copy counters');
        await row(page, `${name} (copy)`).waitFor();

        // A new session named after the file, without its .har in any case.
        const fileBase = unique('Capture');
        await chooseFile(page, page.getByRole('button', { name: 'Import HAR (new session)' }), `${fileBase}.HAR`, harText(2));
        await waitFor('the import message', async () =>
          (await message(page).innerText()) === `Imported 2 requests into "${fileBase}".`);
        await row(page, fileBase).waitFor();

        // Into a row: the message names the target session, not the file.
        await chooseFile(page, rowById(page, source.session.id).getByRole('button', { name: 'Import into' }), 'other.har', harText(1));
        await waitFor('the import-into message', async () =>
          (await message(page).innerText()) === `Imported 1 request into "${name}".`);
        assert((await ctx.call('get_session', { id: source.session.id })).metadata.request_count === 4, 'added to the row');
        assert(!(await sessionNamed(ctx.call, 'other')), 'no session named after the file');

        // A file that is not HAR: the store's message, and the new empty session it left.
        const notHar = unique('notes');
        await chooseFile(page, page.getByRole('button', { name: 'Import HAR (new session)' }), `${notHar}.har`, 'hello');
        await waitFor('the failure message', async () =>
          (await message(page).innerText()) === "Import failed: That doesn't look like a valid HAR file.");
        const left = await sessionNamed(ctx.call, notHar);
        assert(left && left.metadata.request_count === 0, 'the refused import left an empty session');
      }),
  },
  {
    name: 'the Sessions page clears every session without asking and shows its empty state',
    fn: async (ctx) => {
      const program = await startProgram();
      const call = bridgeClient(program.baseUrl);
      const page = await newPage(ctx);
      try {
        await call('create_session', { name: 'one' });
        await call('import_har', { harJson: harText(1), sessionName: 'two' });
        await openSessions(page, program.baseUrl);
        await row(page, 'two').waitFor();
        await page.getByRole('button', { name: 'Clear All' }).click();
        const dialog = page.getByRole('dialog', { name: 'Delete all sessions' });
        await dialog.getByText('Delete all 2 sessions and their 1 request?', { exact: false }).waitFor();
        await dialog.getByRole('button', { name: 'Delete all' }).click();
        await page.getByText('No sessions yet').waitFor();
        await page.getByText('Create one above, or start the proxy from Home.').waitFor();
        assert((await page.locator('table').count()) === 0, 'the table is gone');
        assert((await call('list_sessions')).length === 0, 'the store has no sessions');
        assert(page.scriptErrors().length === 0, page.scriptErrors().join('\n'));
      } finally {
        await page.close();
        await program.stop();
      }
    },
  },
  {
    name: "the Traffic page's Export HAR downloads the session and Import HAR adds a new session",
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        const name = unique('E2E traffic har');
        const imported = await ctx.call('import_har', { harJson: harText(2), sessionName: name });
        const id = imported.session.id;
        await openTraffic(page, ctx, name);
        const exported = await downloadOf(page, page.getByRole('button', { name: 'Export HAR' }));
        assert(exported.name === `norvanta-session-${id.slice(0, 8)}.har`, `file name ${exported.name}`);
        assert(JSON.parse(exported.text).log.entries.length === 2, 'two entries');
        assert(exported.text.includes('header-secret'), 'not sanitised by default');

        await page.getByLabel('Sanitize').check();
        const clean = await downloadOf(page, page.getByRole('button', { name: 'Export HAR' }));
        assert(!clean.text.includes('header-secret'), 'sanitised when ticked');

        const fileBase = unique('Browser capture');
        await chooseFile(page, page.getByRole('button', { name: 'Import HAR' }), `${fileBase}.har`, harText(3));
        await page.getByText(`Imported 3 requests as "${fileBase}".`).waitFor();
        const created = await sessionNamed(ctx.call, fileBase);
        assert(created && created.metadata.request_count === 3, 'the new session holds the entries');
      }),
  },
];
