// Browser tests of failed commands: whatever the back end refuses, or a bridge that is gone, shows
// its message where the user acted, and what was on screen stays as it was stored.
import { bridgeClient, startProgram, waitFor } from '../harness.mjs';
import { websocketViaProxy } from '../origin.mjs';
import {
  alerts,
  assert,
  capturingSession,
  generatedSession,
  openTab,
  openTraffic,
  resetTrafficLayout,
  selectRowWhere,
  storedCount,
  waitForSubtitle,
  withPage,
} from '../pages.mjs';

/** Waits until one of the page's alerts reads `text`. */
async function alertShown(page, text) {
  await waitFor(`the alert "${text}"`, async () => (await alerts(page)).includes(text));
}

const REFUSAL = 'Refused for the test.';

/** From now on the bridge answers `command` with a command error, as a refusing back end would. */
async function refuse(page, command) {
  await page.route(`**/api/${command}`, (route) =>
    route.fulfill({
      status: 400,
      contentType: 'application/json',
      body: JSON.stringify({ message: REFUSAL, technical_detail: 'answered by the test' }),
    }));
}

async function openSettings(page, ctx, section) {
  await page.goto(`${ctx.baseUrl}/#/settings`);
  await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: section, exact: true }).click();
}

/**
 * One refused command for each kind of control: the message is shown where the user acted, the
 * control shows what is stored, and the store is unchanged.
 */
