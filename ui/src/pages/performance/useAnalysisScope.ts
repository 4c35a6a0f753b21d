import { useState } from 'react';
import type { NetworkSession } from '../../api/types';
import { useSessionList } from '../../lib/useSessionList';
import { EMPTY_QUERY, type PerformanceQuery, type PerformanceScope } from './query';
import type { ScopePickerProps } from './ScopePicker';

/**
 * The session list and the scope of an analysis page. The first listed session is the current
 * one, and the filter starts on it once the list arrives (all traffic until then, or when the list
 * cannot be read, which the picker then says).
 */
export function useAnalysisScope(): { sessions: NetworkSession[]; query: PerformanceQuery; picker: ScopePickerProps } {
  const [currentSessionId, setCurrentSessionId] = useState<string | null>(null);
  const [scope, setScope] = useState<PerformanceScope>('CURRENT_SESSION');
  const [selectedSessionId, setSelectedSessionId] = useState<string | null>(null);
  const [query, setQuery] = useState<PerformanceQuery>(EMPTY_QUERY);

  const { sessions, error } = useSessionList((list: NetworkSession[]) => {
    const current = list[0]?.id ?? null;
    setCurrentSessionId(current);
    setQuery({ session_id: current, since: null, until: null });
  });

  return {
    sessions,
    query,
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
