// Browser tests of the Home and Settings pages and of the platform back ends behind them, each on
// a program of its own with a temporary HOME: GNOME proxy settings in a keyfile store under that
// home (read back by `gsettings` in another process), the NSS database under it, and a fake
// Chrome planted under NORVANTA_BROWSER_ROOT. The user's real settings are never touched.
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  bridgeClient,
  closeWithTest,
  launchBrowser,
  LONGEST_STEP_MS,
  makeOriginCertificate,
  startProgram,
  tempDir,
  waitFor,
} from '../harness.mjs';
import { startOrigins } from '../origin.mjs';
import { assert, newPage, screenshot, withPage } from '../pages.mjs';

/** A temporary home with its own settings store and a fake Chrome that records each launch. */
function makeWorld() {
  const home = tempDir('norvanta-e2e-home-');
  const root = join(home.dir, 'browser-root');
  const launches = join(home.dir, 'launches');
  mkdirSync(launches);
  const chrome = join(root, 'usr/bin/google-chrome');
  mkdirSync(join(root, 'usr/bin'), { recursive: true });
  writeFileSync(
    chrome,
    `#!/bin/sh\nf="${launches}/launch-$$"\nprintf '%s\\n' "$#" "$@" > "$f.tmp"\nmv "$f.tmp" "$f"\n`,
  );
  chmodSync(chrome, 0o755);
  const env = {
    HOME: home.dir,
    XDG_CONFIG_HOME: join(home.dir, '.config'),
    GSETTINGS_BACKEND: 'keyfile',
    NORVANTA_BROWSER_ROOT: root,
  };
  const gsettings = (...args) =>
    execFileSync('/usr/bin/gsettings', args, { env: { ...process.env, ...env } }).toString().trim();
  return {
    home: home.dir,
    env,
    gsettings,
    get: (schema, key) => gsettings('get', schema, key),
    /** The user's own proxy setting before Norvanta touches it. */
    setUsersProxy() {
      gsettings('set', 'org.gnome.system.proxy', 'mode', 'auto');
      gsettings('set', 'org.gnome.system.proxy.http', 'host', 'corp.example');
      gsettings('set', 'org.gnome.system.proxy.http', 'port', '3128');
    },
    launches: () => readdirSync(launches).filter((f) => !f.endsWith('.tmp')).map((f) => readFileSync(join(launches, f), 'utf8')),
    remove: () => rmSync(home.dir, { recursive: true, force: true }),
  };
}

async function withWorld(fn, options = {}) {
  const world = makeWorld();
  let program;
  try {
    program = await startProgram({ ...options, env: { ...world.env, ...(options.env ?? {}) } });
    await fn(world, program, bridgeClient(program.baseUrl));
  } finally {
    await program?.stop();
    world.remove();
  }
}

const proxyModeIs = (world, mode) => waitFor(`proxy mode ${mode}`, () => world.get('org.gnome.system.proxy', 'mode') === mode);

async function expectUsersProxyBack(world) {
  await proxyModeIs(world, "'auto'");
  assert(world.get('org.gnome.system.proxy.http', 'host') === "'corp.example'", 'the user\'s proxy host is not back');
  assert(world.get('org.gnome.system.proxy.http', 'port') === '3128', 'the user\'s proxy port is not back');
}

async function startTracking(page, text) {
  await page.getByLabel('Domain to track').fill(text);
  await page.getByRole('button', { name: 'Start Tracking' }).click();
  await page.getByTestId('tracking-banner').waitFor();
}

const SECTIONS = [
  'General', 'Appearance', 'Capture', 'Certificates', 'Proxy', 'Rules',
  'gRPC', 'Storage', 'Privacy', 'Shortcuts', 'Diagnostics', 'About',
];

async function openSection(page, name) {
  await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name, exact: true }).click();
}

