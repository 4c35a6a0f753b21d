// Home's live view while tracking: the banner with counters and Stop, the site's recent requests
// and, apart, the related third-party traffic.
import { useNavigate } from 'react-router-dom';
import type { MetricsSummary, ProxyStatusDto, TrafficEvent } from '../../api/types';
import { ActionError } from '../../components/ActionError';
import { EmptyState } from '../../components/EmptyState';
import { StatCard } from '../../components/StatCard';
import { exchangeOutcome, outcomeLabel } from '../../lib/exchangeOutcome';
import { formatDataSize, pathAfterAuthority, splitRecentEvents, statusTone } from '../../lib/home';
import { BROWSER_LABELS, type TrackingState } from './HomePage';

type Tracking = Extract<TrackingState, { phase: 'tracking' }>;

const count = (summary: MetricsSummary | null, key: string): number => {
  const value = summary?.[key];
  return typeof value === 'number' ? value : 0;
};

export function TrackingView({
  tracking,
  certificateStatus,
  certificateError,
  browserError,
  proxyStatus,
  summary,
  events,
  onStop,
}: {
  tracking: Tracking;
  certificateStatus: string | null;
  certificateError: string | null;
  browserError: string | null;
  proxyStatus: ProxyStatusDto;
  summary: MetricsSummary | null;
  events: TrafficEvent[];
  onStop: () => void;
}) {
  const navigate = useNavigate();
  const { domain, includeSubdomains, browser } = tracking;
  const { matching, unrelated } = splitRecentEvents(events, domain, includeSubdomains);
  const errors = count(summary, 'error_count');
  const slow = count(summary, 'slow_count');

  return (
    <div className="mx-auto flex max-w-4xl flex-col gap-6">
      <section className="rounded-xl border border-brand-200 bg-brand-50 p-6" data-testid="tracking-banner">
        <div className="flex flex-wrap items-start justify-between gap-4">
          <div>
            <div className="flex items-center gap-2 text-xs font-semibold uppercase tracking-wide text-brand-700">
              <span className="h-2 w-2 animate-pulse rounded-full bg-brand-500" />
              Tracking
            </div>
            <h2 className="mt-1 text-2xl font-semibold text-slate-900">{domain}</h2>
            <p className="text-sm text-slate-600">
              {includeSubdomains ? 'Including subdomains' : 'This host only'} · Browser: {BROWSER_LABELS[browser]}
            </p>
          </div>
          <div className="flex gap-2">
            <button
              type="button"
              className="rounded-md border border-slate-300 bg-white px-3 py-1.5 text-sm"
              onClick={() => navigate('/traffic', { state: { filterText: `host:${domain}` } })}
            >
              View Traffic
            </button>
            <button
              type="button"
              className="rounded-md border border-rose-300 bg-white px-3 py-1.5 text-sm font-medium text-rose-700"
              onClick={onStop}
            >
              Stop Tracking
            </button>
            <button type="button" className="rounded-md border border-slate-300 bg-white px-3 py-1.5 text-sm" onClick={onStop}>
              Change Website
            </button>
          </div>
        </div>
        <div className="mt-4 grid grid-cols-4 gap-3">
          <StatCard label="Requests" value={count(summary, 'total_requests')} />
          <StatCard label="Errors" value={errors} tone={errors !== 0 ? 'danger' : 'default'} />
          <StatCard label="Slow" value={slow} tone={slow !== 0 ? 'warning' : 'default'} />
          <StatCard label="Data" value={formatDataSize(count(summary, 'transferred_bytes'))} />
        </div>
        <ActionError message={browserError} className="mt-4" />
        <ActionError message={certificateError} className="mt-4" />
        {certificateStatus !== null && certificateStatus !== 'GENERATED' && (
          <div className="mt-4 flex items-center justify-between gap-3 rounded-lg border border-amber-200 bg-amber-50 px-3 py-2 text-sm text-amber-800">
            <span>
              HTTPS inspection isn't set up — encrypted traffic to {domain} will show as opaque tunnels (host/timing/size
              only, no headers or body).
            </span>
            <button
              type="button"
              className="shrink-0 rounded-md border border-amber-400 bg-white px-2 py-1 text-xs font-medium"
              onClick={() => navigate('/settings')}
            >
              Set up HTTPS inspection
            </button>
          </div>
        )}
        {proxyStatus.state === 'RUNNING' && (
          <p className="mt-3 text-xs text-slate-600">
            If your browser didn't open automatically, point it at this proxy manually:{' '}
            <code className="rounded bg-white px-1 font-mono">{proxyStatus.address}</code>
          </p>
        )}
      </section>

      <section>
        <h3 className="mb-2 text-sm font-semibold text-slate-700">Recent Traffic</h3>
        <div className="divide-y divide-slate-100 rounded-lg border border-slate-200 bg-white" data-testid="recent-traffic">
          {matching.length === 0 ? (
            <EmptyState
              title="Waiting for traffic"
              description={`Navigate to ${domain} in ${BROWSER_LABELS[browser]} — matching requests will appear here automatically.`}
            />
          ) : (
            matching.map((event) => (
              <button
                key={event.id}
                type="button"
                className="flex w-full items-center gap-3 px-4 py-2 text-left text-sm hover:bg-slate-50"
                onClick={() => navigate('/traffic', { state: { selectEventId: event.id } })}
              >
                <span className="w-16 shrink-0 font-mono text-xs text-slate-500">{event.request.method}</span>
                <span className="min-w-0 flex-1 truncate">
                  {event.request.host}
                  {pathAfterAuthority(event.request.url)}
                </span>
                <span className={`font-mono text-xs ${exchangeOutcome(event).kind === 'failed' ? 'text-rose-600' : statusTone(event.response?.status_code)}`}>
                  {shortOutcome(event)}
                </span>
              </button>
            ))
          )}
        </div>
      </section>

      {unrelated.length > 0 && (
        <section>
          <h3 className="mb-2 text-sm font-medium text-slate-400">
            Related third-party traffic <span className="font-normal">(not part of {domain})</span>
          </h3>
          <div className="divide-y divide-slate-100 rounded-lg border border-slate-200 bg-white">
            {unrelated.map((event) => (
              <div key={event.id} className="flex items-center justify-between px-4 py-2 text-sm text-slate-400">
                <span>
                  {event.request.method} {event.request.host}
                </span>
                <span className="font-mono text-xs">{shortOutcome(event)}</span>
              </div>
            ))}
          </div>
        </section>
      )}
    </div>
  );
}

/** The status a recent request shows: its code, "Failed" when it failed on the way, "…" while in flight. */
function shortOutcome(event: TrafficEvent): string {
  const outcome = exchangeOutcome(event);
  return outcome.kind === 'in-flight' ? '…' : outcomeLabel(outcome);
}
