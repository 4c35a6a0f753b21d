// The analysis scope and the filter sent with every analysis command; the clock is passed in.

export type PerformanceScope = 'CURRENT_SESSION' | 'SELECTED_SESSION' | 'LAST_5M' | 'LAST_15M' | 'LAST_1H' | 'CUSTOM';

export const SCOPES: { key: PerformanceScope; label: string }[] = [
  { key: 'CURRENT_SESSION', label: 'Current Session' },
  { key: 'SELECTED_SESSION', label: 'Selected Session' },
  { key: 'LAST_5M', label: 'Last 5 minutes' },
  { key: 'LAST_15M', label: 'Last 15 minutes' },
  { key: 'LAST_1H', label: 'Last hour' },
  { key: 'CUSTOM', label: 'Custom range' },
];

export interface PerformanceQuery {
  session_id: string | null;
  since: string | null;
  until: string | null;
  [key: string]: string | null;
}

export const EMPTY_QUERY: PerformanceQuery = { session_id: null, since: null, until: null };

const WINDOW_MINUTES: Partial<Record<PerformanceScope, number>> = { LAST_5M: 5, LAST_15M: 15, LAST_1H: 60 };

/** A local "YYYY-MM-DDTHH:MM" field value as UTC text with milliseconds, or null when empty. */
export function localFieldToUtc(text: string): string | null {
  if (!text) return null;
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? null : date.toISOString();
}

/**
 * The filter of a scope, or null while a session scope names no session (none is known or chosen
 * yet): all stored traffic is analysed only when asked for, with an open custom range.
 */
function sessionQuery(sessionId: string | null): PerformanceQuery | null {
  return sessionId ? { session_id: sessionId, since: null, until: null } : null;
}

export function buildPerformanceQuery(
  scope: PerformanceScope,
  currentSessionId: string | null,
  selectedSessionId: string | null,
  customFrom: string,
  customTo: string,
  now: Date,
): PerformanceQuery | null {
  switch (scope) {
    case 'CURRENT_SESSION':
      return sessionQuery(currentSessionId);
    case 'SELECTED_SESSION':
      return sessionQuery(selectedSessionId);
    case 'CUSTOM':
      return { session_id: null, since: localFieldToUtc(customFrom), until: localFieldToUtc(customTo) };
    default: {
      const minutes = WINDOW_MINUTES[scope] ?? 0;
      return { session_id: null, since: new Date(now.getTime() - minutes * 60_000).toISOString(), until: null };
    }
  }
}

/** "norvanta-performance-report-2024-05-01T10-20-30.json" for the given moment (UTC). */
export function reportFileName(now: Date): string {
  return `norvanta-performance-report-${now.toISOString().slice(0, 19).replace(/:/g, '-')}.json`;
}
