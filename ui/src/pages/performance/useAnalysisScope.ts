import { useEffect, useState } from 'react';
import { api } from '../../api';
import type { NetworkSession } from '../../api/types';
import { EMPTY_QUERY, type PerformanceQuery, type PerformanceScope } from './query';
import type { ScopePickerProps } from './ScopePicker';

/**
 * The session list and the scope of an analysis page. The first listed session is the current
 * one, and the filter starts on it once the list arrives (all traffic until then, or when the list
 * cannot be read).
 */
export function useAnalysisScope(): { sessions: NetworkSession[]; query: PerformanceQuery; picker: ScopePickerProps } {
  const [sessions, setSessions] = useState<NetworkSession[]>([]);
  const [currentSessionId, setCurrentSessionId] = useState<string | null>(null);
  const [scope, setScope] = useState<PerformanceScope>('CURRENT_SESSION');
  const [selectedSessionId, setSelectedSessionId] = useState<string | null>(null);
  const [query, setQuery] = useState<PerformanceQuery>(EMPTY_QUERY);

  useEffect(() => {
    api.listSessions().then(
      (list) => {
        setSessions(list);
        const current = list[0]?.id ?? null;
        setCurrentSessionId(current);
        setQuery({ session_id: current, since: null, until: null });
      },
      () => undefined,
    );
  }, []);

  return {
    sessions,
    query,
    picker: {
      sessions,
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
