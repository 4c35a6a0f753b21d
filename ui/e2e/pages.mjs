// Page helpers shared by the browser-test suites: a page that fails on script errors, screenshots,
// assertions, the state a test prepares for itself (a session of generated traffic, a proxy
// capturing into a session of its own) and the Traffic page's common steps.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { closeWithTest, uiDir, waitFor } from './harness.mjs';

/** A page that fails its test on any uncaught script error; `viewport` is the window's size. */
export async function newPage(ctx, viewport = { width: 1600, height: 900 }) {
  const page = await ctx.browser.newPage({ viewport });
  closeWithTest(() => page.close());
  // A busy CI runner draws slowly: steps wait on what the page shows, up to this, never on a speed.
  page.setDefaultTimeout(30000);
  const errors = [];
  page.on('pageerror', (e) => errors.push(`uncaught: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(`console: ${m.text()} (${m.location().url})`);
  });
  page.scriptErrors = () => errors.filter((e) => e.startsWith('uncaught'));
  page.consoleErrors = () => errors;
  return page;
}

/**
 * The deadline of a step whose time is the machine's, not the page's (a large store, a busy CI
 * runner): tests wait on the state they need up to this, never on a speed.
 */
export const LOADED_MACHINE_MS = 60000;

/**
 * Focuses a field and sets its whole value in one input event, as a paste does: no test of
 * typing speed. Leaving the field afterwards (blur) works as after typing.
 */
export async function setFieldValue(locator, value) {
  await locator.evaluate((field, text) => {
    field.focus();
    const prototype = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(prototype, 'value').set.call(field, text);
    field.dispatchEvent(new Event('input', { bubbles: true }));
  }, value);
}

export async function withPage(ctx, fn, viewport) {
  const page = await newPage(ctx, viewport);
  try {
    await fn(page);
    const uncaught = page.scriptErrors();
    if (uncaught.length) throw new Error(uncaught.join('\n'));
  } finally {
    await page.close();
  }
}

/** Screenshots go to the repository's git-ignored test-artifacts folder, for a person to look at. */
export async function screenshot(page, name) {
  const dir = join(uiDir, '..', 'test-artifacts');
  mkdirSync(dir, { recursive: true });
  // The colour transitions end before the picture is taken (endless ones, a live pulse, never do).
  await waitFor('transitions to settle', () =>
    page.evaluate(() =>
      document
        .getAnimations()
        .every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity)));
  await page.screenshot({ path: join(dir, name) });
}

let sessionsMade = 0;

/**
 * A new session named `E2E {label} #{n}` (unique in the run, so that no name holds another) with
 * `count` generated exchanges. Every test that reads generated traffic makes its own.
 */
export async function generatedSession(ctx, label, count) {
  await ctx.call('set_dev_test_data_enabled', { enabled: true });
  const name = `E2E ${label} #${++sessionsMade}`;
  const session = await ctx.call('create_session', { name });
  await ctx.call('generate_dev_test_data', { sessionId: session.id, count });
  return { id: session.id, name };
}

/**
 * Starts the proxy on a free port capturing into one session. A proxy another test left running is
 * stopped first, so that no test depends on the order the tests run in.
 */
export async function startProxyFor(ctx, sessionId, { https = false } = {}) {
  const status = await ctx.call('get_proxy_status');
  if (status.state !== 'STOPPED') await ctx.call('stop_proxy');
  const started = await ctx.call('start_proxy', { port: 0, sessionId, enableHttpsInspection: https });
  assert(started.state === 'RUNNING', `proxy state ${JSON.stringify(started)}`);
  return { address: started.address, proxyPort: Number(started.address.split(':').pop()) };
}

/** A new session with the proxy capturing into it. */
export async function capturingSession(ctx, label, { https = false } = {}) {
  const name = `E2E ${label} #${++sessionsMade}`;
  const session = await ctx.call('create_session', { name });
  return { id: session.id, name, ...(await startProxyFor(ctx, session.id, { https })) };
}

/** The number of stored exchanges of one session, read through the bridge. */
export async function storedCount(ctx, sessionId) {
  const page = await ctx.call('list_traffic_events', {
    args: { session_id: sessionId, filter_text: '', sort_field: 'timestamp', sort_direction: 'desc', offset: 0, limit: 1 },
  });
  return page.total;
}

/** The column layout every test starts from. */
export async function resetTrafficLayout(ctx) {
  await ctx.call('set_ui_layout', {
    key: 'traffic_table_columns',
    value: JSON.stringify(['method', 'status', 'host', 'path', 'type', 'size', 'duration', 'protocol']
      .map((id) => ({ id, visible: true, width: id === 'path' ? 260 : 110 }))),
  });
  await ctx.call('set_ui_layout', { key: 'traffic_panel_widths', value: '[220,640]' });
}

/** The text of the page's failure notices (role=alert). */
export const alerts = (page) => page.getByRole('alert').allInnerTexts();

export function assert(condition, message) {
  if (!condition) throw new Error(message);
}

export const subtitle = (page) => page.locator('main header p').first().innerText();
export const rows = (page) => page.locator('[data-testid=traffic-rows] [role=row]');
export const headerIds = (page) =>
  page.locator('[data-testid=traffic-table] [role=columnheader]').evaluateAll((els) => els.map((e) => e.dataset.column));

export async function openTraffic(page, ctx, sessionName) {
  await page.goto(`${ctx.baseUrl ?? ctx}/#/traffic`);
  await page.getByRole('heading', { name: 'Traffic', level: 1 }).waitFor();
  if (sessionName) await chooseSession(page, sessionName);
}

export async function chooseSession(page, sessionName) {
  await expandSessions(page);
  await page.locator('[data-testid=sessions-panel] button', { hasText: sessionName }).click();
}

/** Opens the Traffic page's sessions panel, which a narrow window shows collapsed at first. */
export async function expandSessions(page) {
  const strip = page.getByRole('button', { name: 'Sessions ▸' });
  if (await strip.isVisible()) await strip.click();
  await page.getByTestId('sessions-panel').waitFor();
}

export async function waitForSubtitle(page, text, timeoutMs) {
  await waitFor(`subtitle "${text}"`, async () => (await subtitle(page)) === text, timeoutMs);
}

export async function selectRowWhere(page, column, pattern) {
  const row = rows(page).filter({ has: page.locator(`[data-column=${column}]`, { hasText: pattern }) }).first();
  await row.click();
  await page.locator('[data-testid=event-inspector]').waitFor();
  return row.getAttribute('data-event-id');
}

/** The event id of the list row that holds an element. */
export const rowIdOf = (locator) => locator.locator('xpath=ancestor::*[@role="row"][1]').getAttribute('data-event-id');

/**
 * With `first` ticked, ticks `second` to complete a pair. The comparison then replaces the list,
 * often before a `check()` could read the box back (it would wait for a box that is gone), so the
 * tick is a click, and the comparison of exactly those two rows, in order, shows it was taken.
 */
export async function tickSecondForComparison(page, ctx, first, second) {
  const ids = [await rowIdOf(first), await rowIdOf(second)];
  assert((await first.isChecked()) && !(await second.isChecked()), 'the pair to compare is not half ticked');
  await second.click();
  await page.getByRole('heading', { name: 'Compare Requests' }).waitFor();
  const urls = await Promise.all(ids.map(async (id) => (await ctx.call('get_traffic_event', { id })).request.url));
  const urlRow = page.locator('tbody tr').filter({ has: page.getByRole('cell', { name: 'URL', exact: true }) });
  const shown = (await urlRow.locator('td').allInnerTexts()).slice(1);
  assert(shown.join() === urls.join(), `compared ${shown}, ticked ${urls}`);
}

export async function openTab(page, name) {
  await page.getByRole('tab', { name, exact: true }).click();
  return page.getByRole('tabpanel');
}

