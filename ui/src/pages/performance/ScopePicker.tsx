import { useState } from 'react';
import type { NetworkSession } from '../../api/types';
import { ActionError } from '../../components/ActionError';
import { EmptyState } from '../../components/EmptyState';
import type { IdleScope } from './useAnalysisScope';
import { buildPerformanceQuery, SCOPES, type PerformanceQuery, type PerformanceScope } from './query';

const FIELD = 'rounded-md border border-slate-200 bg-white px-2 py-1 text-xs text-slate-700';

/** The analysis scope: a session or a time window; the custom range texts belong to the control. */
export interface ScopePickerProps {
  sessions: NetworkSession[];
  /** Why the sessions could not be read, or null. */
  sessionsError: string | null;
  currentSessionId: string | null;
  scope: PerformanceScope;
  selectedSessionId: string | null;
  /** `query` is null while the scope names no session to analyse. */
  onChange: (scope: PerformanceScope, query: PerformanceQuery | null) => void;
  onSelectSession: (id: string | null) => void;
}

export function ScopePicker({
  sessions,
  sessionsError,
  currentSessionId,
  scope,
  selectedSessionId,
  onChange,
  onSelectSession,
}: ScopePickerProps) {
  const [from, setFrom] = useState('');
  const [to, setTo] = useState('');
  const build = (s: PerformanceScope, selected: string | null, f: string, t: string) =>
    buildPerformanceQuery(s, currentSessionId, selected, f, t, new Date());

  return (
    <div className="flex flex-wrap items-center gap-2">
      <select
        aria-label="Scope"
        className={FIELD}
        value={scope}
        onChange={(e) => {
          const next = e.target.value as PerformanceScope;
          onChange(next, build(next, selectedSessionId, from, to));
        }}
      >
        {SCOPES.map((s) => (
          <option key={s.key} value={s.key}>
            {s.label}
          </option>
        ))}
      </select>
      {scope === 'SELECTED_SESSION' && (
        <select
          aria-label="Session"
          className={FIELD}
          value={selectedSessionId ?? ''}
          onChange={(e) => {
            const id = e.target.value || null;
            onSelectSession(id);
            onChange('SELECTED_SESSION', build('SELECTED_SESSION', id, from, to));
          }}
        >
          <option value="">Choose a session…</option>
          {sessions.map((s) => (
            <option key={s.id} value={s.id}>
              {s.metadata.name}
            </option>
          ))}
        </select>
      )}
      {scope === 'CUSTOM' && (
        <>
          <input
            aria-label="From"
            type="datetime-local"
            className={FIELD}
            value={from}
            onChange={(e) => {
              setFrom(e.target.value);
              onChange('CUSTOM', build('CUSTOM', selectedSessionId, e.target.value, to));
            }}
          />
          <span className="text-xs text-slate-500">to</span>
          <input
            aria-label="To"
            type="datetime-local"
            className={FIELD}
            value={to}
            onChange={(e) => {
              setTo(e.target.value);
              onChange('CUSTOM', build('CUSTOM', selectedSessionId, from, e.target.value));
            }}
          />
        </>
      )}
      <ActionError message={sessionsError} />
    </div>
  );
}

const IDLE_TEXT: Record<NonNullable<IdleScope>, { title: string; description?: string }> = {
  'reading-sessions': { title: 'Reading the sessions…' },
  'no-session': {
    title: 'No session to analyse yet',
    description: 'Capture traffic through the proxy, or choose a time range to analyse what is stored.',
  },
  'session-unknown': {
    title: 'The current session is not known',
    description: 'Choose a time range to analyse what is stored.',
  },
  'choose-session': { title: 'Choose a session to analyse.' },
};

/** What an analysis page shows while its scope names nothing to analyse. */
export function IdleScopeNote({ idle }: { idle: NonNullable<IdleScope> }) {
  return <EmptyState {...IDLE_TEXT[idle]} />;
}
