// Browser tests of the Sessions page (create, rename, delete, clear, export, duplicate, import) and
// the Traffic page's HAR buttons, against the real program. Each test makes its own sessions under
// names of its own; the one that clears every session runs its own program.
import { execFileSync, spawn } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { curl, validateHar } from '../clients.mjs';
import { bridgeClient, freePort, LONGEST_STEP_MS, startProgram, tempDir, waitFor } from '../harness.mjs';
import { redirectFrom } from '../origin.mjs';
import { assert, capturingSession, newPage, openTraffic, screenshot, storedCount, withPage } from '../pages.mjs';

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

// The texts of the value cells (dates, counts, sizes) that the table breaks over more than one line.
async function brokenValues(page) {
  return page.locator('tbody tr').evaluateAll((rows) =>
    rows.flatMap((row) =>
      [...row.cells].slice(1, 6).flatMap((cell) => {
        const range = document.createRange();
        range.selectNodeContents(cell);
        const lines = new Set([...range.getClientRects()].map((rect) => Math.round(rect.top)));
        return lines.size > 1 ? [cell.innerText] : [];
      }),
    ),
  );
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

// Holds a Duplicate under way: as soon as the copy's session row is written, another connection
// takes the database's write lock between two of the copy's steps, and the copy waits, unlisted,
// until `letGo`. The copy's steps wait out a busy database; reads go on meanwhile.
const HOLD_COPY = `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=0, isolation_level=None)
copying = lambda: db.execute("SELECT COUNT(*) FROM sessions WHERE format = 'COPYING'").fetchall()[0][0] > 0
print('ready', flush=True)
while not copying():
    pass
while True:
    try:
        db.execute('BEGIN IMMEDIATE')
        break
    except sqlite3.OperationalError:
        if not copying():
            print('missed', flush=True)
            sys.exit(1)
print('held', flush=True)
sys.stdin.read()
db.execute('COMMIT')
`;

/**
 * Holds the next copy in the store at `dbFile` once the holder is ready: `held()` once the copy is
 * held, `letGo()` ends the hold.
 */
async function holdNextCopy(dbFile) {
  const holder = spawn('python3', ['-c', HOLD_COPY, dbFile], { stdio: ['pipe', 'pipe', 'inherit'] });
  let said = '';
  holder.stdout.on('data', (chunk) => {
    said += chunk;
  });
  const ended = new Promise((resolve) => holder.on('exit', resolve));
  const saidLine = (n) => said.split('\n').length > n || holder.exitCode !== null;
  await waitFor('the holder to be ready', async () => saidLine(1), 60000);
  return {
    held: async () => {
      await waitFor('the copy to be held', async () => saidLine(2), 60000);
      assert(said.trim() === 'ready\nheld', `the copy was not held under way: ${said.trim()} (exit ${holder.exitCode})`);
    },
    letGo: async () => {
      holder.stdin.end();
      await ended;
    },
    stop: () => holder.exitCode === null && holder.kill(),
  };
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
    name: 'one capture through the proxy with every credential name: the sanitised export holds none of their values, the plain one all, other names keep theirs, and har-validator accepts both',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        const run = Date.now().toString(36);
        const secrets = [];
        const kept = [];
        const secret = (label) => {
          secrets.push(`s-${label}-${run}`);
          return secrets.at(-1);
        };
        const keep = (label) => {
          kept.push(`k-${label}-${run}`);
          return kept.at(-1);
        };
        const pairs = (prefix, names, make) => names.map((n) => `${n}=${make(`${prefix}-${n}`)}`).join('&');
        const credentialQuery = ['api_key', 'key', 'sig', 'signature', 'X-Amz-Signature', 'X-Amz-Credential', 'passwd', 'pwd',
          'code', 'sid', 'jwt', 'access_token', 'client_secret', 'Password', 'session_id', 'auth', 'x_private_key', 'AWSAccessKeyId'];
        const credentialHeaders = ['X-API_KEY', 'X-Access-Key', 'X-Amz-Security-Token', 'X-Signature', 'X-Jwt', 'X-Passwd',
          'X-Key', 'X-Auth-Token', 'Authorization', 'X-Session-Sid', 'accessKey', 'X-PrivateKey'];
        const otherNames = ['page', 'keyword', 'monkey'];

        const capture = await capturingSession(ctx, 'Sanitised capture');
        const proxyPassword = `proxy-pw-${run}`;
        const proxy = ['-x', `http://127.0.0.1:${capture.proxyPort}`, '-U', `proxyuser:${proxyPassword}`];
        const origin = `http://127.0.0.1:${ctx.origins.httpPort}`;
        const headerArgs = (prefix) => [
          ...credentialHeaders.flatMap((n) => ['-H', `${n}: ${secret(`${prefix}-${n}`)}`]),
          ...otherNames.flatMap((n) => ['-H', `X-${n}: ${keep(`${prefix}-${n}`)}`]),
        ];

        // A JSON request, echoed back as the JSON response, with credentials in headers, query, cookie and Referer.
        const jsonBody = JSON.stringify({
          access_token: secret('json-access-token'),
          nested: { items: [{ Client_Secret: secret('json-client-secret'), page: keep('json-page') }] },
          keyword: keep('json-keyword'),
          auth: { user: secret('json-auth-user'), sid: secret('json-auth-sid') },
        });
        const query = `${pairs('q', credentialQuery, secret)}&${pairs('q', otherNames, keep)}`;
        await curl([...proxy, ...headerArgs('h'), '-b', `sid=${secret('cookie')}`,
          '-H', `Referer: http://${secret('ref-user')}:${secret('ref-pw')}@127.0.0.1/prev?token=${secret('ref-token')}&page=${keep('ref-page')}` +
            `#jwt=${secret('ref-fragment')}`,
          '-H', 'Content-Type: application/json', '--data-raw', jsonBody, `${origin}/echo/json-${run}?${query}`]);
        // A login form, echoed back.
        await curl([...proxy, '-H', 'Content-Type: application/x-www-form-urlencoded', '--data-raw',
          `user=${keep('form-user')}&password=${secret('form-password')}&keyword=${keep('form-keyword')}`, `${origin}/echo/login-${run}`]);
        // The proxy records request URLs without userinfo and fragment, as they travel; a Referer and a
        // Location carry them. A redirect whose Location has userinfo, a query token and a fragment token:
        redirectFrom(`/redirect-${run}`, `https://${secret('loc-user')}:${secret('loc-pw')}@app.example/cb?access_token=` +
          `${secret('loc-token')}&page=${keep('loc-page')}#access_token=${secret('frag-token')}&state=${keep('frag-state')}`);
        await curl([...proxy, `${origin}/redirect-${run}`]);
        await curl([...proxy, `http://127.0.0.1:${await freePort()}/nobody-listens`]);
        await curl([...proxy, '--cacert', ctx.origins.cert, `https://127.0.0.1:${ctx.origins.httpsPort}/secure`]);
        await waitFor('five stored exchanges', async () => (await storedCount(ctx, capture.id)) === 5);
        await ctx.call('stop_proxy');

        const plainText = await ctx.call('export_session_har', { sessionId: capture.id, sanitize: false });
        const proxyAuth = Buffer.from(`proxyuser:${proxyPassword}`).toString('base64');
        for (const value of [...secrets, ...kept, proxyAuth]) assert(plainText.includes(value), `the plain export lacks ${value}`);
        const plain = JSON.parse(plainText);
        const methods = plain.log.entries.map((e) => `${e.request.method} ${e.response.status}`).sort();
        assert(methods.some((m) => m.startsWith('CONNECT')), `a tunnel among ${methods}`);
        assert(methods.some((m) => / (0|502)$/.test(m)), `a failed request among ${methods}`);
        await validateHar(plain, 'plain');
        assertHarTimings(plain);

        await openSessions(page, ctx.baseUrl);
        const note = await page.getByTestId('sanitized-export-note').innerText();
        for (const word of ['passwd', 'pwd', 'access-key', 'private-key', 'credential', 'signature', 'jwt', 'key, sig, sid or code',
          '-key or -sid', 'X-Amz-', 'left out', 'accessKey', 'Location, Referer and the HTTP/2 :path', 'fragment', 'form fields',
          'JSON', 'byte order mark', '[REDACTED]@']) {
          assert(note.includes(word), `the note does not say ${word}: ${note}`);
        }
        const clean = await downloadOf(page, rowById(page, capture.id).getByRole('button', { name: 'Export sanitized' }));
        for (const value of [...secrets, proxyAuth]) assert(!clean.text.includes(value), `${value} stays in the sanitised export`);
        for (const value of kept) assert(clean.text.includes(value), `${value} is gone from the sanitised export`);
        const har = JSON.parse(clean.text);
        const json = har.log.entries.find((e) => e.request.url.includes('/echo/json-'));
        assert(
          JSON.parse(json.response.content.text).nested.items[0].Client_Secret === '[REDACTED]' &&
            JSON.parse(json.request.postData.text).auth === '[REDACTED]',
          `JSON bodies ${json.request.postData.text} ${json.response.content.text}`,
        );
        const redirect = har.log.entries.find((e) => e.response.status === 302);
        assert(
          redirect.response.redirectURL ===
            `https://[REDACTED]@app.example/cb?access_token=[REDACTED]&page=k-loc-page-${run}#access_token=[REDACTED]&state=k-frag-state-${run}`,
          redirect.response.redirectURL,
        );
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

        // A file that is not HAR: the store's message, and no session left behind.
        const notHar = unique('notes');
        await chooseFile(page, page.getByRole('button', { name: 'Import HAR (new session)' }), `${notHar}.har`, 'hello');
        await waitFor('the failure message', async () =>
          (await message(page).innerText()) === "Import failed: That doesn't look like a valid HAR file.");
        assert(!(await sessionNamed(ctx.call, notHar)), 'the refused import left no session');
      }),
  },
  {
    name: 'the Sessions page shows a running Duplicate, starts no second one, drops a deleted row at once and shows a copy whose source went; at 1280×800 no date, count or size is broken over two lines',
    fn: async (ctx) => {
      // A program of its own, whose store the test reads to see a copy being written.
      const data = tempDir('norvanta-e2e-sessions-');
      const program = await startProgram({ dataDir: data.dir });
      const call = bridgeClient(program.baseUrl);
      const copying = () =>
        execFileSync('sqlite3', [join(data.dir, 'norvanta.sqlite3'), "SELECT COUNT(*) FROM sessions WHERE format = 'COPYING'"])
          .toString()
          .trim() !== '0';
      const page = await newPage(ctx, { width: 1280, height: 800 });
      // Commands the page sends are held here until the test lets them go, and counted.
      const held = { duplicate_session: [], delete_session: [] };
      const sent = { duplicate_session: 0, delete_session: 0 };
      await page.route('**/api/*', (route) => {
        const command = new URL(route.request().url()).pathname.split('/').pop();
        if (!(command in held)) return route.continue();
        sent[command] += 1;
        held[command].push(route);
      });
      const letGo = async (command) => {
        await waitFor(`a held ${command}`, async () => held[command].length > 0);
        for (const route of held[command].splice(0)) await route.continue();
      };
      try {
        await call('set_dev_test_data_enabled', { enabled: true });
        const name = 'Checkout flow recorded on staging';
        const copyName = `${name} (copy)`;
        const source = await call('create_session', { name });
        await call('generate_dev_test_data', { sessionId: source.id, count: 10000 });
        await openSessions(page, program.baseUrl);
        const duplicate = rowById(page, source.id).getByRole('button', { name: /^Duplicat/ });

        // Running: "Duplicating…", disabled; a second click starts nothing.
        await duplicate.click();
        await waitFor('the busy button', async () => (await duplicate.innerText()) === 'Duplicating…');
        assert(await duplicate.isDisabled(), 'the running Duplicate is disabled');
        await duplicate.click({ force: true });
        await screenshot(page, 'sessions-duplicating.png');
        assert(held.duplicate_session.length === 1, `${held.duplicate_session.length} copies were started`);
        await letGo('duplicate_session');
        await waitFor('the duplicate message', async () =>
          (await message(page).innerText()) === `Duplicated "${name}" as "${copyName}".`, LONGEST_STEP_MS);
        assert((await duplicate.innerText()) === 'Duplicate' && !(await duplicate.isDisabled()), 'the button is back');
        assert(sent.duplicate_session === 1, `${sent.duplicate_session} copies were asked for`);
        const copies = (await call('list_sessions')).filter((s) => s.metadata.name === copyName);
        assert(copies.length === 1 && copies[0].metadata.request_count === 10000, `copies ${JSON.stringify(copies)}`);
        await rowById(page, copies[0].id).waitFor();
        const broken = await brokenValues(page);
        assert(broken.length === 0, `values broken over lines: ${JSON.stringify(broken)}`);

        // A confirmed Delete drops the row before the command has answered.
        await rowById(page, copies[0].id).getByRole('button', { name: 'Delete' }).click();
        await page.getByRole('dialog', { name: 'Delete session' }).getByRole('button', { name: 'Delete', exact: true }).click();
        await waitFor('the row to go', async () => (await rowById(page, copies[0].id).count()) === 0);
        assert(held.delete_session.length === 1, 'the row went while its delete was still on its way');
        await letGo('delete_session');
        await waitFor('the copy to leave the store', async () =>
          !(await call('list_sessions')).some((s) => s.id === copies[0].id));
        assert((await rowById(page, copies[0].id).count()) === 0, 'the row stays gone');

        // The source deleted while it is being copied: the page shows why there is no copy.
        await duplicate.click();
        await letGo('duplicate_session');
        await waitFor('the copy to be under way', async () => copying(), 60000);
        await call('delete_session', { id: source.id });
        await page
          .getByText('The session was not duplicated: The session was deleted while it was being copied.')
          .waitFor({ timeout: 60000 });
        assert(!(await call('list_sessions')).some((s) => s.metadata.name === copyName), 'no copy is listed');
        await screenshot(page, 'sessions-copy-source-deleted.png');
        assert(page.scriptErrors().length === 0, page.scriptErrors().join('\n'));
      } finally {
        await page.close();
        await program.stop();
        data.remove();
      }
    },
  },
  {
    name: 'the Sessions page shows a Duplicate under way after going to Traffic and back, and after a reload, until the copy is listed',
    fn: async (ctx) => {
      // A program of its own, whose store the test holds to keep a copy under way.
      const data = tempDir('norvanta-e2e-copy-');
      const program = await startProgram({ dataDir: data.dir });
      const call = bridgeClient(program.baseUrl);
      const page = await newPage(ctx, { width: 1280, height: 800 });
      const holders = [];
      try {
        await call('set_dev_test_data_enabled', { enabled: true });
        const sourceName = 'Catalogue browsing recorded on staging';
        const source = await call('create_session', { name: sourceName });
        await call('generate_dev_test_data', { sessionId: source.id, count: 10000 });
        await openSessions(page, program.baseUrl);
        const duplicate = rowById(page, source.id).getByRole('button', { name: /^Duplicat/ });
        const nav = page.getByRole('navigation', { name: 'Main' });
        const ways = [
          {
            back: 'going to Traffic and back',
            shot: 'return',
            leave: async () => {
              await nav.getByRole('link', { name: 'Traffic', exact: true }).click();
              await page.getByRole('heading', { name: 'Traffic', level: 1 }).waitFor();
              await nav.getByRole('link', { name: 'Sessions', exact: true }).click();
              await page.getByRole('heading', { name: 'Sessions', level: 1 }).waitFor();
            },
          },
          {
            back: 'a reload',
            shot: 'reload',
            leave: async () => {
              await page.reload();
              await page.getByRole('heading', { name: 'Sessions', level: 1 }).waitFor();
            },
          },
        ];
        for (const { back, shot, leave } of ways) {
          const before = new Set((await call('list_sessions')).map((s) => s.id));
          const hold = await holdNextCopy(join(data.dir, 'norvanta.sqlite3'));
          holders.push(hold);
          await duplicate.click();
          await hold.held();
          await leave();
          await waitFor(`"Duplicating…" after ${back}`, async () => (await duplicate.innerText()) === 'Duplicating…');
          assert(await duplicate.isDisabled(), `the Duplicate under way is enabled after ${back}`);
          await screenshot(page, `sessions-duplicating-after-${shot}.png`);

          // Let go: the button is back only once the copy is listed.
          await hold.letGo();
          const listedCopy = async () => {
            const ids = await page.locator('tbody tr').evaluateAll((rows) => rows.map((r) => r.dataset.sessionId));
            return ids.some((id) => !before.has(id));
          };
          await waitFor(`the copy to be listed after ${back}`, async () => {
            const text = await duplicate.innerText();
            const listed = await listedCopy();
            assert(text === 'Duplicating…' || listed, `"${text}" before the copy is listed after ${back}`);
            return listed && text === 'Duplicate';
          }, 120000);
          assert(!(await duplicate.isDisabled()), `the Duplicate is disabled once the copy is listed after ${back}`);
          // The page says how the copy ended, as it does for a copy it started and waited for.
          const said = `Duplicated "${sourceName}" as "${sourceName} (copy)".`;
          await waitFor(`the sentence of the copy's end after ${back}`, async () => (await message(page).innerText()) === said);
        }
        const copies = (await call('list_sessions')).filter((s) => s.id !== source.id);
        assert(copies.length === 2 && copies.every((c) => c.metadata.request_count === 10000), `copies ${JSON.stringify(copies)}`);
        assert(page.scriptErrors().length === 0, page.scriptErrors().join('\n'));
      } finally {
        for (const hold of holders) hold.stop();
        await page.close();
        await program.stop();
        data.remove();
      }
    },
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
