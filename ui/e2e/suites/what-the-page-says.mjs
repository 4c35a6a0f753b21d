// Browser tests of what the interface tells a user about the state it shows: the session the
// Traffic page lists (also with its sessions panel collapsed), a coded body as captured and as
// decoded, the way out of a refused session delete, captured requests the store could not keep,
// and an expired certificate authority with its dates and its replacement. The last two run a
// program of their own, whose data directory the test prepares or changes behind its back.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { bridgeClient, closeWithTest, startProgram, tempDir, waitFor } from '../harness.mjs';
import { CODED_JSON, viaProxy } from '../origin.mjs';
import {
  assert,
  capturingSession,
  expandSessions,
  generatedSession,
  openTab,
  openTraffic,
  selectRowWhere,
  storedCount,
  withPage,
} from '../pages.mjs';

const WINDOW = { width: 1280, height: 800 };

/** A program of its own on a data directory the test may prepare first; stopped when the test ends. */
async function ownProgram(ctx, prepare = () => {}) {
  const data = tempDir('norvanta-e2e-own-data-');
  closeWithTest(async () => data.remove());
  prepare(data.dir);
  const program = await startProgram({ dataDir: data.dir });
  return { program, dataDir: data.dir, call: bridgeClient(program.baseUrl) };
}

/** A page whose clipboard the test may read, on a browser context of its own. */
async function pageWithClipboard(ctx, baseUrl) {
  const context = await ctx.browser.newContext({ viewport: WINDOW });
  closeWithTest(() => context.close());
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: baseUrl });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const uncaught = [];
  page.on('pageerror', (e) => uncaught.push(e.message));
  page.uncaught = () => uncaught;
  return page;
}

async function openSettingsSection(page, baseUrl, name) {
  await page.goto(`${baseUrl}/#/settings`);
  await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name, exact: true }).click();
}

/** Whether the element's text lies wholly inside its own box (nothing of it cut off). */
const textFitsInside = (locator) =>
  locator.evaluate((element) => {
    const range = document.createRange();
    range.selectNodeContents(element);
    const text = range.getBoundingClientRect();
    const box = element.getBoundingClientRect();
    return text.height > 0 && text.top >= box.top - 0.5 && text.bottom <= box.bottom + 0.5 && text.left >= box.left - 0.5 && text.right <= box.right + 0.5;
  });

/** An authority for "Norvanta Local CA" that was valid for one day in January 2020, made with openssl. */
function writeExpiredAuthority(dataDir) {
  const tls = join(dataDir, 'tls');
  mkdirSync(tls, { recursive: true, mode: 0o700 });
  const work = tempDir('norvanta-e2e-expired-ca-');
  try {
    const at = (name) => join(work.dir, name);
    mkdirSync(at('db'));
    writeFileSync(at('db/index.txt'), '');
    writeFileSync(at('db/serial'), '01\n');
    writeFileSync(
      at('ca.cnf'),
      [
        '[ca]', 'default_ca = expired', '[expired]', `database = ${at('db/index.txt')}`, `serial = ${at('db/serial')}`,
        `new_certs_dir = ${at('db')}`, 'default_md = sha256', 'policy = any', 'x509_extensions = ext', '[any]',
        'commonName = supplied', '[ext]', 'basicConstraints = critical,CA:TRUE', 'keyUsage = critical,keyCertSign,cRLSign',
      ].join('\n'),
    );
    const key = join(tls, 'norvanta-ca-key.pem');
    execFileSync('openssl', ['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', key]);
    execFileSync('chmod', ['600', key]);
    execFileSync('openssl', ['req', '-new', '-key', key, '-subj', '/CN=Norvanta Local CA', '-out', at('req.csr')]);
    execFileSync('openssl', [
      'ca', '-batch', '-config', at('ca.cnf'), '-selfsign', '-keyfile', key, '-in', at('req.csr'), '-notext',
      '-out', join(tls, 'norvanta-ca.pem'), '-startdate', '20200101000000Z', '-enddate', '20200102000000Z',
    ], { stdio: 'ignore' });
  } finally {
    work.remove();
  }
}