export const tests = [
  {
    name: 'Home refuses what it cannot track before anything starts',
    fn: (ctx) =>
      withPage(ctx, async (page) => {
        const sessionsBefore = (await ctx.call('list_sessions')).length;
        await page.goto(`${ctx.baseUrl}/#/`);
        const field = page.getByLabel('Domain to track');
        for (const [text, message] of [
          ['   ', 'Enter a domain, for example: github.com'],
          ['http://localhost:3000/x', "localhost isn't a trackable domain — try a real website like github.com"],
          ['10.0.0.300:8080', "IP addresses aren't supported yet — enter a domain name like github.com"],
          ['my_site.example.com', 'Enter a valid domain, for example: github.com'],
        ]) {
          await field.fill(text);
          await field.press('Enter');
          await waitFor(`the refusal of ${JSON.stringify(text)}`, async () =>
            (await page.getByRole('alert').filter({ hasText: message }).count()) === 1);
        }
        assert((await ctx.call('list_sessions')).length === sessionsBefore, 'a refused domain created a session');
      }),
  },
  {
    name: 'Home tracks a site typed as a messy URL and Stop puts the user\'s proxy back',
    fn: (ctx) =>
      withWorld(async (world, program, call) => {
        world.setUsersProxy();
        await withPage({ ...ctx, baseUrl: program.baseUrl }, async (page) => {
          await page.goto(`${program.baseUrl}/#/`);
          const edge = page.getByRole('button', { name: /^Edge/ });
          await waitFor('Edge shown as missing', async () => (await edge.innerText()).includes('(not installed)'));
          assert(await edge.isDisabled(), 'a missing Edge can be chosen');

          await startTracking(page, '  HTTPS://User@WWW.Example.ORG:8443/path?q=1#frag ');
          await page.getByRole('heading', { name: 'example.org' }).waitFor();
          const sessions = await call('list_sessions');
          assert(sessions.some((s) => s.metadata.name === 'Tracking example.org'), 'no session "Tracking example.org"');
          const status = await call('get_proxy_status');
          assert(status.state === 'RUNNING', `proxy ${status.state}`);
          const port = status.address.split(':').pop();
          await proxyModeIs(world, "'manual'");
          assert(world.get('org.gnome.system.proxy.http', 'host') === "'127.0.0.1'", 'http host not ours');
          assert(world.get('org.gnome.system.proxy.http', 'port') === port, 'http port is not the proxy\'s');
          assert(world.get('org.gnome.system.proxy.https', 'port') === port, 'https port is not the proxy\'s');
          await waitFor('the browser launch', () => world.launches().length === 1);
          assert(world.launches()[0] === '1\nhttps://example.org\n', `browser started with ${world.launches()[0]}`);
          await page.getByTestId('tracking-banner').getByText(status.address, { exact: true }).waitFor();
          await screenshot(page, 'home-tracking.png');

          await page.getByRole('button', { name: 'Stop Tracking' }).click();
          await page.getByRole('button', { name: 'Start Tracking' }).waitFor();
          assert((await page.getByLabel('Domain to track').inputValue()) === '', 'the field was not emptied');
          await expectUsersProxyBack(world);
          assert((await call('get_proxy_status')).state === 'STOPPED', 'the proxy still runs');
        });
      }),
  },
  {
    name: 'while Home tracks, the proxy-safety banner stays away, a reload shows the tracking again, Stop ends it, and another tab offers Stop',
    fn: (ctx) =>
      withWorld(async (world, program, call) => {
        world.setUsersProxy();
        const safetyBanner = (page) => page.getByText('Norvanta may have left a system proxy configuration active');
        // The banner reads the marker and the proxy again each time its last read answered: after two
        // more of its reads it must still be away. The wait is for those reads, however slow they are.
        const bannerStaysAway = async (page) => {
          let answers = 0;
          const count = (r) => r.url().endsWith('/api/get_proxy_safety_status') && answers++;
          page.on('response', count);
          await waitFor('two more reads of the marker', () => answers >= 2, LONGEST_STEP_MS);
          page.off('response', count);
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          assert((await safetyBanner(page).count()) === 0, 'the proxy-safety banner is shown while tracking');
        };
        await withPage({ ...ctx, baseUrl: program.baseUrl }, async (page) => {
          await page.goto(`${program.baseUrl}/#/`);
          await startTracking(page, 'example.net');
          const { address } = await call('get_proxy_status');
          await proxyModeIs(world, "'manual'");
          assert((await call('get_proxy_safety_status')) !== null, 'no marker while tracking');
          await bannerStaysAway(page);

          // Leaving Home and coming back, or reloading, shows the same tracking.
          await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Traffic', exact: true }).click();
          await page.getByRole('heading', { name: 'Traffic', level: 1 }).waitFor();
          await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Home', exact: true }).click();
          await page.getByTestId('tracking-banner').getByText(address, { exact: true }).waitFor();
          await page.reload();
          await page.getByTestId('tracking-banner').getByText(address, { exact: true }).waitFor();
          assert((await page.getByRole('button', { name: 'Start Tracking' }).count()) === 0, 'the Start form came back during tracking');
          await bannerStaysAway(page);
          await screenshot(page, 'home-tracking-after-reload.png');

          // Another tab knows nothing of this tracking: it offers Stop for the running proxy, and
          // Start does not make a session that cannot capture.
          await withPage({ ...ctx, baseUrl: program.baseUrl }, async (other) => {
            await other.goto(`${program.baseUrl}/#/`);
            const running = other.getByTestId('running-proxy');
            await waitFor('the running proxy on Home', async () => (await running.innerText()).includes(address));
            const sessionsBefore = (await call('list_sessions')).length;
            await other.getByLabel('Domain to track').fill('example.com');
            await other.getByRole('button', { name: 'Start Tracking' }).click();
            await other.getByText('A capture proxy is already running.', { exact: false }).waitFor();
            assert((await call('list_sessions')).length === sessionsBefore, 'a refused start made a session');
          });

          await page.getByRole('button', { name: 'Stop Tracking' }).click();
          await page.getByRole('button', { name: 'Start Tracking' }).waitFor();
          assert((await safetyBanner(page).count()) === 0, 'the banner appeared after Stop');
          assert((await call('get_proxy_status')).state === 'STOPPED', 'Stop did not stop the proxy');
          await expectUsersProxyBack(world);
        });
      }),
  },
  {
    name: 'Home says what it could not read or open: the inspection setting stops the start, the certificate status and the browser are said while tracking goes on',
    fn: (ctx) =>
      withWorld(async (world, program, call) => {
        world.setUsersProxy();
        const refused = (route) =>
          route.fulfill({
            status: 400,
            contentType: 'application/json',
            body: JSON.stringify({ message: 'Refused for the test.', technical_detail: 'answered by the test' }),
          });
        await withPage({ ...ctx, baseUrl: program.baseUrl }, async (page) => {
          const sessionsBefore = (await call('list_sessions')).length;
          await page.route('**/api/is_https_inspection_enabled', refused);
          await page.goto(`${program.baseUrl}/#/`);
          await page.getByLabel('Domain to track').fill('example.com');
          await page.getByRole('button', { name: 'Start Tracking' }).click();
          const unread = page.getByRole('alert').filter({
            hasText: "Norvanta couldn't read whether HTTPS inspection is on, so tracking did not start.",
          });
          await unread.waitFor();
          await unread.getByText('Technical details').click();
          await unread.getByText('Refused for the test.').waitFor();
          assert((await call('list_sessions')).length === sessionsBefore, 'a session was made');
          assert((await call('get_proxy_status')).state === 'STOPPED', 'the proxy was started');
          assert(world.get('org.gnome.system.proxy', 'mode') === "'auto'", 'the system proxy was changed');
          await page.unroute('**/api/is_https_inspection_enabled', refused);

          await page.route('**/api/get_certificate_status', refused);
          await page.route('**/api/open_browser', refused);
          await page.reload();
          await startTracking(page, 'example.com');
          const banner = page.getByTestId('tracking-banner');
          await banner.getByRole('alert').filter({ hasText: 'Chrome could not be opened: Refused for the test.' }).waitFor();
          await banner
            .getByRole('alert')
            .filter({ hasText: 'The certificate status could not be read: Refused for the test.' })
            .waitFor();
          assert((await banner.getByText("HTTPS inspection isn't set up", { exact: false }).count()) === 0,
            'an unread certificate status reads as not set up');
          assert((await call('get_proxy_status')).state === 'RUNNING', 'tracking stopped with the browser');
          assert(world.launches().length === 0, 'the browser was opened');
          await page.getByRole('button', { name: 'Stop Tracking' }).click();
          await page.getByRole('button', { name: 'Start Tracking' }).waitFor();
          await expectUsersProxyBack(world);
        });
      }),
  },
  {
    name: 'Without GNOME proxy settings Home keeps capturing and says what failed, as does Settings',
    fn: (ctx) => {
      const noSchemas = tempDir('norvanta-e2e-no-schemas-');
      return withWorld(
        async (world, program, call) => {
          await withPage({ ...ctx, baseUrl: program.baseUrl }, async (page) => {
            await page.goto(`${program.baseUrl}/#/`);
            await page.getByLabel('Domain to track').fill('example.com');
            await page.getByLabel('Domain to track').press('Enter');
            const alert = page.getByRole('alert').filter({
              hasText: "Norvanta started capturing, but couldn't point this machine's network at it automatically.",
            });
            await alert.waitFor();
            await alert.getByText('Technical details').click();
            await alert.getByText('System proxy configuration is not supported on this platform yet.').waitFor();
            assert((await call('get_proxy_status')).state === 'RUNNING', 'the proxy should keep running');
            assert(world.launches().length === 0, 'the browser was opened');
            await page.getByTestId('running-proxy').getByRole('button', { name: 'Stop Tracking' }).click();
            await waitFor('the proxy to stop', async () => (await call('get_proxy_status')).state === 'STOPPED');

            await page.goto(`${program.baseUrl}/#/settings`);
            await openSection(page, 'Proxy');
            await page.getByRole('button', { name: 'Enable System Proxy' }).click();
            await page.getByRole('button', { name: 'Confirm Enable' }).click();
            await page.getByRole('alert').filter({ hasText: 'System proxy configuration is not supported on this platform yet.' }).waitFor();
            assert((await page.getByTestId('system-proxy-status').innerText()) === 'Disabled', 'status');
          });
        },
        { env: { GSETTINGS_SCHEMA_DIR: noSchemas.dir, XDG_DATA_DIRS: noSchemas.dir } },
      ).finally(() => noSchemas.remove());
    },
  },
  {
    name: 'Settings: sections, General, Certificates with trust and exclusions, Proxy, Diagnostics',
    fn: (ctx) =>
      withWorld(async (world, program, call) => {
        world.setUsersProxy();
        const context = await ctx.browser.newContext({ viewport: { width: 1600, height: 900 } });
        closeWithTest(() => context.close());
        await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: program.baseUrl });
        const page = await context.newPage();
        page.setDefaultTimeout(10000);
        const uncaught = [];
        page.on('pageerror', (e) => uncaught.push(e.message));
        try {
          await page.goto(`${program.baseUrl}/#/settings`);
          const nav = page.getByRole('navigation', { name: 'Settings sections' });
          await nav.waitFor();
          const names = await nav.getByRole('button').allInnerTexts();
          assert(names.join() === SECTIONS.join(), `sections ${names}`);

          const general = page.getByTestId('general-info');
          await waitFor('General', async () => (await general.innerText()).includes('1.0.0'));
          const generalText = await general.innerText();
          assert(generalText.includes('linux (x86_64)'), generalText);
          assert(!generalText.includes('norvanta.sqlite3') && generalText.trim().endsWith('/'), generalText);

          // Certificates.
          await openSection(page, 'Certificates');
          const caStatus = page.getByTestId('certificate-status');
          await waitFor('Not configured', async () => (await caStatus.innerText()) === 'Not configured');
          await page.getByRole('button', { name: 'Enable HTTPS Inspection' }).click();
          await page.getByRole('button', { name: 'Cancel' }).click();
          await page.getByRole('button', { name: 'Enable HTTPS Inspection' }).click();
          await page.getByRole('button', { name: 'Generate Certificate' }).click();
          await waitFor('Certificate generated', async () => (await caStatus.innerText()) === 'Certificate generated');
          const info = await call('get_certificate_status');
          assert((await page.getByTestId('certificate-fingerprint').innerText()) === info.fingerprint_sha256, 'fingerprint');
          await page.getByRole('button', { name: 'Trust Certificate' }).click();
          await waitFor('Trusted and ready', async () => (await caStatus.innerText()) === 'Trusted and ready');
          const listing = execFileSync('/usr/bin/certutil', ['-L', '-d', `sql:${world.home}/.pki/nssdb`]).toString();
          assert(/Norvanta Local CA\s+C,,/.test(listing), listing);

          const pattern = page.getByLabel('Exclusion pattern');
          for (let i = 0; i < 2; i++) {
            await pattern.fill('  *.bank.example ');
            await page.getByRole('button', { name: 'Add', exact: true }).click();
            await waitFor('the pattern field to empty', async () => (await pattern.inputValue()) === '');
          }
          await pattern.fill('   ');
          await page.getByRole('button', { name: 'Add', exact: true }).click();
          assert(JSON.stringify(await call('get_https_exclusions')) === '["*.bank.example","*.bank.example"]', 'exclusions');
          await page.getByTestId('exclusions').getByRole('button', { name: 'Remove' }).first().click();
          await waitFor('both copies removed', async () => (await call('get_https_exclusions')).length === 0);

          // Proxy.
          await openSection(page, 'Proxy');
          const proxyStatus = page.getByTestId('system-proxy-status');
          await waitFor('Disabled', async () => (await proxyStatus.innerText()) === 'Disabled');
          const inspection = page.getByLabel(/^Decrypt HTTPS traffic when the proxy starts/);
          assert(!(await inspection.isChecked()), 'inspection starts on');
          await inspection.click();
          await waitFor('the stored inspection switch', () => call('is_https_inspection_enabled'));
          await openSection(page, 'General');
          await openSection(page, 'Proxy');
          await waitFor('the switch read back', () => page.getByLabel(/^Decrypt HTTPS traffic/).isChecked());
          await page.getByLabel('Port').fill('70000');
          await page.getByRole('button', { name: 'Enable System Proxy' }).click();
          await page.getByRole('button', { name: 'Confirm Enable' }).click();
          await page.getByRole('alert').filter({ hasText: 'Invalid request: invalid value: integer `70000`' }).waitFor();
          assert(world.get('org.gnome.system.proxy', 'mode') === "'auto'", 'a refused port changed the setting');
          await page.getByRole('button', { name: 'Cancel' }).click();
          await page.getByLabel('Port').fill('18877');
          await page.getByRole('button', { name: 'Enable System Proxy' }).click();
          await page.getByText('This changes your operating system\'s proxy setting for 127.0.0.1:18877.').waitFor();
          await page.getByRole('button', { name: 'Confirm Enable' }).click();
          await waitFor('Enabled', async () =>
            (await proxyStatus.innerText()) === 'Enabled — this machine is routed through Norvanta');
          assert(world.get('org.gnome.system.proxy.http', 'port') === '18877', 'port not written');
          await proxyModeIs(world, "'manual'");
          await page.getByRole('button', { name: 'Disable System Proxy' }).click();
          await page.getByRole('button', { name: 'Confirm Disable' }).click();
          await waitFor('Disabled again', async () => (await proxyStatus.innerText()) === 'Disabled');
          await expectUsersProxyBack(world);

          // Diagnostics.
          await openSection(page, 'Diagnostics');
          const rows = page.getByTestId('diagnostics-rows');
          await rows.waitFor();
          const value = (label) => rows.locator(`[data-row="${label}"] [data-value]`).innerText();
          assert((await value('Operating system')) === 'linux (x86_64)', 'os row');
          assert((await value('System proxy')) === 'DISABLED', 'system proxy row');
          assert((await value('Certificate')) === 'GENERATED (trusted)', `certificate row ${await value('Certificate')}`);
          assert((await value('Capture engine (proxy)')) === 'STOPPED', 'proxy row');
          assert((await value('Database')).startsWith('Reachable — '), 'database row');
          await page.getByRole('button', { name: 'Copy Diagnostics' }).click();
          await page.getByRole('button', { name: 'Copied ✓' }).waitFor();
          const copied = (await page.evaluate(() => navigator.clipboard.readText())).split('\n');
          assert(copied.length === 9, copied.join('|'));
          assert(copied[0] === 'Norvanta Desktop 1.0.0' && copied[1] === 'OS: linux (x86_64)', copied.join('|'));
          assert(copied[3] === 'System proxy: DISABLED' && copied[4] === 'Certificate: GENERATED (trusted)', copied.join('|'));
          await screenshot(page, 'settings-diagnostics.png');
          assert(uncaught.length === 0, uncaught.join('\n'));
        } finally {
          await context.close();
        }
      }),
  },
  {
    name: 'The marker survives a restart and restore puts the user\'s earlier proxy back',
    fn: async (ctx) => {
      const data = tempDir('norvanta-e2e-marker-data-');
      try {
        await withWorld(async (world, program, call) => {
          world.setUsersProxy();
          assert((await call('enable_system_proxy', { host: '127.0.0.1', port: 18080 })) === null, 'enable');
          const marker = readFileSync(join(data.dir, 'system_proxy_marker.json'), 'utf8');
          assert(marker.startsWith('{\n  "host": "127.0.0.1",\n  "port": 18080,\n  "enabled_at": "'), marker);
          assert(marker.endsWith('}') && !marker.endsWith('\n'), 'final newline');
          assert((await call('get_diagnostics')).system_proxy_status === 'ENABLED', 'diagnostics while enabled');
          await program.stop();

          const again = await startProgram({ env: world.env, dataDir: data.dir });
          try {
            const call2 = bridgeClient(again.baseUrl);
            const safety = await call2('get_proxy_safety_status');
            assert(safety.host === '127.0.0.1' && safety.port === 18080, JSON.stringify(safety));
            assert((await call2('get_system_proxy_status')) === 'ENABLED', 'status after restart');
            await withPage({ ...ctx, baseUrl: again.baseUrl }, async (page) => {
              await page.goto(`${again.baseUrl}/#/`);
              await page.getByRole('button', { name: 'Restore Previous Proxy' }).click();
              await page.getByRole('button', { name: 'Restore Previous Proxy' }).waitFor({ state: 'detached' });
            });
            await expectUsersProxyBack(world);
            assert((await call2('get_proxy_safety_status')) === null, 'the marker stayed');
            assert((await call2('get_diagnostics')).system_proxy_status === 'DISABLED', 'diagnostics after restore');
          } finally {
            await again.stop();
          }
        }, { dataDir: data.dir });
      } finally {
        data.remove();
      }
    },
  },
  {
    name: 'Chromium with the user\'s home accepts intercepted HTTPS only after trust',
    fn: async () => {
      const certs = tempDir('norvanta-e2e-trust-origin-');
      const { key, cert } = makeOriginCertificate(certs.dir);
      const origins = await startOrigins({ key, cert });
      try {
        await withWorld(async (world, program, call) => {
          const session = await call('create_session', { name: 'trust' });
          await call('generate_certificate');
          const { address } = await call('start_proxy', { port: 0, sessionId: session.id, enableHttpsInspection: true });
          const url = `https://localhost:${origins.httpsPort}/secure`;
          const load = async () => {
            const browser = await launchBrowser({
              env: { ...process.env, HOME: world.home },
              args: [`--proxy-server=http://${address}`, '--proxy-bypass-list=<-loopback>'],
            });
            try {
              const page = await browser.newPage();
              const response = await page.goto(url, { timeout: 15000 });
              return (await response.text()).trim();
            } catch (e) {
              return `refused: ${e.message.split('\n')[0]}`;
            } finally {
              await browser.close();
            }
          };
          const before = await load();
          assert(before.startsWith('refused:') && before.includes('ERR_CERT'), `before trust: ${before}`);
          assert((await call('install_certificate_trust')) === null, 'trust');
          assert((await call('get_diagnostics')).certificate_trusted === true, 'diagnostics trust');
          const after = await load();
          assert(after === '{"secure":true}', `after trust: ${after}`);
          await call('stop_proxy');
        }, { extraCaFile: cert });
      } finally {
        await origins.close();
        certs.remove();
      }
    },
  },
];
