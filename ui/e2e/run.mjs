// Browser tests of the interface against the real program. Every file in suites/ exports `tests`;
// they run in file-name order against one program. Run with `npm run test:e2e` after `npm run build`;
// NORVANTA_BIN names the program, NORVANTA_E2E_SUITES (comma-separated file names without ".mjs")
// limits the run to some suites while developing. Every test prepares its own state:
// NORVANTA_E2E_ORDER=reverse or =shuffle runs them in another order to show that none leans on
// another.
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import {
  bridgeClient,
  launchBrowser,
  makeOriginCertificate,
  runTests,
  startProgram,
  tempDir,
  uiDir,
} from './harness.mjs';
import { startOrigins } from './origin.mjs';

async function loadSuites() {
  const dir = join(uiDir, 'e2e', 'suites');
  const only = process.env.NORVANTA_E2E_SUITES?.split(',').filter(Boolean);
  const files = readdirSync(dir)
    .filter((f) => f.endsWith('.mjs'))
    .filter((f) => !only || only.includes(f.replace(/\.mjs$/, '')))
    .sort();
  const tests = [];
  for (const file of files) {
    const suite = await import(pathToFileURL(join(dir, file)).href);
    const name = file.replace(/\.mjs$/, '');
    tests.push(...suite.tests.map((t) => ({ ...t, name: `${name}: ${t.name}` })));
  }
  const order = process.env.NORVANTA_E2E_ORDER;
  if (order === 'reverse') tests.reverse();
  if (order === 'shuffle') {
    for (let i = tests.length - 1; i > 0; i--) {
      const j = Math.floor(Math.random() * (i + 1));
      [tests[i], tests[j]] = [tests[j], tests[i]];
    }
  }
  return tests;
}

async function main() {
  const certs = tempDir('norvanta-e2e-origin-');
  let program;
  let browser;
  let origins;
  let result = { passed: 0, failed: 1 };
  try {
    const tests = await loadSuites();
    // A run that selected nothing has shown nothing: it fails rather than reading as a pass.
    if (tests.length === 0) throw new Error(`no browser test selected (NORVANTA_E2E_SUITES=${process.env.NORVANTA_E2E_SUITES ?? ''})`);
    const { key, cert } = makeOriginCertificate(certs.dir);
    origins = await startOrigins({ key, cert });
    // NORVANTA_E2E_URL points the tests at a program that is already running (while developing).
    program = process.env.NORVANTA_E2E_URL
      ? { baseUrl: process.env.NORVANTA_E2E_URL, output: () => '', stop: async () => undefined }
      : await startProgram({ extraCaFile: cert });
    browser = await launchBrowser();
    result = await runTests(tests, { baseUrl: program.baseUrl, call: bridgeClient(program.baseUrl), browser, origins });
  } catch (e) {
    console.log(`FAIL set-up\n     ${e?.stack ?? e}`);
  } finally {
    await browser?.close();
    if (program && result.failed > 0) console.log(`--- program output ---\n${program.output().slice(-4000)}`);
    await program?.stop();
    await origins?.close();
    certs.remove();
  }
  console.log(`${result.passed} passed, ${result.failed} failed`);
  process.exit(result.failed > 0 ? 1 : 0);
}

main();
