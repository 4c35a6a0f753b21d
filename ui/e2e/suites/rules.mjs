// Browser tests of the Rules page against the real program: the list, the editor with its save,
// delete and refusal, toggling, enabling all, reordering by dragging, saving after a toggle,
// export and import, the tester and the summary sentences. Rules are global: every test starts
// from no rules and deletes its own, so that other suites' traffic passes unchanged.
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { waitFor } from '../harness.mjs';
import { viaProxy } from '../origin.mjs';
import { assert, startProxyFor, withPage } from '../pages.mjs';

function rule(name, { priority = 0, actions = [{ type: 'BLOCK' }], conditions, logic = 'MATCH_ALL', scope = 'REQUEST' } = {}) {
  return {
    id: '00000000-0000-0000-0000-000000000000',
    name,
    description: null,
    enabled: true,
    priority,
    match_scope: scope,
    condition_group: {
      logic,
      conditions: conditions ?? [{ field: { field: 'PATH' }, operator: 'CONTAINS', value: `/e2e-${name}`, case_insensitive: false }],
    },
    actions,
    created_at: '2025-01-01T00:00:00Z',
    updated_at: '2025-01-01T00:00:00Z',
  };
}

async function deleteAllRules(ctx) {
  for (const r of await ctx.call('list_rules')) await ctx.call('delete_rule', { id: r.id });
}

/** Runs `fn` with no rules stored before and after it. */
async function withCleanRules(ctx, fn) {
  await deleteAllRules(ctx);
  try {
    await withPage(ctx, fn);
  } finally {
    await deleteAllRules(ctx);
  }
}

async function openRules(page, ctx) {
  await page.goto(`${ctx.baseUrl}/#/rules`);
  await page.getByRole('heading', { name: 'Rules', level: 1 }).waitFor();
  await waitFor('the list to load', async () => !(await page.getByText('Loading rules…').isVisible()));
}

const rowNames = (page) => page.locator('[data-testid=rule-row] span.truncate').allInnerTexts();
const countText = (page) => page.getByTestId('rule-count').innerText();
const rowByName = (page, name) => page.locator('[data-testid=rule-row]', { hasText: name });

async function waitForText(what, read, expected) {
  await waitFor(`${what} to read ${JSON.stringify(expected)}`, async () => JSON.stringify(await read()) === JSON.stringify(expected));
}

