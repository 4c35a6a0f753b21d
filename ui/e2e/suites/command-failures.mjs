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
  selectRowWhere,
  storedCount,
  waitForSubtitle,
  withPage,
} from '../pages.mjs';

/** Waits until one of the page's alerts reads `text`. */
async function alertShown(page, text) {
  await waitFor(`the alert "${text}"`, async () => (await alerts(page)).includes(text));
}

export const tests = [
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
        await waitForSubtitle(page, '1 requests');
        await page.locator('[role=row][data-event-id]').first().click();
        await alertShown(page, 'The WebSocket connection could not be loaded: Failed to fetch');
        assert((await page.getByText('WebSocket connection not found').count()) === 0, 'a failed lookup reads as not found');
        await page.locator('[data-testid=event-inspector]').waitFor(); // the handshake is still shown
      });
    },
  },
];
