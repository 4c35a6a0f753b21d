// The sessions the Sessions page shows as being duplicated, and whether it reads the list again for them.
import { describe, expect, it } from 'vitest';
import type { NetworkSession } from '../../api/types';
import { copyToWatch, sessionsBeingCopied } from './copiesUnderWay';

const session = (id: string, duplicating?: boolean): NetworkSession => ({
  id,
  metadata: { name: `session ${id}`, created: '2024-01-02T03:04:05Z', updated: '2024-01-02T03:04:05Z', request_count: 1, error_count: 0, size_bytes: 10 },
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
