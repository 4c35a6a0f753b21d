// Page helpers shared by the browser-test suites: a page that fails on script errors, screenshots,
// assertions and the Traffic page's common steps.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { uiDir, waitFor } from './harness.mjs';

/** A page that fails its test on any uncaught script error. */
export async function newPage(ctx) {
  const page = await ctx.browser.newPage({ viewport: { width: 1600, height: 900 } });
  page.setDefaultTimeout(10000);
  const errors = [];
  page.on('pageerror', (e) => errors.push(`uncaught: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(`console: ${m.text()} (${m.location().url})`);
  });
  page.scriptErrors = () => errors.filter((e) => e.startsWith('uncaught'));
  page.consoleErrors = () => errors;
  return page;
}

export async function withPage(ctx, fn) {
  const page = await newPage(ctx);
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
  await page.waitForTimeout(400); // let the 150 ms colour transitions settle
  await page.screenshot({ path: join(dir, name) });
}

export function assert(condition, message) {
  if (!condition) throw new Error(message);
}

export const subtitle = (page) => page.locator('main header p').first().innerText();
export const rows = (page) => page.locator('[data-testid=traffic-rows] [role=row]');
export const headerIds = (page) =>
  page.locator('[data-testid=traffic-table] [role=columnheader]').evaluateAll((els) => els.map((e) => e.dataset.column));

export async function openTraffic(page, ctx, sessionName) {
  await page.goto(`${ctx.baseUrl}/#/traffic`);
  await page.getByRole('heading', { name: 'Traffic', level: 1 }).waitFor();
  if (sessionName) {
    await page.locator('[data-testid=sessions-panel] button', { hasText: sessionName }).click();
  }
}

export async function waitForSubtitle(page, text) {
  await waitFor(`subtitle "${text}"`, async () => (await subtitle(page)) === text);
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