export const tests = [
  {
    name: 'at 1280x800 the sessions panel opens collapsed, its strip reads Sessions whole, and the header names the session shown',
    fn: async (ctx) => {
      const first = await generatedSession(ctx, 'Named first', 2);
      const second = await generatedSession(ctx, 'Named second', 3);
      await withPage(
        ctx,
        async (page) => {
          await openTraffic(page, ctx);
          const strip = page.getByRole('button', { name: 'Sessions ▸' });
          await strip.waitFor();
          assert(await textFitsInside(strip), 'the collapsed strip cuts its label');
          // The page lists the most recently updated session, and says which one it is.
          const newest = (await ctx.call('list_sessions'))[0].metadata.name;
          const shown = page.getByTestId('shown-session');
          await waitFor('the shown session in the header', async () => (await shown.innerText()) === `Session: ${newest}`);

          await expandSessions(page);
          await page.locator('[data-testid=sessions-panel] button', { hasText: first.name }).click();
          await page.locator('button[title="Collapse Sessions"]').click();
          await strip.waitFor();
          await waitFor('the chosen session in the header', async () => (await shown.innerText()) === `Session: ${first.name}`);
          await waitFor('its count', async () => (await page.locator('main header p').first().innerText()) === '2 requests');
          assert(second.name !== first.name, 'two sessions');
        },
        WINDOW,
      );
    },
  },
  {
    name: 'a deflate body shows its coded bytes under the captured head on Raw, and decoded on Body',
    fn: async (ctx) => {
      const capture = await capturingSession(ctx, 'Deflate');
      const reply = await viaProxy(capture.proxyPort, `http://127.0.0.1:${ctx.origins.httpPort}/coded-json/deflate`);
      assert(reply.status === 200 && reply.body.equals(CODED_JSON.deflate.wire), 'the origin did not answer with the coded bytes');
      await waitFor('the exchange stored', async () => (await storedCount(ctx, capture.id)) === 1);
      await ctx.call('stop_proxy');
      const wire = CODED_JSON.deflate.wire;
      await withPage(
        ctx,
        async (page) => {
          await openTraffic(page, ctx, capture.name);
          await selectRowWhere(page, 'path', '/coded-json/deflate');

          let panel = await openTab(page, 'Raw');
          const response = panel.getByTestId('raw-message').nth(1);
          await response.getByTestId('hex-dump').waitFor();
          const text = await response.innerText();
          assert(/^HTTP\/1\.1 200 OK$/m.test(text) && /^Content-Encoding: deflate$/im.test(text), text.slice(0, 400));
          assert(text.includes(`[binary, ${wire.length} bytes]`), `the raw body is not the captured one: ${text.slice(0, 400)}`);
          assert(!text.includes('hello through deflate'), 'Raw shows the decoded text');
          const firstLine = (await response.getByTestId('hex-dump').locator('pre').innerText()).split('\n')[0];
          const hex = [...wire.subarray(0, 16)].map((b) => b.toString(16).padStart(2, '0')).join(' ');
          assert(firstLine.startsWith(`00000000  ${hex}`), `dump ${firstLine}, wire ${hex}`);

          panel = await openTab(page, 'Body');
          await panel.getByTestId('body-decoding').getByText(`Decoded from deflate · ${wire.length} B on the wire`).waitFor();
          await panel.getByTestId('json-view').getByText('"hello through deflate"').waitFor();
        },
        WINDOW,
      );
    },
  },
  {
    name: 'deleting the session the proxy records into is refused with the reason, and "Stop proxy and delete" does both',
    fn: async (ctx) => {
      const capture = await capturingSession(ctx, 'Recording into');
      await withPage(
        ctx,
        async (page) => {
          await page.goto(`${ctx.baseUrl}/#/sessions`);
          const row = page.locator(`tbody tr[data-session-id="${capture.id}"]`);
          await row.getByRole('button', { name: 'Delete', exact: true }).click();
          await page.getByRole('dialog').getByRole('button', { name: 'Delete', exact: true }).click();
          const refused = page.getByTestId('delete-refused');
          await refused.getByText('Stop the proxy before deleting the session it records into.').waitFor();
          assert((await ctx.call('get_proxy_status')).state === 'RUNNING', 'the refusal stopped the proxy');
          assert((await row.count()) === 1, 'the refused session left the list');

          // The delete is held on its way: the refusal goes with the row, not once the delete answers.
          const held = [];
          await page.route('**/api/delete_session', (route) => held.push(route));
          await refused.getByRole('button', { name: 'Stop proxy and delete' }).click();
          await waitFor('the delete to be sent', async () => held.length === 1);
          await row.waitFor({ state: 'detached' });
          assert((await refused.count()) === 0, 'the refusal stays while the delete runs');
          assert((await ctx.call('get_proxy_status')).state === 'STOPPED', 'the proxy still runs');
          for (const route of held) await route.continue();
          await page.unroute('**/api/delete_session');
          await waitFor('the session to leave the store', async () =>
            !(await ctx.call('list_sessions')).some((s) => s.id === capture.id));
          assert((await refused.count()) === 0 && (await row.count()) === 0, 'the refusal or the row came back after the delete');
        },
        WINDOW,
      );
    },
  },
  {
    name: 'captured requests the store refused are named on the Traffic footer in words, with the technical text in the diagnostics copy',
    fn: async (ctx) => {
      const own = await ownProgram(ctx);
      const session = await own.call('create_session', { name: 'Removed behind its back' });
      const started = await own.call('start_proxy', { port: 0, sessionId: session.id, enableHttpsInspection: false });
      const proxyPort = Number(started.address.split(':').pop());
      // Another program on the same database removes the session the proxy records into.
      execFileSync('python3', [
        '-c',
        'import sqlite3, sys; c = sqlite3.connect(sys.argv[1], timeout=10); c.execute("DELETE FROM sessions WHERE id = ?", (sys.argv[2],)); c.commit()',
        join(own.dataDir, 'norvanta.sqlite3'),
        session.id,
      ]);
      const reply = await viaProxy(proxyPort, `http://127.0.0.1:${ctx.origins.httpPort}/json`);
      assert(reply.status === 200, `the origin answered ${reply.status}`);
      await waitFor('the refusal counted', async () => (await own.call('get_diagnostics')).capture_failure_count === 1);

      const page = await pageWithClipboard(ctx, own.program.baseUrl);
      await openTraffic(page, own.program.baseUrl);
      const footer = page.getByTestId('capture-failures');
      await footer.waitFor({ timeout: 15000 });
      const sentence = await footer.innerText();
      assert(sentence === '1 captured request could not be stored: the session being recorded into no longer exists.', sentence);
      assert((await page.getByTestId('shown-session').innerText()) === 'All sessions', 'the header names no session');

      await openSettingsSection(page, own.program.baseUrl, 'Diagnostics');
      await page.getByRole('button', { name: 'Copy Diagnostics' }).click();
      await page.getByRole('button', { name: 'Copied ✓' }).waitFor();
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      assert(
        /^Captures not stored: 1 — last error: Norvanta: failed to persist traffic event .*FOREIGN KEY constraint failed$/m.test(copied),
        copied,
      );
      assert(page.uncaught().length === 0, page.uncaught().join('\n'));
    },
  },
  {
    name: "Settings shows an expired authority's dates and why it cannot be used, and Regenerate replaces it with a current one",
    fn: async (ctx) => {
      const own = await ownProgram(ctx, writeExpiredAuthority);
      const before = await own.call('get_certificate_status');
      assert(before.status === 'GENERATED' && before.expired === true, JSON.stringify(before));
      const page = await pageWithClipboard(ctx, own.program.baseUrl);
      await openSettingsSection(page, own.program.baseUrl, 'Certificates');
      const status = page.getByTestId('certificate-status');
      await waitFor('Certificate expired', async () => (await status.innerText()) === 'Certificate expired');
      const notBefore = page.getByTestId('certificate-not-before');
      const notAfter = page.getByTestId('certificate-not-after');
      assert((await notBefore.innerText()) === before.not_before && before.not_before.startsWith('2020-01-01'), await notBefore.innerText());
      assert((await notAfter.innerText()) === before.not_after && before.not_after.startsWith('2020-01-02'), await notAfter.innerText());
      const warning = page.getByRole('alert').filter({ hasText: 'expired on' });
      assert((await warning.innerText()).includes(`expired on ${before.not_after}`), await warning.innerText());

      await warning.getByRole('button', { name: 'Regenerate Certificate' }).click();
      await waitFor('Certificate generated', async () => (await status.innerText()) === 'Certificate generated');
      const after = await own.call('get_certificate_status');
      assert(after.expired === false && after.fingerprint_sha256 !== before.fingerprint_sha256, JSON.stringify(after));
      await waitFor('the new dates', async () => (await notAfter.innerText()) === after.not_after);
      assert((await notBefore.innerText()) === after.not_before, await notBefore.innerText());
      assert(Date.parse(after.not_before) <= Date.now() && Date.parse(after.not_after) > Date.now(), JSON.stringify(after));
      assert((await page.getByRole('alert').filter({ hasText: 'expired on' }).count()) === 0, 'the expiry warning stays');
      assert(page.uncaught().length === 0, page.uncaught().join('\n'));
    },
  },
];
