// Browser tests of the Diagnosis and AI Assistant pages against the real program: analysis on
// demand, severity groups and summary chips equal to the stored findings, dismiss and undo,
// the report download, the assistant's quick actions, its history of 20 and the explanation of
// the request selected in Traffic.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { freePort, waitFor } from '../harness.mjs';
import { viaProxy } from '../origin.mjs';
import { assert, openTraffic, screenshot, selectRowWhere, startProxyFor, withPage } from '../pages.mjs';

const SEVERITIES = [
  ['CRITICAL', 'Critical'],
  ['HIGH', 'High'],
  ['MEDIUM', 'Medium'],
  ['LOW', 'Low'],
  ['INFO', 'Info'],
];

async function sessionWithTraffic(ctx, name, count = 40) {
  await ctx.call('set_dev_test_data_enabled', { enabled: true });
  const session = await ctx.call('create_session', { name });
  await ctx.call('generate_dev_test_data', { sessionId: session.id, count });
  return session;
}

async function openDiagnosisFor(page, ctx, sessionName) {
  await page.goto(`${ctx.baseUrl}/#/diagnosis`);
  await page.getByRole('heading', { name: 'Diagnosis', level: 1 }).waitFor();
  await page.getByLabel('Session').selectOption({ label: sessionName });
}

const groupHeadings = (page) => page.locator('[data-testid^=severity-group-] h3').allInnerTexts();

/** An origin of its own for the findings each answer should cause. */
async function startFindingsOrigin() {
  let base = '';
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://origin').pathname;
    const answers = {
      '/auth/token': [200, {}],
      '/me': [401, {}],
      '/r1': [302, { Location: `${base}/r2` }],
      '/r2': [301, { Location: `${base}/r3/` }],
      '/r3': [200, {}],
      '/login': [200, {}],
      '/admin': [403, {}],
    };
    const [status, headers] = answers[path] ?? [404, {}];
    res.writeHead(status, { 'Content-Type': 'text/plain', ...headers });
    res.end('ok');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  return { base, close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(r); }) };
}