export const tests = [
  {
    name: 'the rule list shows the count, the first action and hits after live traffic',
    fn: (ctx) =>
      withCleanRules(ctx, async (page) => {
        await ctx.call('create_rule', {
          rule: rule('mocked', { priority: 5, actions: [{ type: 'MOCK_RESPONSE', spec: { status: 201, body: 'mocked' } }, { type: 'DELAY', ms: 1 }] }),
        });
        await ctx.call('create_rule', { rule: rule('untouched', { actions: [{ type: 'MODIFY_REQUEST_HEADERS', ops: [] }] }) });
        const session = await ctx.call('create_session', { name: 'E2E rules traffic' });
        const { proxyPort } = await startProxyFor(ctx, session.id);
        try {
          const reply = await viaProxy(proxyPort, `http://127.0.0.1:${ctx.origins.httpPort}/e2e-mocked`);
          assert(reply.status === 201 && reply.body.toString() === 'mocked', `mocked reply ${reply.status} ${reply.body}`);
        } finally {
          await ctx.call('stop_proxy');
        }
        await openRules(page, ctx);
        await waitForText('the count', () => countText(page), '2 rules');
        await waitForText('the names', () => rowNames(page), ['mocked', 'untouched']);
        const firstActions = await page.getByTestId('rule-first-action').allInnerTexts();
        assert(JSON.stringify(firstActions) === JSON.stringify(['mock response', 'modify request headers']), firstActions.join(','));
        // The hit is counted by the capture writer: reload until it shows.
        await waitFor('one hit', async () => {
          await page.reload();
          await page.getByTestId('rule-hits').first().waitFor();
          return (await page.getByTestId('rule-hits').allInnerTexts()).join('|') === '1 hit|0 hits';
        });
        await ctx.call('delete_rule', { id: (await ctx.call('list_rules'))[1].id });
        await page.reload();
        await waitForText('the count', () => countText(page), '1 rule');
        await page.getByRole('button', { name: 'Enable all' }).click();
        await waitForText('the strip', () => page.getByTestId('bulk-confirm').locator('span').innerText(), 'Enable all 1 rule?');
        await page.getByRole('button', { name: 'Cancel' }).click();
      }),
  },
  {
    name: 'a new rule is refused without conditions, then saved, selected and deleted',
    fn: (ctx) =>
      withCleanRules(ctx, async (page) => {
        await openRules(page, ctx);
        await waitForText('the count', () => countText(page), '0 rules');
        await page.getByText('No rules yet').waitFor();
        await page.getByRole('button', { name: '+ New Rule' }).click();
        const save = page.getByRole('button', { name: 'Save', exact: true });
        assert(await save.isEnabled(), 'a new rule can be saved at once');
        await save.click();
        await waitForText('the error bar', () => page.getByTestId('rules-error').locator('span').innerText(), "That rule isn't valid.");
        assert((await page.getByLabel('Rule name').inputValue()) === 'New Rule', 'the edited rule stays');

        await page.getByRole('button', { name: '+ Add condition' }).click();
        await page.getByLabel('Condition field').selectOption('PATH');
        await page.getByPlaceholder('value', { exact: true }).fill('/e2e-new');
        await page.getByRole('button', { name: '+ Add action' }).click();
        await page.getByLabel('Rule name').fill('Saved from the page');
        await save.click();
        await waitForText('the names', () => rowNames(page), ['Saved from the page']);
        await waitFor('Save disabled after saving', async () => !(await save.isEnabled()));
        await page.getByTestId('rules-error').waitFor({ state: 'detached' });
        const stored = await ctx.call('list_rules');
        assert(stored.length === 1 && stored[0].actions[0].type === 'BLOCK', JSON.stringify(stored));
        assert(await rowByName(page, 'Saved from the page').evaluate((el) => el.className.includes('bg-brand-50')), 'the saved rule is selected');

        await page.getByRole('button', { name: 'Delete', exact: true }).click();
        await waitForText('the count', () => countText(page), '0 rules');
        await page.getByText('Select a rule', { exact: true }).waitFor();
      }),
  },
  {
    name: 'toggle, enable and disable all, and Save after a toggle keeps the toggle',
    fn: (ctx) =>
      withCleanRules(ctx, async (page) => {
        await ctx.call('create_rule', { rule: rule('alpha', { priority: 2 }) });
        await ctx.call('create_rule', { rule: rule('beta', { priority: 1 }) });
        await openRules(page, ctx);
        await rowByName(page, 'alpha').click();
        await rowByName(page, 'alpha').getByRole('button', { name: 'Disable rule' }).click();
        await rowByName(page, 'alpha').getByRole('button', { name: 'Enable rule' }).waitFor();
        // Editing the name and saving must not switch the rule back on.
        await page.getByLabel('Rule name').fill('alpha renamed');
        await page.getByRole('button', { name: 'Save', exact: true }).click();
        await waitFor('the save', async () => (await ctx.call('list_rules')).some((r) => r.name === 'alpha renamed'));
        const renamed = (await ctx.call('list_rules')).find((r) => r.name === 'alpha renamed');
        assert(renamed.enabled === false, 'Save after a toggle kept the rule disabled');

        await page.getByRole('button', { name: 'Enable all' }).click();
        await waitForText('the strip', () => page.getByTestId('bulk-confirm').locator('span').innerText(), 'Enable all 2 rules?');
        await page.getByRole('button', { name: 'Cancel' }).click();
        assert((await ctx.call('list_rules')).filter((r) => r.enabled).length === 1, 'cancel changed nothing');
        await page.getByRole('button', { name: 'Enable all' }).click();
        await page.getByRole('button', { name: 'Confirm' }).click();
        await waitFor('all enabled', async () => (await ctx.call('list_rules')).every((r) => r.enabled));
        await page.getByRole('button', { name: 'Disable all' }).click();
        await page.getByRole('button', { name: 'Confirm' }).click();
        await waitFor('all disabled', async () => (await ctx.call('list_rules')).every((r) => !r.enabled));
        await waitFor('both rows show disabled', async () => (await page.getByRole('button', { name: 'Enable rule' }).count()) === 2);
      }),
  },
  {
    name: 'dragging the third rule onto the first reorders and Save keeps the new priority',
    fn: (ctx) =>
      withCleanRules(ctx, async (page) => {
        for (const [name, priority] of [['first', 30], ['second', 20], ['third', 10]]) {
          await ctx.call('create_rule', { rule: rule(name, { priority }) });
        }
        await openRules(page, ctx);
        await rowByName(page, 'third').click();
        await rowByName(page, 'third').dragTo(rowByName(page, 'first'));
        await waitForText('the order', () => rowNames(page), ['third', 'first', 'second']);
        await waitFor('the new priorities', async () =>
          JSON.stringify((await ctx.call('list_rules')).map((r) => [r.name, r.priority])) ===
          JSON.stringify([['third', 3], ['first', 2], ['second', 1]]));
        await page.getByPlaceholder('Description (optional)').fill('moved');
        await page.getByRole('button', { name: 'Save', exact: true }).click();
        await waitFor('the save', async () => (await ctx.call('list_rules')).some((r) => r.description === 'moved'));
        const order = (await ctx.call('list_rules')).map((r) => r.name);
        assert(JSON.stringify(order) === JSON.stringify(['third', 'first', 'second']), `order after save ${order}`);
      }),
  },
  {
    name: 'export downloads the rule set and import brings it back, refusing bad files',
    fn: (ctx) =>
      withCleanRules(ctx, async (page) => {
        await ctx.call('create_rule', { rule: rule('exported', { actions: [{ type: 'DELAY', ms: 250 }] }) });
        await openRules(page, ctx);
        await waitForText('the count', () => countText(page), '1 rule');
        const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export' }).click()]);
        assert(download.suggestedFilename() === 'norvanta-rules.json', download.suggestedFilename());
        const dir = mkdtempSync(join(tmpdir(), 'norvanta-rules-'));
        const file = join(dir, 'rules.json');
        await download.saveAs(file);
        const text = readFileSync(file, 'utf8');
        assert(text.startsWith('{\n  "rules": [') || text.startsWith('{\n  "version"'), text.slice(0, 40));
        assert(JSON.parse(text).rules[0].name === 'exported', 'the file holds the rule');

        await page.getByTestId('rules-import').setInputFiles(file);
        await waitForText('the count', () => countText(page), '2 rules');
        const rules = await ctx.call('list_rules');
        assert(new Set(rules.map((r) => r.id)).size === 2 && rules.every((r) => r.name === 'exported'), JSON.stringify(rules));

        const broken = join(dir, 'broken.json');
        writeFileSync(broken, '{ not json');
        await page.getByTestId('rules-import').setInputFiles(broken);
        await page.getByTestId('rules-error').waitFor();
        const refusal = join(dir, 'v2.json');
        writeFileSync(refusal, JSON.stringify({ version: 2, rules: [] }));
        await page.getByTestId('rules-import').setInputFiles(refusal);
        await waitForText('the error bar', () => page.getByTestId('rules-error').locator('span').innerText(),
          'Some rules in that file could not be imported.');
        assert((await ctx.call('list_rules')).length === 2, 'nothing more was imported');

        // A refused file says what is wrong and where, whatever the fault.
        const withoutId = structuredClone(JSON.parse(text));
        delete withoutId.rules[0].id;
        const interim = structuredClone(JSON.parse(text));
        interim.rules[0].actions = [{ type: 'MOCK_RESPONSE', spec: { status: 103, body: '' } }];
        for (const [name, file, reason] of [
          ['no-id.json', withoutId, 'rule 1 ("exported"): missing field `id`'],
          ['interim.json', interim, 'rule 1 ("exported"): A mock cannot answer with an interim (1xx) status.'],
          ['v2-reason.json', { version: 2, rules: [] }, 'unsupported rule export version: 2'],
        ]) {
          const path = join(dir, name);
          writeFileSync(path, JSON.stringify(file));
          await page.getByTestId('rules-import').setInputFiles(path);
          await waitForText(`the reason for ${name}`, () => page.getByTestId('rules-error-reason').innerText(), reason);
          assert((await page.getByTestId('rules-error').locator('span').innerText()) === 'Some rules in that file could not be imported.',
            `the sentence for ${name}`);
        }
        assert((await ctx.call('list_rules')).length === 2, 'no refused file was imported');
      }),
  },
  {
    name: 'a mock with an interim status is refused on save with the reason',
    fn: (ctx) =>
      withCleanRules(ctx, async (page) => {
        await ctx.call('create_rule', { rule: rule('early hints', { actions: [{ type: 'MOCK_RESPONSE', spec: { status: 200, body: '' } }] }) });
        await openRules(page, ctx);
        await rowByName(page, 'early hints').click();
        await page.getByLabel('Mock status', { exact: true }).fill('103');
        await page.getByRole('button', { name: 'Save', exact: true }).click();
        await waitForText('the error bar', () => page.getByTestId('rules-error').locator('span').innerText(), "That rule isn't valid.");
        await waitForText('the reason', () => page.getByTestId('rules-error-reason').innerText(),
          'A mock cannot answer with an interim (1xx) status.');
        assert((await ctx.call('list_rules'))[0].actions[0].spec.status === 200, 'the stored rule is unchanged');
      }),
  },
  {
    name: 'the tester explains the unsaved rule without sending anything',
    fn: (ctx) =>
      withCleanRules(ctx, async (page) => {
        await ctx.call('create_rule', {
          rule: rule('tested', {
            conditions: [
              { field: { field: 'REQUEST_HEADER', name: 'Authorization' }, operator: 'CONTAINS', value: 'Bearer', case_insensitive: false },
              { field: { field: 'PATH' }, operator: 'EQUALS', value: '/payment', case_insensitive: false },
            ],
            actions: [{ type: 'MOCK_RESPONSE', spec: { status: 418, body: '' } }],
          }),
        });
        await openRules(page, ctx);
        await rowByName(page, 'tested').click();
        const tester = page.getByTestId('rule-tester');
        await tester.getByPlaceholder('Content-Type: application/json').fill('Authorization: Bearer abc\n\nX-Other');
        await tester.getByRole('button', { name: 'Test Rule' }).click();
        const result = tester.getByTestId('tester-result');
        await result.waitFor();
        const text = await result.innerText();
        for (const part of ['Matched: ✓ Yes', 'Final outcome: Mock response (HTTP 418)', 'Authorization header matched',
          'Path equals "/payment" — matched', 'Mocked by rule: "tested"']) {
          assert(text.includes(part), `missing ${part} in ${text}`);
        }
        // An unsaved change is what gets tested; an invalid one is refused in the tester.
        await page.getByLabel('Rule name').fill('   ');
        await tester.getByRole('button', { name: 'Test Rule' }).click();
        await waitForText('the tester error', () => tester.getByTestId('tester-error').locator('span').innerText(), "That rule isn't valid.");
        assert((await tester.getByTestId('tester-error-reason').innerText()) === 'rule name must not be empty', 'the tester says why');
        assert(!(await result.isVisible()), 'the last result is cleared');
        assert((await ctx.call('list_rules'))[0].hit_count === 0, 'testing counts no hit');
      }),
  },
  {
    name: 'the summary sentences follow the edits',
    fn: (ctx) =>
      withCleanRules(ctx, async (page) => {
        await openRules(page, ctx);
        await page.getByRole('button', { name: '+ New Rule' }).click();
        const when = page.getByTestId('rule-summary-when');
        const then = page.getByTestId('rule-summary-then');
        await waitForText('WHEN', () => when.innerText(), 'WHEN no conditions yet');
        assert((await then.innerText()) === 'THEN no actions yet', await then.innerText());
        assert(!(await page.getByRole('button', { name: 'Test Rule' }).isEnabled()), 'Test Rule waits for a condition and an action');

        await page.getByRole('button', { name: '+ Add condition' }).click();
        await page.getByRole('button', { name: '+ Add condition' }).click();
        await page.getByLabel('Condition field').nth(1).selectOption('REQUEST_HEADER');
        await page.getByPlaceholder('header/param name').fill('X-Trace');
        await page.getByLabel('Condition field').nth(1).selectOption('QUERY_PARAMETER');
        assert((await page.getByPlaceholder('header/param name').inputValue()) === 'X-Trace', 'the name is kept');
        await page.getByLabel('Condition logic').selectOption('MATCH_ANY');
        await page.getByPlaceholder('value', { exact: true }).last().fill('7');
        await waitForText('WHEN', () => when.innerText(), 'WHEN Host equals … OR Query parameter "X-Trace" equals 7');

        await page.getByRole('button', { name: '+ Add action' }).click();
        await page.getByRole('button', { name: '+ Add action' }).click();
        await page.getByLabel('Action type').nth(1).selectOption('DELAY');
        await page.getByLabel('Delay milliseconds').fill('250');
        await page.getByLabel('Action type').nth(1).selectOption('MOCK_RESPONSE');
        await page.getByLabel('Action type').nth(1).selectOption('DELAY');
        assert((await page.getByLabel('Delay milliseconds').inputValue()) === '500', 'a new kind starts from its default');
        await page.getByLabel('Action type').nth(0).selectOption('THROTTLE');
        await waitForText('THEN', () => then.innerText(), 'THEN Throttle to 262,144 bytes/sec + Delay 500ms');
        assert(await page.getByRole('button', { name: 'Test Rule' }).isEnabled(), 'Test Rule is enabled');
      }),
  },
];
