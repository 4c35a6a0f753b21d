// Browser tests of what the page saves as the user acts, done quickly while another program holds the
// database's write lock: every change ends stored and shown as made (none built on a stored value
// that a waiting save was about to replace), and the page says it is saving meanwhile.
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { bridgeClient, startProgram, tempDir, waitFor } from '../harness.mjs';
import { assert, generatedSession, newPage, openTab, openTraffic, screenshot, selectRowWhere, waitForSubtitle } from '../pages.mjs';

// Takes the write lock with BEGIN IMMEDIATE, says so, and keeps it until its input ends.
const HOLD_LOCK = `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=30, isolation_level=None)
db.execute('BEGIN IMMEDIATE')
print('held', flush=True)
sys.stdin.read()
db.execute('COMMIT')
`;

/** Another connection takes the write lock of the store at `dbFile`; `letGo()` ends the hold. */
export async function holdLock(dbFile) {
  const holder = spawn('python3', ['-c', HOLD_LOCK, dbFile], { stdio: ['pipe', 'pipe', 'inherit'] });
  let said = '';
  holder.stdout.on('data', (chunk) => (said += chunk));
  const ended = new Promise((resolve) => holder.on('exit', resolve));
  await waitFor('the lock to be held', async () => said.includes('held') || holder.exitCode !== null);
  assert(said.includes('held'), `the lock was not taken (exit ${holder.exitCode})`);
  return {
    letGo: async () => {
      holder.stdin.end();
      await ended;
    },
  };
}

/**
 * A program of its own (its store is the one locked) and a 1280×800 page on it. `act` runs while
 * another connection holds the lock; the lock goes once `act` returns, well within the back end's
 * busy timeout, and `check` then runs.
 */
async function behindHeldLock(ctx, { prepare, open, act, check }) {
  const data = tempDir('norvanta-e2e-lock-');
  const program = await startProgram({ dataDir: data.dir });
  try {
    const world = { ...ctx, baseUrl: program.baseUrl, call: bridgeClient(program.baseUrl) };
    const prepared = await prepare?.(world);
    const page = await newPage(world, { width: 1280, height: 800 });
    await open(page, world, prepared);
    const lock = await holdLock(join(data.dir, 'norvanta.sqlite3'));
    try {
      await act(page, world, prepared);
    } finally {
      await lock.letGo();
    }
    await check(page, world, prepared);
    const uncaught = page.scriptErrors();
    assert(uncaught.length === 0, uncaught.join('\n'));
  } finally {
    await program.stop();
    data.remove();
  }
}

const saving = (within) => within.getByRole('status').filter({ hasText: 'Saving…' });

/** Waits until `read()` gives `expected` (compared as JSON). */
async function waitForValue(what, read, expected) {
  await waitFor(`${what} to be ${JSON.stringify(expected)}`, async () => JSON.stringify(await read()) === JSON.stringify(expected));
}