const refusedControls = [
  {
    kind: 'a switch (HTTPS inspection)',
    command: 'set_https_inspection_enabled',
    prepare: (ctx) => ctx.call('set_https_inspection_enabled', { enabled: false }),
    open: (page, ctx) => openSettings(page, ctx, 'Proxy'),
    act: (page) => page.getByRole('checkbox', { name: /Decrypt HTTPS traffic/ }).click(),
    message: `The setting "Decrypt HTTPS traffic" was not saved: ${REFUSAL}`,
    check: async (page, ctx) => {
      const box = page.getByRole('checkbox', { name: /Decrypt HTTPS traffic/ });
      await waitFor('the switch usable again', () => box.isEnabled());
      assert(!(await box.isChecked()), 'the refused switch shows as on');
      assert((await ctx.call('is_https_inspection_enabled')) === false, 'the refused switch was stored');
    },
  },
  {
    kind: 'a form saved by a button (thresholds)',
    command: 'set_metric_thresholds',
    open: (page, ctx) => openSettings(page, ctx, 'Capture'),
    act: async (page) => {
      await page.getByLabel('Slow request threshold (ms)').fill('4321');
      await page.getByRole('button', { name: 'Save', exact: true }).click();
    },
    message: `The thresholds were not saved: ${REFUSAL}`,
    check: async (page, ctx) => {
      assert((await page.getByRole('button', { name: 'Saved ✓' }).count()) === 0, 'a refused save reads as saved');
      assert((await page.getByLabel('Slow request threshold (ms)').inputValue()) === '4321', 'the typed value was lost');
      assert((await ctx.call('get_metric_thresholds')).slow_ms !== 4321, 'the refused thresholds were stored');
    },
  },
  {
    kind: 'a list edited by a button (HTTPS exclusions)',
    command: 'set_https_exclusions',
    prepare: (ctx) => ctx.call('set_https_exclusions', { patterns: [] }),
    open: (page, ctx) => openSettings(page, ctx, 'Certificates'),
    act: async (page) => {
      await page.getByLabel('Exclusion pattern').fill('*.refused.example');
      await page.getByRole('button', { name: 'Add', exact: true }).click();
    },
    message: `The exclusions were not saved: ${REFUSAL}`,
    check: async (page, ctx) => {
      assert((await page.getByTestId('exclusions').innerText()).trim() === '', 'a refused exclusion shows as added');
      assert((await page.getByLabel('Exclusion pattern').inputValue()) === '*.refused.example', 'the typed pattern was lost');
      assert((await ctx.call('get_https_exclusions')).length === 0, 'the refused exclusion was stored');
    },
  },
  {
    kind: 'a dialog saving a record (the Composer\'s Save)',
    command: 'save_composer_request',
    open: (page, ctx) => page.goto(`${ctx.baseUrl}/#/composer`),
    act: async (page) => {
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      await page.getByLabel('Request name').fill('E2E refused save');
      await page.getByRole('dialog', { name: 'Save Request' }).getByRole('button', { name: 'Save', exact: true }).click();
    },
    message: `The request was not saved: ${REFUSAL}`,
    check: async (page, ctx) => {
      const dialog = page.getByRole('dialog', { name: 'Save Request' });
      assert(await dialog.getByRole('alert').isVisible(), 'the failure is not shown in the dialog');
      assert((await page.getByLabel('Request name').inputValue()) === 'E2E refused save', 'the typed name was lost');
      const saved = await ctx.call('list_saved_composer_requests');
      assert(!saved.some((r) => r.name === 'E2E refused save'), 'the refused request was stored');
    },
  },
  {
    kind: 'a list action (deleting a saved Composer request)',
    command: 'delete_saved_composer_request',
    prepare: (ctx) =>
      ctx.call('save_composer_request', {
        name: 'E2E kept request',
        description: null,
        tags: [],
        request: {
          id: '00000000-0000-4000-8000-0000000000e2', method: 'GET', url: 'http://127.0.0.1:9/kept',
          query_params: [], headers: [], cookies: [], body: { mode: 'NONE' },
          auth: { mode: 'NONE', token: null, username: null, password: null },
          proxy_mode: 'DIRECT', follow_redirects: true, timeout_ms: 30000, environment_id: null,
        },
      }),
    open: (page, ctx) => page.goto(`${ctx.baseUrl}/#/composer`),
    act: async (page) => {
      const row = page.getByTestId('saved-list').locator('[role=button]', { hasText: 'E2E kept request' }).first();
      await row.hover(); // the row's buttons show on hover
      await row.getByTitle('Delete').click();
    },
    message: `The saved request was not deleted: ${REFUSAL}`,
    check: async (page, ctx) => {
      assert((await page.getByTestId('saved-list').getByText('E2E kept request').count()) >= 1, 'a refused delete removed the row');
      const saved = await ctx.call('list_saved_composer_requests');
      assert(saved.some((r) => r.name === 'E2E kept request'), 'the refused delete removed the request');
    },
  },
  {
    kind: 'a layout drag (the Traffic page\'s panel widths)',
    command: 'set_ui_layout',
    prepare: (ctx) => resetTrafficLayout(ctx),
    open: async (page, ctx) => {
      await openTraffic(page, ctx);
      await waitFor('the stored panel width', async () => (await page.locator('[data-panel="0"]').boundingBox()).width === 220);
    },
    act: async (page) => {
      const separator = await page.getByRole('separator').first().boundingBox();
      await page.mouse.move(separator.x + 2, separator.y + 200);
      await page.mouse.down();
      await page.mouse.move(separator.x + 60, separator.y + 200, { steps: 5 });
      await page.mouse.up();
    },
    message: `The panel widths were not saved: ${REFUSAL}`,
    check: async (page, ctx) => {
      await waitFor('the stored width back', async () => (await page.locator('[data-panel="0"]').boundingBox()).width === 220);
      assert((await ctx.call('get_ui_layout', { key: 'traffic_panel_widths' })) === '[220,640]', 'the refused widths were stored');
    },
  },
];

