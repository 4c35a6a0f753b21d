// Diagnosis: the stored findings of one capture session grouped by severity, the summary of the
// active ones, analysis on demand, and the diagnosis report as a JSON download.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router-dom';
import { api } from '../../api';
import type { Finding } from '../../api/types';
import { ActionError } from '../../components/ActionError';
import { EmptyState } from '../../components/EmptyState';
import { FindingCard } from '../../components/FindingCard';
import { PageHeader } from '../../components/PageHeader';
import { downloadText, utcFileStamp } from '../../lib/download';
import { useCallScope } from '../../lib/callScope';
import { errorMessage } from '../../lib/format';
import { useSessionList } from '../../lib/useSessionList';
import { openTrafficEvent } from '../../shell/navigation';
import { activeFindingsText, activeSummary, analysisScopeText, severityGroups, visibleFindings } from './findingGroups';

const FINDINGS_LIMIT = 2000;

export function DiagnosisPage() {
  const location = useLocation();
  const navigate = useNavigate();
  const initialSession = (location.state as { sessionId?: string } | null)?.sessionId ?? null;
  const [sessionId, setSessionId] = useState<string | null>(initialSession);
  const [findings, setFindings] = useState<Finding[]>([]);
  const [loading, setLoading] = useState(false);
  const [analyzing, setAnalyzing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const calls = useCallScope();
  const [showDismissed, setShowDismissed] = useState(false);
  // How many requests the chosen session holds, read with its findings; null until known.
  const [sessionRequests, setSessionRequests] = useState<number | null>(null);

  const { sessions, error: sessionsError } = useSessionList((list) =>
    setSessionId((current) => current ?? list[0]?.id ?? null),
  );

  // Only the newest load may set the findings, the error and the loading flag: an older answer (the
  // all-sessions one asked before a session was known) arriving late would show another scope.
  const loadSeq = useRef(0);
  const load = useCallback(() => {
    const seq = ++loadSeq.current;
    const current = () => seq === loadSeq.current;
    setLoading(true);
    setError(null);
    api
      .listFindings(sessionId, FINDINGS_LIMIT)
      .then(
        (list) => current() && setFindings(list),
        (e) => current() && setError(errorMessage(e)),
      )
      .finally(() => current() && setLoading(false));
    setSessionRequests(null);
    if (sessionId) {
      // Only said when known: a failed count leaves the note out rather than guessing.
      api
        .listTrafficEvents({ session_id: sessionId, filter_text: '', sort_field: 'timestamp', sort_direction: 'desc', offset: 0, limit: 1 })
        .then(
          (page) => current() && setSessionRequests(page.total),
          () => undefined,
        );
    }
  }, [sessionId]);

  useEffect(load, [load]);

  const analyze = async () => {
    if (!sessionId) return;
    setAnalyzing(true);
    setError(null);
    try {
      await api.analyzeSession(sessionId, calls.lifetime());
      load();
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setAnalyzing(false);
    }
  };

  const exportReport = async () => {
    try {
      const report = await api.exportDiagnosisReport(sessionId, calls.lifetime());
      downloadText(JSON.stringify(report, null, 2), `norvanta-diagnosis-report-${utcFileStamp(new Date())}.json`, 'application/json');
    } catch (e) {
      setError(errorMessage(e));
    }
  };

  const groups = useMemo(() => severityGroups(visibleFindings(findings, showDismissed)), [findings, showDismissed]);
  const summary = useMemo(() => activeSummary(findings), [findings]);
  const scopeNote = sessionRequests === null ? null : analysisScopeText(sessionRequests);
  const replace = (fresh: Finding) => setFindings((list) => list.map((f) => (f.id === fresh.id ? fresh : f)));

  return (
    <div className="flex h-full flex-col overflow-hidden">
      <PageHeader
        title="Diagnosis"
        subtitle="Evidence-based findings from locally captured traffic — never sent anywhere, never fabricated."
        actions={
          <>
            <select
              aria-label="Session"
              value={sessionId ?? ''}
              onChange={(e) => setSessionId(e.target.value)}
              className="rounded border border-slate-300 px-2 py-1 text-sm"
            >
              {sessions.map((s) => (
                <option key={s.id} value={s.id}>
                  {s.metadata.name}
                </option>
              ))}
            </select>
            <button
              type="button"
              onClick={analyze}
              disabled={analyzing || !sessionId}
              className="rounded bg-brand-600 px-3 py-1.5 text-sm font-medium text-white hover:bg-brand-700 disabled:opacity-50"
            >
              {analyzing ? 'Analyzing session…' : 'Analyze Session'}
            </button>
            <button type="button" onClick={exportReport} className="rounded border border-slate-300 px-3 py-1.5 text-sm text-slate-700 hover:bg-slate-50">
              Export Report
            </button>
          </>
        }
      />
      <ActionError message={sessionsError} className="mx-6 mt-2" />
      {error && (
        <div className="flex items-center gap-2 border-b border-rose-200 bg-rose-50 px-6 py-2 text-sm text-rose-700">
          <span>{error}</span>
          <button type="button" onClick={load} className="underline">
            Retry
          </button>
        </div>
      )}
      <div className="flex-1 overflow-auto p-6">
        {scopeNote && (
          <p className="mb-4 rounded-md border border-amber-200 bg-amber-50 px-3 py-2 text-sm text-amber-800" data-testid="analysis-scope">
            {scopeNote}
          </p>
        )}
        {loading ? (
          <p className="text-center text-sm text-slate-400">Loading findings…</p>
        ) : findings.length === 0 ? (
          <EmptyState title="No findings yet" description="Click Analyze Session to run Norvanta Intelligence over this session's captured traffic." />
        ) : (
          <div className="flex flex-col gap-4">
            <section className="rounded-lg border border-slate-200 bg-white p-4" data-testid="diagnosis-summary">
              <h2 className="text-sm font-semibold text-slate-800">Summary</h2>
              <p className="text-sm text-slate-600">{activeFindingsText(summary.total)}</p>
              <div className="mt-2 flex flex-wrap gap-1">
                {summary.byCategory.map((c) => (
                  <span key={c.category} className="rounded bg-slate-100 px-1.5 text-xs text-slate-600" data-testid="summary-chip">
                    {c.count} {c.category.toLowerCase()}
                  </span>
                ))}
              </div>
              <label className="mt-2 flex items-center gap-2 text-sm text-slate-600">
                <input type="checkbox" checked={showDismissed} onChange={(e) => setShowDismissed(e.target.checked)} />
                Show dismissed findings
              </label>
            </section>
            {groups.map((g) => (
              <section key={g.severity} className="flex flex-col gap-2" data-testid={`severity-group-${g.severity}`}>
                <h3 className="text-xs font-semibold uppercase tracking-wide text-slate-500">
                  {g.label} ({g.findings.length})
                </h3>
                {g.findings.map((f) => (
                  <FindingCard key={f.id} finding={f} onOpenRequest={(id) => openTrafficEvent(navigate, id)} onStateChanged={replace} />
                ))}
              </section>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