export const tests = [
  {
    name: 'traffic through the proxy gives each of its findings, and no captured value in them',
    fn: async (ctx) => {
      const origin = await startFindingsOrigin();
      const session = await ctx.call('create_session', { name: 'Diagnosis via proxy' });
      const { proxyPort } = await startProxyFor(ctx, session.id);
      try {
        const b = origin.base;
        await viaProxy(proxyPort, `${b}/auth/token`, { method: 'POST', body: 'grant=1' });
        await viaProxy(proxyPort, `${b}/me`);
        for (const hop of ['/r1', '/r2', '/r3']) await viaProxy(proxyPort, `${b}${hop}`);
        await viaProxy(proxyPort, `${b}/login?email=ann.lee%40mail.example&phone=555-123-4567`, {
          headers: { Authorization: 'Bearer SECRET-TOKEN-1' },
        });
        await viaProxy(proxyPort, `${b}/admin`);
        const closed = await freePort();
        await viaProxy(proxyPort, `http://127.0.0.1:${closed}/refused`);
        await waitFor('the eight exchanges stored', async () =>
          (await ctx.call('list_traffic_events', { args: { session_id: session.id, filter_text: '', sort_field: 'timestamp', sort_direction: 'desc', offset: 0, limit: 50 } })).total === 8);
      } finally {
        await ctx.call('stop_proxy');
        await origin.close();
      }
      const findings = await ctx.call('analyze_session', { sessionId: session.id });
      const byTitle = new Map(findings.map((f) => [f.title, f]));
      const expect = (title, check = () => true) => {
        const f = byTitle.get(title);
        assert(f && check(f), `${title}: ${JSON.stringify(f)} among ${[...byTitle.keys()].join(' / ')}`);
      };
      expect('HTTP 401 on GET /me', (f) => f.facts.some((t) => /A token refresh request \(POST \/auth\/token\) completed \d\.\ds earlier\./.test(t)));
      expect('Redirect chain from GET /r1', (f) => f.facts[0].startsWith('2 redirects observed') && f.related_request_ids.length === 3);
      expect('Credential sent in cleartext on GET /login', (f) => f.severity === 'CRITICAL');
      expect('Authorization credential detected in captured traffic.');
      expect('Potential sensitive parameter: email');
      expect('Potential email address detected');
      expect('Potential phone number detected');
      expect('Connection establishment issue on GET /refused', (f) => f.category === 'NETWORK');
      expect('HTTP 403 on GET /admin');
      const text = JSON.stringify(findings);
      for (const secret of ['SECRET-TOKEN-1', 'ann.lee', '555-123-4567']) assert(!text.includes(secret), `${secret} copied into a finding`);
    },
  },
  {
    name: 'Diagnosis analyses a session into severity groups and summary chips',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        const session = await sessionWithTraffic(ctx, 'Diagnosis groups');
        await openDiagnosisFor(page, ctx, 'Diagnosis groups');
        await page.getByText('No findings yet').waitFor();
        await page.getByRole('button', { name: 'Analyze Session' }).click();
        await page.locator('[data-testid=diagnosis-summary]').waitFor();

        const stored = await ctx.call('list_findings', { sessionId: session.id, limit: 2000 });
        const expectedGroups = SEVERITIES.map(([id, label]) => [label, stored.filter((f) => f.severity === id).length])
          .filter(([, n]) => n > 0)
          .map(([label, n]) => `${label} (${n})`.toUpperCase());
        await waitFor('the severity groups', async () => JSON.stringify((await groupHeadings(page)).map((t) => t.toUpperCase())) === JSON.stringify(expectedGroups));

        const counts = new Map();
        for (const f of stored) counts.set(f.category, (counts.get(f.category) ?? 0) + 1);
        const chips = await page.locator('[data-testid=summary-chip]').allInnerTexts();
        const expectedChips = [...counts].map(([c, n]) => `${n} ${c.toLowerCase()}`);
        assert(JSON.stringify(chips.slice().sort()) === JSON.stringify(expectedChips.sort()), `chips ${chips}`);
        await page.getByText(`${stored.length} active findings`).waitFor();
        await screenshot(page, 'diagnosis-groups.png');
      }),
  },
  {
    name: 'Diagnosis dismisses and undoes a finding, shows dismissed ones on request',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        const session = await sessionWithTraffic(ctx, 'Diagnosis dismiss');
        const findings = await ctx.call('analyze_session', { sessionId: session.id });
        const high = findings.filter((f) => f.severity === 'HIGH');
        assert(high.length > 0, 'the generated data has HIGH findings');
        await openDiagnosisFor(page, ctx, 'Diagnosis dismiss');
        await page.getByText(`${findings.length} active findings`).waitFor();

        const group = page.locator('[data-testid=severity-group-HIGH]');
        await group.getByRole('button', { name: high[0].title }).click();
        await group.getByRole('button', { name: 'Dismiss', exact: true }).click();
        await page.getByText(`${findings.length - 1} active findings`).waitFor();
        await waitFor('the dismissed card leaves its group', async () =>
          (await group.locator('h3').innerText()).toUpperCase() === `HIGH (${high.length - 1})` || (high.length === 1 && (await group.count()) === 0));
        assert((await ctx.call('get_finding', { id: high[0].id })).dismissed, 'stored as dismissed');

        await page.getByLabel('Show dismissed findings').check();
        await page.locator('[data-testid=severity-group-HIGH]').getByRole('button', { name: high[0].title }).click();
        await page.locator('[data-testid=severity-group-HIGH]').getByRole('button', { name: 'Undo' }).click();
        await page.getByText(`${findings.length} active findings`).waitFor();
        assert(!(await ctx.call('get_finding', { id: high[0].id })).dismissed, 'the undo is stored');
      }),
  },
  {
    name: 'Diagnosis exports the report under its UTC-stamped name',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        const session = await sessionWithTraffic(ctx, 'Diagnosis export', 20);
        await openDiagnosisFor(page, ctx, 'Diagnosis export');
        const before = new Date();
        const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export Report' }).click()]);
        const name = download.suggestedFilename();
        assert(/^norvanta-diagnosis-report-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.json$/.test(name), `named ${name}`);
        const stamp = name.slice('norvanta-diagnosis-report-'.length, -'.json'.length);
        const when = Date.parse(`${stamp.slice(0, 10)}T${stamp.slice(11).replace(/-/g, ':')}Z`);
        assert(Math.abs(when - before.getTime()) < 120000, `stamp ${stamp} is not the UTC time`);
        const report = JSON.parse(readFileSync(await download.path(), 'utf8'));
        assert(report.session_id === session.id, 'the report names the session');
        assert(report.findings.length > 0 && report.findings.every((f) => f.session_id === session.id), 'the session findings');
      }),
  },
  {
    name: 'Diagnosis, its report and the AI Assistant say that a long session was analysed on its newest 500',
    fn: (ctx) =>
      withPage(
        ctx,
        async (page) => {
          await sessionWithTraffic(ctx, 'Diagnosis long', 520);
          await openDiagnosisFor(page, ctx, 'Diagnosis long');
          const note = page.getByTestId('analysis-scope');
          await waitFor('the scope note', async () =>
            (await note.count()) === 1 && (await note.innerText()) === "Analyze Session checks only the newest 500 of this session's 520 requests one by one.");
          await page.getByRole('button', { name: 'Analyze Session' }).click();
          await page.getByTestId('diagnosis-summary').waitFor();
          await screenshot(page, 'diagnosis-long-session.png');
          const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: 'Export Report' }).click()]);
          const report = JSON.parse(readFileSync(await download.path(), 'utf8'));
          const analysed = "Only the newest 500 of this session's 520 requests were checked one by one.";
          assert(report.analysis_note === analysed, `the report's note: ${report.analysis_note}`);

          await page.getByRole('link', { name: 'AI Assistant' }).click();
          await page.getByRole('heading', { name: 'AI Assistant', level: 1 }).waitFor();
          await page.getByLabel('Session').selectOption({ label: 'Diagnosis long' });
          await page.getByRole('button', { name: 'Summarize this session' }).click();
          await page.getByText(analysed, { exact: false }).waitFor();
          await screenshot(page, 'assistant-long-session.png');
        },
        { width: 1280, height: 800 },
      ),
  },
  {
    name: 'the AI Assistant answers quick actions with evidence and keeps 20 questions',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        await sessionWithTraffic(ctx, 'Assistant quick');
        await page.goto(`${ctx.baseUrl}/#/ai-assistant`);
        await page.getByRole('heading', { name: 'AI Assistant', level: 1 }).waitFor();
        await page.getByText('Nothing asked yet this session.').waitFor();
        await page.getByLabel('Session').selectOption({ label: 'Assistant quick' });

        await page.getByRole('button', { name: 'Find performance bottlenecks' }).click();
        await page.getByText('matched: performance', { exact: false }).waitFor();
        await page.getByRole('heading', { name: /^Evidence \(\d+ findings?\)$/ }).waitFor();
        await page.getByRole('button', { name: 'Summarize this session' }).click();
        await page.getByText(/This session has (1 finding|\d+ findings) across/).waitFor();
        await page.getByRole('button', { name: 'Find suspicious requests' }).click();
        await page.getByText(/privacy\/security finding/).waitFor();

        const box = page.getByPlaceholder('Ask e.g. "Why is this API slow?" or "Summarize this session"');
        for (let i = 1; i <= 18; i += 1) {
          await box.fill(`question ${i}`);
          await box.press('Enter');
          await waitFor(`answer ${i}`, async () => (await page.locator('[data-testid=history-entry]').first().innerText()) === `question ${i}`);
        }
        const entries = await page.locator('[data-testid=history-entry]').allInnerTexts();
        assert(entries.length === 20 && entries[0] === 'question 18' && entries[19] === 'Summarize this session', `history ${entries}`);
        // The oldest question fell out; an earlier answer shows again without asking.
        assert(!entries.includes('Find performance bottlenecks'), 'the 21st question back is gone');
        await page.locator('[data-testid=history-entry]', { hasText: 'Summarize this session' }).click();
        await page.getByText('matched: summarize session', { exact: false }).waitFor();
        await screenshot(page, 'assistant-quick-actions.png');
        await page.getByRole('button', { name: 'Clear' }).click();
        await page.getByText('Ask a question about your captured traffic').waitFor();
      }),
  },
  {
    name: 'the AI Assistant explains the request selected in Traffic',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        await sessionWithTraffic(ctx, 'Assistant explain', 20);
        await openTraffic(page, ctx, 'Assistant explain');
        const id = await selectRowWhere(page, 'status', '401');
        const event = await ctx.call('get_traffic_event', { id });
        await page.getByRole('link', { name: 'AI Assistant' }).click();
        await page.getByRole('heading', { name: 'AI Assistant', level: 1 }).waitFor();
        await page.getByText(`Selected request (from Traffic): ${event.request.method} ${event.request.url}`).waitFor();
        const box = page.getByPlaceholder('Ask e.g. "Why is this API slow?" or "Summarize this session"');
        await box.fill('Why did this request fail?');
        await page.getByRole('button', { name: 'Ask' }).click();
        await page.getByText('matched: explain request', { exact: false }).waitFor();
        const expected = await ctx.call('ask_ai_assistant', { question: 'why fail', requestId: id });
        await page.getByText(expected.summary).waitFor();
        const card = page.getByRole('button', { name: expected.findings[0].title }).first();
        await card.click();
        const buttons = await page.getByRole('button', { name: 'Dismiss' }).count();
        assert(buttons === 0, 'answer findings are not stored, so they have no state buttons');
      }),
  },
];
