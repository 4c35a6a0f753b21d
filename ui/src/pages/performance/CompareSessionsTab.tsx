import { useRef } from 'react';
import { api } from '../../api';
import type { NetworkSession } from '../../api/types';
import { errorMessage, formatBytes, formatDuration } from '../../lib/format';
import type { EndpointRegression, PerformanceSummary, SessionComparison } from './records';
import { Card } from './ScopeTabs';
import { changeBadge } from './views';

export function ChangeBadge({ value }: { value: number | null }) {
  const badge = changeBadge(value);
  const tone = badge.tone === 'none' ? 'text-slate-400' : badge.tone === 'worse' ? 'text-rose-600' : 'text-emerald-600';
  return <span className={`text-xs font-medium ${tone}`}>{badge.text}</span>;
}

export interface Comparison {
  sessionA: string | null;
  sessionB: string | null;
  result: SessionComparison | null;
  regressions: EndpointRegression[];
}

export const NO_COMPARISON: Comparison = { sessionA: null, sessionB: null, result: null, regressions: [] };

function SummaryBox({ title, summary }: { title: string; summary: PerformanceSummary }) {
  const rows: [string, string | number][] = [
    ['Requests', summary.total_requests],
    ['Errors', summary.failed_requests],
    ['P95', formatDuration(summary.p95_ms)],
    ['Transferred', formatBytes(summary.total_transfer_bytes)],
  ];
  return (
    <div className="rounded border border-slate-200 p-3">
      <h4 className="mb-2 text-sm font-semibold text-slate-800">{title}</h4>
      {rows.map(([k, v]) => (
        <div key={k} className="flex justify-between text-xs">
          <span className="text-slate-500">{k}</span>
          <span>{v}</span>
        </div>
      ))}
    </div>
  );
}

/** Two chosen sessions side by side; the choices and results belong to the page. */
export function CompareSessionsTab({
  sessions,
  comparison,
  onComparison,
  onError,
  scope,
}: {
  sessions: NetworkSession[];
  comparison: Comparison;
  onComparison: (c: Comparison) => void;
  onError: (text: string) => void;
  /** The page's lifetime: a comparison asked for on a page that was left changes nothing. */
  scope: () => AbortSignal;
}) {
  const { sessionA, sessionB, result, regressions } = comparison;
  const latest = useRef(0);

  const choose = (side: 'sessionA' | 'sessionB', id: string) => {
    const next = { ...comparison, [side]: id || null };
    const { sessionA: a, sessionB: b } = next;
    const request = ++latest.current;  // an older comparison's late answer is ignored
    if (!a || !b || a === b) {
      onComparison({ ...next, result: null, regressions: [] });
      return;
    }
    onComparison(next);
    Promise.all([api.compareSessions(a, b, scope()), api.listEndpointRegressions(a, b, 100, scope())]).then(
      ([c, r]) => {
        if (request !== latest.current) return;
        onComparison({ sessionA: a, sessionB: b, result: c as unknown as SessionComparison, regressions: r as unknown as EndpointRegression[] });
      },
      (e) => request === latest.current && onError(errorMessage(e)),
    );
  };
  const name = (id: string | null) => sessions.find((s) => s.id === id)?.metadata.name ?? '—';

  return (
    <Card>
      <div className="mb-4 flex items-center gap-2">
        {(['sessionA', 'sessionB'] as const).map((side, i) => (
          <span key={side} className="flex items-center gap-2">
            {i === 1 && <span className="text-xs text-slate-500">vs</span>}
            <select
              aria-label={side === 'sessionA' ? 'Session A' : 'Session B'}
              className="rounded-md border border-slate-200 bg-white px-2 py-1 text-xs"
              value={comparison[side] ?? ''}
              onChange={(e) => choose(side, e.target.value)}
            >
              <option value="">Choose…</option>
              {sessions.map((s) => (
                <option key={s.id} value={s.id}>
                  {s.metadata.name}
                </option>
              ))}
            </select>
          </span>
        ))}
      </div>
      {!result ? (
        <p className="text-sm text-slate-500">Choose two sessions to compare.</p>
      ) : (
        <div className="space-y-4">
          <div className="grid grid-cols-3 gap-3">
            <SummaryBox title={name(sessionA)} summary={result.session_a_summary} />
            <SummaryBox title={name(sessionB)} summary={result.session_b_summary} />
            <div className="rounded border border-slate-200 p-3">
              <h4 className="mb-2 text-sm font-semibold text-slate-800">Change</h4>
              {(
                [
                  ['Requests', result.request_count_change_pct],
                  ['Errors', result.error_change_pct],
                  ['P95 latency', result.p95_change_pct],
                  ['Transferred data', result.transferred_change_pct],
                ] as const
              ).map(([k, v]) => (
                <div key={k} className="flex justify-between text-xs">
                  <span className="text-slate-500">{k}</span>
                  <ChangeBadge value={v} />
                </div>
              ))}
            </div>
          </div>
          <h4 className="text-sm font-semibold text-slate-800">Endpoint Regressions</h4>
          {regressions.length === 0 ? (
            <p className="text-sm text-slate-500">No shared endpoints between these sessions yet.</p>
          ) : (
            <table className="w-full text-xs">
              <thead>
                <tr>
                  {['Endpoint', 'Before', 'After', 'Change', 'Error rate Δ'].map((h) => (
                    <th key={h} className="px-2 py-1 text-left font-medium uppercase text-slate-400">
                      {h}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {regressions.map((r) => (
                  <tr key={`${r.method} ${r.normalized_path}`} className={(r.p95_change_pct ?? 0) > 50 ? 'bg-rose-50' : ''}>
                    <td className="px-2 py-1">
                      <span className="font-mono text-slate-400">{r.method}</span> {r.normalized_path}
                    </td>
                    <td className="px-2 py-1">{formatDuration(r.before_p95_ms)}</td>
                    <td className="px-2 py-1">{formatDuration(r.after_p95_ms)}</td>
                    <td className="px-2 py-1">
                      <ChangeBadge value={r.p95_change_pct} />
                    </td>
                    <td className="px-2 py-1">
                      <ChangeBadge value={r.error_rate_change_pct} />
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </div>
      )}
    </Card>
  );
}
