// Outside clients the browser tests check the program with: Debian's curl and the npm har-validator.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import harValidator from 'har-validator';

/** Debian's curl with the given arguments; resolves with what it printed. */
export async function curl(args) {
  const { stdout } = await promisify(execFile)('curl', ['-sS', '--max-time', '10', ...args]);
  return stdout;
}

/** har-validator's verdict, with its list of faults when it refuses the document. */
export async function validateHar(har, label) {
  try {
    await harValidator.har(har);
  } catch (e) {
    throw new Error(`har-validator refuses the ${label} export: ${JSON.stringify(e.errors ?? e.message)}`);
  }
}
