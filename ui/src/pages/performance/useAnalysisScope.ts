import { useState } from 'react';
import type { NetworkSession } from '../../api/types';
import { useSessionList } from '../../lib/useSessionList';
import { buildPerformanceQuery, type PerformanceQuery, type PerformanceScope } from './query';
import type { ScopePickerProps } from './ScopePicker';

/** Why an analysis page has nothing to analyse yet, or null when its query names traffic. */
export type IdleScope = 'reading-sessions' | 'no-session' | 'session-unknown' | 'choose-session' | null;

/**
 * The session list and the scope of an analysis page. The first listed session is the current
 * one, and the filter starts on it once the list arrives. Until then, and while the scope names no
 * session (none stored, the list unreadable, none chosen), the query is null and nothing is
 * analysed: the whole store is analysed only when the user asks for it.
 */
export function useAnalysisScope(): {
  sessions: NetworkSession[];
  query: PerformanceQuery | null;
  idle: IdleScope;
  picker: ScopePickerProps;
} {
  const [currentSessionId, setCurrentSessionId] = useState<string | null>(null);
  const [listed, setListed] = useState(false);
  const [scope, setScope] = useState<PerformanceScope>('CURRENT_SESSION');
  const [selectedSessionId, setSelectedSessionId] = useState<string | null>(null);
  const [query, setQuery] = useState<PerformanceQuery | null>(null);

  const { sessions, error } = useSessionList((list: NetworkSession[]) => {
    const current = list[0]?.id ?? null;
    setCurrentSessionId(current);
    setListed(true);
    // A scope chosen while the list was on its way stays chosen.
    if (scope === 'CURRENT_SESSION') setQuery(buildPerformanceQuery(scope, current, null, '', '', new Date()));
  });

  return {
    sessions,
    query,
    idle: query ? null : idleScope(scope, listed, error !== null),
    picker: {
      sessions,
      sessionsError: error,
      currentSessionId,
      scope,
      selectedSessionId,
      onChange: (s, q) => {
        setScope(s);
        setQuery(q);
      },
      onSelectSession: setSelectedSessionId,
    },
  };
}

function idleScope(scope: PerformanceScope, listed: boolean, listFailed: boolean): IdleScope {
  if (scope === 'SELECTED_SESSION') return 'choose-session';
  if (listFailed) return 'session-unknown';
  return listed ? 'no-session' : 'reading-sessions';
}
