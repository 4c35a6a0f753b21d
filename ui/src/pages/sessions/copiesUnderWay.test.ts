// The sessions the Sessions page shows as being duplicated, and whether it reads the list again for them.
import { describe, expect, it } from 'vitest';
import type { NetworkSession } from '../../api/types';
import { copyToWatch, followCopies, sessionsBeingCopied, type WatchedCopies } from './copiesUnderWay';

const session = (id: string, duplicating?: boolean, name = `session ${id}`): NetworkSession => ({
  id,
  metadata: { name, created: '2024-01-02T03:04:05Z', updated: '2024-01-02T03:04:05Z', request_count: 1, error_count: 0, size_bytes: 10 },
  ...(duplicating === undefined ? {} : { duplicating }),
});

describe('the copies under way', () => {
  it.each([
    ['none', [session('a', false), session('b')], [], [], false],
    ['started here, not listed yet', [session('a', false)], ['a'], ['a'], false],
    ['started here and marked by the list', [session('a', true)], ['a'], ['a'], false],
    ['marked by the list after a reload or a return to the page', [session('a', true), session('b', false)], [], ['a'], true],
    ['one started here, another marked by the list', [session('a', true), session('b', true)], ['b'], ['a', 'b'], true],
  ] as [string, NetworkSession[], string[], string[], boolean][])('%s', (_, sessions, started, copying, watched) => {
    expect([...sessionsBeingCopied(sessions, new Set(started))].sort()).toEqual(copying);
    expect(copyToWatch(sessions, new Set(started))).toBe(watched);
  });
});

describe('the copies that ended while the page watched them', () => {
  const copyOfA = session('c', false, 'session a (copy)');
  const said = 'Duplicated "session a" as "session a (copy)".';
  // Lists read one after another; what the page says over all of them.
  it.each([
    ['the copy is listed and the session no longer marked', [[session('a', true)], [session('a', false), copyOfA]], [], [said]],
    [
      'the copy listed while the session is still marked, then the mark goes',
      [[session('a', true)], [session('a', true), copyOfA], [session('a', false), copyOfA]],
      [],
      [said],
    ],
    ['said once', [[session('a', true)], [session('a', false), copyOfA], [session('a', false), copyOfA]], [], [said]],
    ['still marked', [[session('a', true)], [session('a', true)]], [], []],
    ['the same list again', [[session('a', false), copyOfA], [session('a', false), copyOfA]], [], []],
    ['no longer marked without a copy (it failed)', [[session('a', true)], [session('a', false)]], [], []],
    ['its source deleted once the copy was whole', [[session('a', true)], [copyOfA]], [], [said]],
    ['a new session that is not its copy', [[session('a', true)], [session('a', false), session('d')]], [], []],
    ['a copy of the same name listed before', [[session('a', true), copyOfA], [session('a', false), copyOfA]], [], []],
    ['a copy this page started and waits for', [[session('a', true)], [session('a', false), copyOfA]], ['a'], []],
  ] as [string, NetworkSession[][], string[], string[]][])('%s', (_, lists, started, expected) => {
    let watched: WatchedCopies = new Map();
    const ended: string[] = [];
    for (const sessions of lists) {
      const next = followCopies(watched, sessions, new Set(started));
      watched = next.watched;
      ended.push(...next.ended);
    }
    expect(ended).toEqual(expected);
  });
});
