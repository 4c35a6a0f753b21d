// What the Traffic footer says about captured exchanges the store could not keep. The store's own
// error text is for a bug report (the diagnostics copy holds it); the footer says in a user's words
// what happened.
import { countText } from './format';

// The store's error texts that have a known cause, and that cause as a user would put it.
const CAUSES: [RegExp, string][] = [
  [/FOREIGN KEY constraint failed/i, 'the session being recorded into no longer exists'],
  [/database or disk is full/i, 'the disk is full'],
  [/readonly database/i, 'the database file cannot be written'],
  [/disk I\/O error/i, 'the disk could not be written'],
];

/** The footer's sentence for `count` (at least 1) refused exchanges whose latest error was `lastError`. */
export function captureFailureSentence(count: number, lastError: string | null): string {
  const cause = CAUSES.find(([pattern]) => lastError !== null && pattern.test(lastError))?.[1];
  const what = `${countText(count, 'captured request')} could not be stored`;
  return cause ? `${what}: ${cause}.` : `${what}. Settings → Diagnostics has the details.`;
}
