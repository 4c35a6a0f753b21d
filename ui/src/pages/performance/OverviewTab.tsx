import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { api } from '../../api';
import { StatCard } from '../../components/StatCard';
import { countText, formatBytes, formatDuration, formatTime } from '../../lib/format';
import { openTrafficEvent, openTrafficWithFilter } from '../../shell/navigation';
import type { PerformanceSummary, TimeseriesBucket, WsPerformanceSummary } from './records';
import { chartGeometry, METRIC_COLOURS, percentileBarWidth, type ChartMetric } from './views';

const PERCENTILES = [
  { label: 'P50', key: 'p50_ms', share: 50 },
  { label: 'P75', key: 'p75_ms', share: 75 },
  { label: 'P90', key: 'p90_ms', share: 90 },
  { label: 'P95', key: 'p95_ms', share: 95 },
  { label: 'P99', key: 'p99_ms', share: 99 },
] as const;

// An average size is a fraction; it is shown to the byte.
const wholeBytes = (n: number | null | undefined) => (n == null ? n : Math.round(n));

/** Successful and Failed leave out the exchanges still waiting for their response; the total says how many. */
export function inFlightNote(summary: Pick<PerformanceSummary, 'in_flight_requests'> | null): string | undefined {
  const n = summary?.in_flight_requests ?? 0;
  return n > 0 ? `incl. ${n.toLocaleString()} in flight` : undefined;
}

const explanation = (share: number) => `${share}% of requests completed within this duration.`;

function PercentileBars({ summary }: { summary: PerformanceSummary | null }) {
  const navigate = useNavigate();
  const values = PERCENTILES.map((p) => (summary ? summary[p.key] : null));
  return (
    <div className="space-y-1.5">
      {PERCENTILES.map((p, i) => {
        const value = values[i];
        return (
          <button
            key={p.label}
            type="button"
            disabled={value == null}
            title={explanation(p.share)}
            onClick={() => value != null && openTrafficWithFilter(navigate, `slow:${Math.round(value)}`)}
            className="flex w-full items-center gap-2 text-left text-xs disabled:cursor-default"
          >
            <span className="w-8 font-medium text-slate-600">{p.label}</span>
            <span className="h-2.5 flex-1 rounded bg-slate-100">
              <span className="block h-2.5 rounded bg-brand-500" style={{ width: `${percentileBarWidth(value, values)}%` }} />
            </span>
            <span className="w-16 text-right text-slate-700">{formatDuration(value)}</span>
          </button>
        );
      })}
      <p className="pt-1 text-xs text-slate-400">
        E.g. {explanation(95)} Hover a bar for its own explanation, click to see the affected requests.
      </p>
    </div>
  );
}

function peakText(value: number, metric: ChartMetric): string {
  if (metric === 'latency') return formatDuration(value);
  if (metric === 'bytes') return formatBytes(value);
  return String(Math.round(value));
}

export function TimeseriesChart({ buckets, metric }: { buckets: TimeseriesBucket[]; metric: ChartMetric }) {
  if (buckets.length === 0) {
    return <div className="flex h-[120px] items-center justify-center text-xs text-slate-400">No data in this range</div>;
  }
  const g = chartGeometry(buckets, metric);
  const colour = METRIC_COLOURS[metric];
  return (
    <div>
      <svg
        role="img"
        aria-label={`${metric} over time chart`}
        viewBox={`0 0 ${g.width} ${g.height}`}
        preserveAspectRatio="none"
        className="h-[120px] w-full"
      >
        <path d={g.areaPath} fill={colour} fillOpacity={0.08} />
        <path d={g.linePath} fill="none" stroke={colour} strokeWidth={1.75} />
      </svg>
      <p className="mt-1 text-xs text-slate-400">
        Peak {peakText(g.peakValue, metric)} at {formatTime(buckets[g.peakIndex].bucket_start)} · {countText(buckets.length, 'bucket')}
      </p>
    </div>
  );
}

