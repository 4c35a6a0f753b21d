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
 * The copies the page watches end to end: each session the list marks whose copy this page did not
 * start, with its name and the sessions listed when the page first saw it marked. A copy is listed
 * before its Duplicate answers (its indexes are brought up to date in between), so a list can show
 * the copy while its source is still marked: what tells the copy is new is this first list.
 */
export type WatchedCopies = ReadonlyMap<string, { name: string; listedBefore: ReadonlySet<string> }>;

/**
 * Follows the watched copies to the list `sessions`: starts watching the sessions it newly marks,
 * and ends watching those no longer marked, saying of each whose copy is listed, and was not when
 * its watch began, the sentence the page says when a copy it started ends. A copy that failed, or
 * whose source went, ends without a sentence; so does one this page started (its answer tells).
 */
export function followCopies(
  watched: WatchedCopies,
  sessions: readonly NetworkSession[],
  started: ReadonlySet<string>,
): { watched: WatchedCopies; ended: string[] } {
  const listed = new Set(sessions.map((session) => session.id));
  const next = new Map<string, { name: string; listedBefore: ReadonlySet<string> }>();
  for (const session of sessions) {
    if (!session.duplicating || started.has(session.id)) continue;
    next.set(session.id, watched.get(session.id) ?? { name: session.metadata.name, listedBefore: listed });
  }
  const ended: string[] = [];
  for (const [id, { name, listedBefore }] of watched) {
    if (next.has(id) || started.has(id)) continue;
    const copy = sessions.find((session) => !listedBefore.has(session.id) && session.metadata.name === copyName(name));
    if (copy) ended.push(duplicatedMessage(name, copy.metadata.name));
  }
  return { watched: next, ended };
}
