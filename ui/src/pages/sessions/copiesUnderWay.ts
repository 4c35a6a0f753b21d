// Which sessions the Sessions page shows as being duplicated. The page knows the copies it started
// itself until they answer; the list knows every copy the program runs, also one started before the
// page was opened or reloaded, and is read again while it shows one the page has no answer to wait for.
import type { NetworkSession } from '../../api/types';

/** How long the page waits before reading the list again while a copy it did not start runs. */
export const COPY_CHECK_MS = 1000;

/** The sessions being copied: those whose copy this page started and has no answer for yet, and those the list marks. */
export function sessionsBeingCopied(sessions: readonly NetworkSession[], started: ReadonlySet<string>): ReadonlySet<string> {
  const copying = new Set(started);
  for (const session of sessions) if (session.duplicating) copying.add(session.id);
  return copying;
}

/** Whether the list marks a copy whose end only a later list tells: one this page did not start. */
export function copyToWatch(sessions: readonly NetworkSession[], started: ReadonlySet<string>): boolean {
  return sessions.some((session) => session.duplicating && !started.has(session.id));
}