function WebSocketActivityPanel({ sessionId }: { sessionId: string | null }) {
  const [summary, setSummary] = useState<WsPerformanceSummary | null>(null);
  useEffect(() => {
    const scope = new AbortController();
    api.getWebsocketPerformanceSummary(sessionId, scope.signal).then(
      (s) => setSummary(s as unknown as WsPerformanceSummary),
      () => setSummary(null),
    );
    return () => scope.abort();
  }, [sessionId]);
  if (!summary || summary.connection_count === 0) return null;
  const pairs: [string, string | number][] = [
    ['Connections', summary.connection_count],
    ['Messages', summary.message_count],
    ['Avg connection duration', formatDuration(summary.avg_connection_duration_ms)],
    ['Bytes sent', formatBytes(summary.total_bytes_sent)],
    ['Bytes received', formatBytes(summary.total_bytes_received)],
  ];
  return (
    <section className="rounded-lg border border-slate-200 bg-white p-4">
      <h3 className="text-sm font-semibold text-slate-800">WebSocket Activity</h3>
      <p className="mt-1 text-xs text-slate-500">
        A separate metric namespace from HTTP request latency above — WebSocket connections are long-lived streams of
        messages, not individual timed requests.
      </p>
      <dl className="mt-3 grid grid-cols-2 gap-2 sm:grid-cols-3">
        {pairs.map(([label, value]) => (
          <div key={label}>
            <dt className="text-xs text-slate-500">{label}</dt>
            <dd className="text-sm font-medium text-slate-800">{value}</dd>
          </div>
        ))}
      </dl>
    </section>
  );
}

const Card = ({ title, children }: { title: string; children: React.ReactNode }) => (
  <section className="rounded-lg border border-slate-200 bg-white p-4">
    <h3 className="mb-3 text-sm font-semibold text-slate-800">{title}</h3>
    {children}
  </section>
);

export function OverviewTab({
  summary,
  timeseries,
  sessionId,
}: {
  summary: PerformanceSummary | null;
  timeseries: TimeseriesBucket[];
  sessionId: string | null;
}) {
  const navigate = useNavigate();
  const count = (n: number | undefined) => (n == null ? '—' : n);
  return (
    <div className="space-y-4">
      <div className="grid grid-cols-3 gap-3 lg:grid-cols-6">
        <StatCard label="Total Requests" value={count(summary?.total_requests)} note={inFlightNote(summary)} />
        <StatCard label="Successful" value={count(summary?.successful_requests)} />
        <StatCard label="Failed" value={count(summary?.failed_requests)} tone={(summary?.failed_requests ?? 0) > 0 ? 'danger' : 'default'} />
        <StatCard label="Avg Duration" value={formatDuration(summary?.avg_ms)} />
        <StatCard label="Total Transfer" value={formatBytes(summary?.total_transfer_bytes)} />
        <StatCard label="Avg Response Size" value={formatBytes(wholeBytes(summary?.avg_response_size_bytes))} />
      </div>
      <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
        <Card title="Latency Distribution">
          <PercentileBars summary={summary} />
        </Card>
        <Card title="Slowest / Largest">
          <dl className="space-y-2 text-xs">
            <div>
              <dt className="text-slate-500">Slowest request</dt>
              <dd>
                {summary?.slowest_request ? (
                  <button type="button" className="break-all text-left text-brand-700 hover:underline" onClick={() => openTrafficEvent(navigate, summary.slowest_request!.id)}>
                    {summary.slowest_request.method} {summary.slowest_request.url} · {formatDuration(summary.slowest_request_duration_ms)}
                  </button>
                ) : (
                  '—'
                )}
              </dd>
            </div>
            <div>
              <dt className="text-slate-500">Largest response</dt>
              <dd>
                {summary?.largest_response ? (
                  <button type="button" className="break-all text-left text-brand-700 hover:underline" onClick={() => openTrafficEvent(navigate, summary.largest_response!.id)}>
                    {summary.largest_response.method} {summary.largest_response.url} · {formatBytes(summary.largest_response_bytes)}
                  </button>
                ) : (
                  '—'
                )}
              </dd>
            </div>
          </dl>
        </Card>
      </div>
      <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
        <Card title="Requests over time">
          <TimeseriesChart buckets={timeseries} metric="requests" />
        </Card>
        <Card title="Errors over time">
          <TimeseriesChart buckets={timeseries} metric="errors" />
        </Card>
        <Card title="Latency over time">
          <TimeseriesChart buckets={timeseries} metric="latency" />
        </Card>
        <Card title="Transferred bytes over time">
          <TimeseriesChart buckets={timeseries} metric="bytes" />
        </Card>
      </div>
      <WebSocketActivityPanel sessionId={sessionId} />
    </div>
  );
}
