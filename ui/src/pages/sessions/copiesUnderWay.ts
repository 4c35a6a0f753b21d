// Which sessions the Sessions page shows as being duplicated. The page knows the copies it started
// itself until they answer; the list knows every copy the program runs, also one started before the
// page was opened or reloaded, and is read again while it shows one the page has no answer to wait for.
// Such a copy's end is told by the list too: the session is no longer marked and its copy is listed.
import type { NetworkSession } from '../../api/types';

/** How long the page waits before reading the list again while a copy it did not start runs. */
export const COPY_CHECK_MS = 1000;

/** The name the page gives the copy of a session named `name`. */
export function copyName(name: string): string {
  return `${name} (copy)`;
}

/** What the page says once a copy of the session named `name` is listed as `copy`. */
export function duplicatedMessage(name: string, copy: string): string {
  return `Duplicated "${name}" as "${copy}".`;
}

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

/**
 * The copies that a list read after `before` shows ended, among those the page did not start: the
 * session `before` marked is no longer marked in `after`, which lists a copy of it that `before` did
 * not. Each as the sentence the page says when a copy it started ends.
 */
export function copiesEndedSince(
  before: readonly NetworkSession[],
  after: readonly NetworkSession[],
  started: ReadonlySet<string>,
): string[] {
  const earlier = new Set(before.map((session) => session.id));
  const fresh = after.filter((session) => !earlier.has(session.id));
  const stillMarked = new Set(after.filter((session) => session.duplicating).map((session) => session.id));
  return before
    .filter((session) => session.duplicating && !started.has(session.id) && !stillMarked.has(session.id))
    .flatMap((source) => {
      const copy = fresh.find((session) => session.metadata.name === copyName(source.metadata.name));
      return copy ? [duplicatedMessage(source.metadata.name, copy.metadata.name)] : [];
    });
}