export const tests = [
  {
    name: 'two tags added while the lock is held are both stored and shown, with Saving… meanwhile',
    fn: (ctx) =>
      behindHeldLock(ctx, {
        prepare: (world) => generatedSession(world, 'held tags', 2),
        open: async (page, world, session) => {
          await openTraffic(page, world, session.name);
          await waitForSubtitle(page, '2 requests');
          session.eventId = await selectRowWhere(page, 'status', /\d/);
          await openTab(page, 'Security');
        },
        act: async (page) => {
          const panel = page.getByRole('tabpanel');
          const field = panel.getByPlaceholder('payment, production, bug…');
          for (const tag of ['alpha', 'beta']) {
            await field.fill(tag);
            await field.press('Enter');
          }
          await waitForValue('the tags shown while the lock is held', () => panel.getByTestId('tags').innerText(), 'alpha\n×\nbeta\n×');
          await saving(panel).waitFor();
          await screenshot(page, 'tags-saving-behind-held-lock.png');
        },
        check: async (page, world, session) => {
          const panel = page.getByRole('tabpanel');
          await waitForValue('the stored tags', async () => (await world.call('get_traffic_event', { id: session.eventId })).tags.map((t) => t.name), ['alpha', 'beta']);
          await waitFor('the saving to end', async () => (await saving(panel).count()) === 0);
          assert((await panel.getByTestId('tags').innerText()) === 'alpha\n×\nbeta\n×', 'the tags shown are not the ones stored');
          // Shown again from the store: the Security tab of the same request after another one.
          await selectRowWhere(page, 'status', /\d/);
          const again = await openTab(page, 'Security');
          await waitForValue('the tags after a reselection', () => again.getByTestId('tags').innerText(), 'alpha\n×\nbeta\n×');
          // The store keeps a name once per request: adding it again shows it once, as stored.
          const field = again.getByPlaceholder('payment, production, bug…');
          await field.fill('alpha');
          await field.press('Enter');
          await waitForValue('the field after a name already there', () => field.inputValue(), '');
          assert((await again.getByTestId('tags').innerText()) === 'alpha\n×\nbeta\n×', 'a name already there was added again');
        },
      }),
  },
  {
    // The program keeps the exclusions beside the database, so no database lock holds their save:
    // the first save is held on its way instead, until both are added.
    name: 'two HTTPS exclusions added while the first save waits are both stored and shown',
    fn: (ctx) =>
      behindHeldLock(ctx, {
        prepare: (world) => world.call('set_https_exclusions', { patterns: [] }),
        open: async (page, world) => {
          await page.goto(`${world.baseUrl}/#/settings`);
          await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Certificates', exact: true }).click();
          await page.getByLabel('Exclusion pattern').waitFor();
        },
        act: async (page) => {
          const sent = [];
          let letFirstGo;
          const firstHeld = new Promise((resolve) => (letFirstGo = resolve));
          await page.route('**/api/set_https_exclusions', async (route) => {
            sent.push(JSON.parse(route.request().postData()).patterns);
            if (sent.length === 1) await firstHeld;
            await route.continue();
          });
          for (const pattern of ['*.first.example', '*.second.example']) {
            await page.getByLabel('Exclusion pattern').fill(pattern);
            await page.getByRole('button', { name: 'Add', exact: true }).click();
          }
          await saving(page).waitFor();
          assert(sent.length === 1, `a second save was sent beside the waiting one: ${JSON.stringify(sent)}`);
          letFirstGo();
          await waitFor('the second save', async () => sent.length === 2);
          assert(JSON.stringify(sent[1]) === JSON.stringify(['*.first.example', '*.second.example']), `then sent ${JSON.stringify(sent[1])}`);
        },
        check: async (page, world) => {
          const shown = async () => (await page.getByTestId('exclusions').locator('span.font-mono').allInnerTexts());
          await waitForValue('the stored exclusions', () => world.call('get_https_exclusions'), ['*.first.example', '*.second.example']);
          await waitFor('the saving to end', async () => (await saving(page).count()) === 0);
          assert(JSON.stringify(await shown()) === JSON.stringify(['*.first.example', '*.second.example']), `shown ${await shown()}`);
          await page.reload();
          await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Certificates', exact: true }).click();
          await waitForValue('the exclusions after a reload', shown, ['*.first.example', '*.second.example']);
        },
      }),
  },
  {
    name: 'a rule switched off and on while the lock is held ends on, stored and shown',
    fn: (ctx) =>
      behindHeldLock(ctx, {
        prepare: (world) =>
          world.call('create_rule', {
            rule: {
              id: '00000000-0000-0000-0000-000000000000',
              name: 'held switch',
              description: null,
              enabled: true,
              priority: 0,
              match_scope: 'REQUEST',
              condition_group: {
                logic: 'MATCH_ALL',
                conditions: [{ field: { field: 'PATH' }, operator: 'CONTAINS', value: '/e2e-held', case_insensitive: false }],
              },
              actions: [{ type: 'BLOCK' }],
              created_at: '2025-01-01T00:00:00Z',
              updated_at: '2025-01-01T00:00:00Z',
            },
          }),
        open: async (page, world) => {
          await page.goto(`${world.baseUrl}/#/rules`);
          await page.locator('[data-testid=rule-row]', { hasText: 'held switch' }).waitFor();
        },
        act: async (page) => {
          const row = page.locator('[data-testid=rule-row]', { hasText: 'held switch' });
          await row.getByRole('button', { name: 'Disable rule' }).click();
          await row.getByRole('button', { name: 'Enable rule' }).click();
          await row.getByRole('button', { name: 'Disable rule' }).waitFor();
          await saving(row).waitFor();
        },
        check: async (page, world) => {
          const row = page.locator('[data-testid=rule-row]', { hasText: 'held switch' });
          await waitFor('the saving to end', async () => (await saving(page).count()) === 0);
          assert((await world.call('list_rules'))[0].enabled === true, 'the rule is stored disabled');
          await row.getByRole('button', { name: 'Disable rule' }).waitFor();
        },
      }),
  },
];
