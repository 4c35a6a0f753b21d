// One finding of the intelligence engine, with its evidence, related requests and, for stored
// findings (those given a state-changed handler), its state actions.
import { useEffect, useState } from 'react';
import { api } from '../api';
import type { Finding, FindingSeverity, TrafficEvent } from '../api/types';
import { errorMessage, formatTime } from '../lib/format';

export const FINDING_SEVERITIES: { id: FindingSeverity; label: string; className: string }[] = [
  { id: 'CRITICAL', label: 'Critical', className: 'bg-rose-600 text-white' },
  { id: 'HIGH', label: 'High', className: 'bg-rose-100 text-rose-700' },
  { id: 'MEDIUM', label: 'Medium', className: 'bg-amber-100 text-amber-800' },
  { id: 'LOW', label: 'Low', className: 'bg-slate-200 text-slate-700' },
  { id: 'INFO', label: 'Info', className: 'bg-slate-100 text-slate-500' },
];

export const CATEGORY_LABELS: Record<string, string> = {
  AUTH: 'Authentication',
  API: 'API',
  PERFORMANCE: 'Performance',
  PRIVACY: 'Privacy',
  SECURITY: 'Security',
  NETWORK: 'Network',
  PROTOCOL: 'Protocol',
};

function List({ title, items, className }: { title: string; items: string[]; className: string }) {
  if (items.length === 0) return null;
  return (
    <div>
      <div className="text-[11px] font-semibold uppercase tracking-wide text-slate-400">{title}</div>
      <ul className={`list-disc pl-4 text-xs ${className}`}>
        {items.map((item, i) => (
          <li key={i}>{item}</li>
        ))}
      </ul>
    </div>
  );
}

export function FindingCard({
  finding,
  onOpenRequest,
  onStateChanged,
  defaultExpanded = false,
}: {
  finding: Finding;
  onOpenRequest?: (id: string) => void;
  onStateChanged?: (finding: Finding) => void;
  defaultExpanded?: boolean;
}) {
  const [expanded, setExpanded] = useState(defaultExpanded);
  const [related, setRelated] = useState<TrafficEvent[] | null>(null);
  const [requested, setRequested] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const severity = FINDING_SEVERITIES.find((s) => s.id === finding.severity);

  const relatedIds = finding.related_request_ids;
  useEffect(() => {
    if (!expanded || requested || relatedIds.length === 0) return;
    setRequested(true);
    Promise.all(relatedIds.map((id) => api.getTrafficEvent(id).catch(() => null))).then((events) =>
      setRelated(
        events
          .filter((e): e is TrafficEvent => e !== null)
          .sort((a, b) => Date.parse(a.request.timestamp) - Date.parse(b.request.timestamp)),
      ),
    );
  }, [expanded, requested, relatedIds]);

  const act = async (action: (id: string) => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await action(finding.id);
      const fresh = await api.getFinding(finding.id);
      onStateChanged?.(fresh);
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };

  const muted = finding.marked_not_an_issue || finding.dismissed;
  return (
    <div className={`rounded-lg border border-slate-200 bg-white ${muted ? 'opacity-60' : ''}`}>
      <button type="button" onClick={() => setExpanded(!expanded)} className="flex w-full items-center gap-2 px-3 py-2 text-left">
        <span className={`rounded px-1.5 text-[11px] font-medium ${severity?.className ?? ''}`}>
          {severity?.label ?? finding.severity}
        </span>
        <span className="flex-1 text-sm font-medium text-slate-800">{finding.title}</span>
        {finding.occurrence_count > 1 && (
          <span className="rounded bg-slate-100 px-1.5 text-[11px] text-slate-500">×{finding.occurrence_count}</span>
        )}
        <span className="text-xs text-slate-500">{CATEGORY_LABELS[finding.category] ?? finding.category}</span>
        {finding.marked_not_an_issue && <span className="text-xs text-slate-500">Not an issue</span>}
      </button>
      {expanded && (
        <div className="flex flex-col gap-2 border-t border-slate-100 px-3 py-2">
          <p className="text-sm text-slate-700">{finding.summary}</p>
          <List title="Fact" items={finding.facts} className="text-slate-700" />
          <List title="Inference" items={finding.inferences} className="text-amber-700" />
          {finding.confidence && (
            <div className="rounded bg-slate-50 p-2 text-xs text-slate-600">
              <div className="font-medium">Confidence: {finding.confidence.level}</div>
              <div>{finding.confidence.reason}</div>
            </div>
          )}
          <List title="Recommendation" items={finding.recommendations} className="text-brand-700" />
          {finding.related_request_ids.length > 0 && (
            <div>
              <div className="text-[11px] font-semibold uppercase tracking-wide text-slate-400">Timeline / Related requests</div>
              {related === null ? (
                <p className="text-xs text-slate-400">Loading…</p>
              ) : related.length === 0 ? (
                <p className="text-xs text-slate-500">The related requests could not be loaded (they may have been deleted).</p>
              ) : (
                <ol className="list-decimal pl-4 text-xs">
                  {related.map((e) => (
                    <li key={e.id}>
                      <span className="text-slate-400">{formatTime(e.request.timestamp)}</span>{' '}
                      <span className="font-mono">
                        {e.request.method} {e.request.url}
                        {e.response ? ` → ${e.response.status_code}` : ''}
                      </span>
                      {onOpenRequest && (
                        <button type="button" className="ml-2 text-brand-600 hover:underline" onClick={() => onOpenRequest(e.id)}>
                          Open
                        </button>
                      )}
                    </li>
                  ))}
                </ol>
              )}
            </div>
          )}
          {error && <p className="text-xs text-rose-600">{error}</p>}
          {onStateChanged && (
          <div className="flex gap-2">
            {!finding.marked_not_an_issue && (
              <button type="button" disabled={busy} onClick={() => act(api.markFindingNotAnIssue)} className="rounded border border-slate-300 px-2 py-1 text-xs text-slate-600 hover:bg-slate-50 disabled:opacity-50">
                Mark as not an issue
              </button>
            )}
            <button type="button" disabled={busy} onClick={() => act(api.dismissFinding)} className="rounded border border-slate-300 px-2 py-1 text-xs text-slate-600 hover:bg-slate-50 disabled:opacity-50">
              Dismiss
            </button>
            {muted && (
              <button type="button" disabled={busy} onClick={() => act(api.clearFindingState)} className="rounded border border-slate-300 px-2 py-1 text-xs text-slate-600 hover:bg-slate-50 disabled:opacity-50">
                Undo
              </button>
            )}
          </div>
          )}
        </div>
      )}
    </div>
  );
}
