// Browser-test support: starts the real program on a temporary data directory and a free bridge
// port, drives Debian's Chromium through playwright-core, and runs named tests in order.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');

export function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

export function tempDir(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

/** A self-signed certificate for a local HTTPS origin, made with the openssl tool. */
export function makeOriginCertificate(dir) {
  const key = join(dir, 'origin-key.pem');
  const cert = join(dir, 'origin-cert.pem');
  execFileSync('/usr/bin/openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1',
  ], { stdio: 'ignore' });
  return { key, cert };
}

/**
 * The longest one step may wait for the state it needs (a whole-session copy on a loaded machine).
 * A whole test gets more than that, so that a step that never sees its state fails with its own
 * message instead of the test's bare timeout.
 */
export const LONGEST_STEP_MS = 120000;
const TEST_LIMIT_MS = LONGEST_STEP_MS + 60000;

export async function waitFor(what, check, timeoutMs = 30000) {
  if (timeoutMs > LONGEST_STEP_MS) throw new Error(`waiting for ${what} may take at most ${LONGEST_STEP_MS} ms`);
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last instanceof Error ? `: ${last.message}` : ''}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/**
 * The real program, headless, serving this folder's dist/ through its bridge. `env` adds to its
 * environment (a suite that needs its own HOME or settings store starts its own program);
 * `dataDir` keeps the data directory across a restart (the caller removes it); `port` starts it
 * again on the bridge port of an earlier run, so that an open page reaches it once more.
 */
export async function startProgram({ extraCaFile, env: extraEnv = {}, dataDir, port: bridgePort } = {}) {
  const bin = resolve(uiDir, process.env.NORVANTA_BIN ?? '../build/norvanta');
  if (!existsSync(bin)) throw new Error(`program not found at ${bin} (set NORVANTA_BIN)`);
  if (!existsSync(join(uiDir, 'dist', 'index.html'))) throw new Error('dist/index.html missing: run npm run build first');
  const data = dataDir ? { dir: dataDir, remove: () => undefined } : tempDir('norvanta-e2e-data-');
  const port = bridgePort ?? (await freePort());
  const env = {
    ...process.env,
    ...extraEnv,
    NORVANTA_DATA_DIR: data.dir,
    NORVANTA_BRIDGE_PORT: String(port),
    NORVANTA_RESOURCE_DIR: uiDir,
  };
  if (extraCaFile) env.NORVANTA_EXTRA_CA_FILE = extraCaFile;
  const child = spawn(bin, ['--headless'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  // A program that dies mid-run says how, so a crash is not mistaken for a slow answer.
  const exited = new Promise((r) =>
    child.once('exit', (code, signal) => {
      output += `\n[program exited with ${signal ? `signal ${signal}` : `code ${code}`}]\n`;
      r();
    }));
  const baseUrl = `http://127.0.0.1:${port}`;
  try {
    await waitFor('the bridge to answer', async () => {
      if (child.exitCode !== null) throw new Error(`program exited with ${child.exitCode}: ${output}`);
      const res = await fetch(`${baseUrl}/`);
      return res.status === 200;
    }, 15000);
  } catch (e) {
    child.kill('SIGTERM');
    data.remove();
    throw e;
  }
  const program = {
    baseUrl,
    output: () => output,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
        if (child.exitCode === null) child.kill('SIGKILL');
      }
      data.remove();
    },
  };
  closeWithTest(() => program.stop());
  return program;
}

/** Calls a command on the bridge the way the interface does; throws with the command error text. */
export function bridgeClient(baseUrl) {
  return async function call(command, args = {}) {
    const res = await fetch(`${baseUrl}/api/${command}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
    const text = await res.text();
    if (res.status !== 200) throw new Error(`${command} failed with ${res.status}: ${text}`);
    return text === '' ? null : JSON.parse(text);
  };
}

/** Debian's Chromium, headless; `env` and extra `args` for a test that needs its own (a HOME). */
export async function launchBrowser({ env, args = [] } = {}) {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    env,
    args: [
      ...args,
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  closeWithTest(() => browser.close());
  return browser;
}

// What the running test opened (pages, browsers, programs), closed when it ends: a test that
// timed out leaves nothing running behind it.
let openedByTest = null;

/** Closes `close()` when the running test ends, however it ends; closing twice must be harmless. */
export function closeWithTest(close) {
  openedByTest?.push(close);
}

/** Runs the tests in order; prints one line per test and the closing count line. */
export async function runTests(tests, context) {
  let passed = 0;
  let failed = 0;
  for (const { name, fn } of tests) {
    const started = Date.now();
    const opened = (openedByTest = []);
    let timer;
    try {
      await Promise.race([
        fn(context),
        new Promise(
          (_, reject) =>
            (timer = setTimeout(() => reject(new Error(`test timed out after ${TEST_LIMIT_MS / 1000} s`)), TEST_LIMIT_MS)),
        ),
      ]);
      passed++;
      console.log(`ok   ${name} (${Date.now() - started} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${name}\n     ${String(e?.stack ?? e).split('\n').join('\n     ')}`);
    } finally {
      clearTimeout(timer);
      openedByTest = null;
      for (const close of opened.reverse()) await close().catch(() => undefined);
    }
  }
  return { passed, failed };
}

export function writeText(path, text) {
  writeFileSync(path, text);
}