export const tests = [
  ...refusedControls.map(({ kind, command, prepare, open, act, message, check }) => ({
    name: `${kind}: a refused ${command} shows its message and the stored state`,
    fn: async (ctx) => {
      await prepare?.(ctx);
      await withPage(ctx, async (page) => {
        await open(page, ctx);
        await refuse(page, command);
        await act(page);
        await alertShown(page, message);
        await check(page, ctx);
      });
    },
  })),
  {
    name: 'a session list that cannot be read is said on every page that offers a session picker',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        await refuse(page, 'list_sessions');
        const message = `The sessions could not be read: ${REFUSAL}`;
        for (const [route, heading] of [
          ['/performance', 'Performance'],
          ['/diagnosis', 'Diagnosis'],
          ['/ai-assistant', 'AI Assistant'],
        ]) {
          await page.goto(`${ctx.baseUrl}/#${route}`);
          await page.getByRole('heading', { name: heading, level: 1 }).waitFor();
          await alertShown(page, message);
        }
      }),
  },
  {
    name: 'a certificate status that cannot be read is said, never shown as not configured',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        await refuse(page, 'get_certificate_status');
        await openSettings(page, ctx, 'Certificates');
        await alertShown(page, `The certificate status could not be read: ${REFUSAL}`);
        assert((await page.getByTestId('certificate-status').innerText()).includes('Status unknown'), 'the status reads as known');
        assert((await page.getByRole('button', { name: 'Enable HTTPS Inspection' }).count()) === 0,
          'an unread status offers to generate an authority');
      }),
  },
  {
    name: 'saves the back end refuses show their message and change nothing',
    fn: async (ctx) => {
      const session = await generatedSession(ctx, 'refusals', 3);
      await withPage(ctx, async (page) => {
        await openTraffic(page, ctx, session.name);
        await waitForSubtitle(page, '3 requests');
        await selectRowWhere(page, 'status', /\d/);
        // The event goes away behind the page's back: every save on it is refused.
        await ctx.call('delete_session', { id: session.id });

        const bookmark = page.getByRole('button', { name: 'Bookmark this request' });
        await bookmark.click();
        await alertShown(page, 'The bookmark was not saved: Unable to load traffic history.');
        assert((await bookmark.getAttribute('aria-pressed')) === 'false', 'a refused bookmark shows as set');

        const panel = await openTab(page, 'Security');
        await panel.getByPlaceholder('e.g. Checkout failure').fill('never stored');
        await openTab(page, 'Overview'); // leaving the field saves the notes
        await alertShown(page, 'The notes were not saved: Unable to load traffic history.');

        const security = await openTab(page, 'Security');
        await security.getByPlaceholder('payment, production, bug…').fill('refused-tag');
        await security.getByRole('button', { name: 'Add', exact: true }).click();
        await waitFor('the refused tags', async () =>
          (await alerts(page)).some((a) => a.startsWith('The tags were not saved: ')));
        assert((await security.getByTestId('tags').innerText()).trim() === '', 'a refused tag shows as added');
        assert(
          (await security.getByPlaceholder('payment, production, bug…').inputValue()) === 'refused-tag',
          'the refused tag was cleared from its field',
        );
      });
    },
  },
  {
    name: 'with the bridge gone mid-session, a button says why it did nothing',
    fn: async (ctx) => {
      // A program of its own, stopped while its page is open.
      const program = await startProgram();
      try {
        const call = bridgeClient(program.baseUrl);
        await call('set_dev_test_data_enabled', { enabled: true });
        const session = await call('create_session', { name: 'E2E bridge gone' });
        await call('generate_dev_test_data', { sessionId: session.id, count: 2 });
        await withPage(ctx, async (page) => {
          await openTraffic(page, program.baseUrl, 'E2E bridge gone');
          await waitForSubtitle(page, '2 requests');
          await selectRowWhere(page, 'status', /\d/);
          await program.stop();

          const bookmark = page.getByRole('button', { name: 'Bookmark this request' });
          await bookmark.click();
          await waitFor('the failed bookmark', async () =>
            (await alerts(page)).some((a) => a.startsWith('The bookmark was not saved: ')));
          assert((await bookmark.getAttribute('aria-pressed')) === 'false', 'a failed bookmark shows as set');
        });
      } finally {
        await program.stop();
      }
    },
  },
  {
    name: 'a WebSocket view whose lookup fails says so, not that the connection is missing',
    fn: async (ctx) => {
      const live = await capturingSession(ctx, 'websocket');
      const received = await websocketViaProxy(live.proxyPort, `ws://127.0.0.1:${ctx.origins.httpPort}/chat`);
      assert(received.toString('latin1').startsWith('HTTP/1.1 101'), `upgrade answered ${received.toString('latin1').slice(0, 40)}`);
      await waitFor('the stored handshake', async () => (await storedCount(ctx, live.id)) === 1);
      await withPage(ctx, async (page) => {
        // The lookup fails as it would with the bridge gone, whatever the back end offers.
        await page.route('**/api/list_ws_connections', (route) => route.abort('connectionrefused'));
        await openTraffic(page, ctx, live.name);
        await waitForSubtitle(page, '1 request');
        await page.locator('[role=row][data-event-id]').first().click();
        await alertShown(page, 'The WebSocket connection could not be loaded: Failed to fetch');
        assert((await page.getByText('WebSocket connection not found').count()) === 0, 'a failed lookup reads as not found');
        await page.locator('[data-testid=event-inspector]').waitFor(); // the handshake is still shown
      });
    },
  },
];
