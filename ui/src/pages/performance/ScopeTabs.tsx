// The tabs that draw what the page's load fetched: slow requests, errors, endpoints and hosts,
// critical path, retries and duplicates.
import { useNavigate } from 'react-router-dom';
import { EmptyState } from '../../components/EmptyState';
import { countText, formatBytes, formatDuration, formatPercent, formatTime } from '../../lib/format';
import { openTrafficEvent, openTrafficWithFilter } from '../../shell/navigation';
import type {
  CriticalPath,
  DuplicateGroup,
  EndpointSortKey,
  EndpointStats,
  ErrorGroup,
  ErrorGroupBy,
  HostStats,
  RetryGroup,
  SlowRequest,
} from './records';
import { errorGroupFilter, retryLabel } from './views';

export const Card = ({ children, className = '' }: { children: React.ReactNode; className?: string }) => (
  <section className={`rounded-lg border border-slate-200 bg-white p-4 ${className}`}>{children}</section>
);
const SELECT = 'rounded-md border border-slate-200 bg-white px-2 py-1 text-xs text-slate-700';
const TH = 'px-2 py-1.5 text-left text-xs font-medium uppercase text-slate-400';
const TD = 'px-2 py-1.5 text-xs';

export function SlowRequestsTab({ rows }: { rows: SlowRequest[] }) {
  const navigate = useNavigate();
  return (
    <Card>
      <table className="w-full table-fixed">
        <thead>
          <tr>
            <th className={`${TH} w-16`}>Method</th>
            <th className={TH}>URL</th>
            {['Status', 'Duration', 'TTFB', 'Size', 'Protocol'].map((h) => (
              <th key={h} className={`${TH} w-20 text-right`}>
                {h}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.map((r) => (
            <tr key={r.id} className="cursor-pointer border-t border-slate-100 hover:bg-slate-50" onClick={() => openTrafficEvent(navigate, r.id)}>
              <td className={`${TD} font-mono`}>{r.method}</td>
              <td className={`${TD} truncate`}>
                {r.rule_made && (
                  <span className="mr-1.5 rounded bg-amber-50 px-1.5 py-0.5 text-[10px] font-medium text-amber-800" title="One of your rules blocked, mocked, delayed or throttled this request">
                    ⚡ Rule
                  </span>
                )}
                {r.url}
              </td>
              <td className={`${TD} text-right`}>{r.status_code ?? '—'}</td>
              <td className={`${TD} text-right font-medium text-amber-600`}>{formatDuration(r.duration_ms)}</td>
              <td className={`${TD} text-right`}>{formatDuration(r.ttfb_ms)}</td>
              <td className={`${TD} text-right`}>{formatBytes(r.size_bytes)}</td>
              <td className={`${TD} text-right`}>{r.protocol}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {rows.length === 0 && <EmptyState title="No slow requests" description="Nothing exceeded the configured slow threshold in this range." />}
    </Card>
  );
}

const GROUPINGS: { key: ErrorGroupBy; label: string }[] = [
  { key: 'STATUS', label: 'Status code' },
  { key: 'HOST', label: 'Host' },
  { key: 'PATH', label: 'Path' },
  { key: 'METHOD', label: 'Method' },
];

export function ErrorsTab({
  groups,
  grouping,
  onGrouping,
}: {
  groups: ErrorGroup[];
  grouping: ErrorGroupBy;
  onGrouping: (g: ErrorGroupBy) => void;
}) {
  const navigate = useNavigate();
  return (
    <Card>
      <div className="mb-3 flex items-center justify-between">
        <h3 className="text-sm font-semibold text-slate-800">Errors</h3>
        <select aria-label="Error grouping" className={SELECT} value={grouping} onChange={(e) => onGrouping(e.target.value as ErrorGroupBy)}>
          {GROUPINGS.map((g) => (
            <option key={g.key} value={g.key}>
              by {g.label}
            </option>
          ))}
        </select>
      </div>
      {groups.length === 0 ? (
        <p className="text-sm text-slate-500">No errors in this range. 🎉</p>
      ) : (
        <div className="space-y-1">
          {groups.map((g) => (
            <button
              key={g.key}
              type="button"
              onClick={() => openTrafficWithFilter(navigate, errorGroupFilter(grouping, g.key))}
              className="flex w-full items-center justify-between rounded px-2 py-1.5 text-left hover:bg-slate-50"
            >
              <span className="truncate font-mono text-xs text-slate-700">{g.key}</span>
              <span className="rounded-full bg-rose-50 px-2 py-0.5 text-xs text-rose-700">
                {countText(g.count, 'failure')}
              </span>
            </button>
          ))}
        </div>
      )}
    </Card>
  );
}

const SORTS: { key: EndpointSortKey; label: string }[] = [
  { key: 'COUNT', label: 'Most requested' },
  { key: 'AVG_DURATION', label: 'Slowest average' },
  { key: 'P95', label: 'Highest P95' },
  { key: 'ERROR_RATE', label: 'Highest error rate' },
  { key: 'TOTAL_BYTES', label: 'Largest transfer' },
];

export function EndpointsHostsTab({
  endpoints,
  hosts,
  sort,
  onSort,
}: {
  endpoints: EndpointStats[];
  hosts: HostStats[];
  sort: EndpointSortKey;
  onSort: (s: EndpointSortKey) => void;
}) {
  const navigate = useNavigate();
  return (
    <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
      <Card>
        <div className="mb-3 flex items-center justify-between">
          <h3 className="text-sm font-semibold text-slate-800">Top Endpoints</h3>
          <select aria-label="Endpoint sort" className={SELECT} value={sort} onChange={(e) => onSort(e.target.value as EndpointSortKey)}>
            {SORTS.map((s) => (
              <option key={s.key} value={s.key}>
                {s.label}
              </option>
            ))}
          </select>
        </div>
        {endpoints.length === 0 ? (
          <p className="text-sm text-slate-500">No endpoint data in this range yet.</p>
        ) : (
          <table className="w-full">
            <thead>
              <tr>
                {['Endpoint', 'Count', 'Avg', 'P95', 'Errors', 'Bytes'].map((h) => (
                  <th key={h} className={TH}>
                    {h}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {endpoints.map((e) => (
                <tr
                  key={`${e.method} ${e.normalized_path}`}
                  className="cursor-pointer border-t border-slate-100 hover:bg-slate-50"
                  onClick={() => openTrafficWithFilter(navigate, `method:${e.method}`)}
                >
                  <td className={TD}>
                    <span className="font-mono text-slate-400">{e.method}</span> {e.normalized_path}
                  </td>
                  <td className={TD}>{e.count}</td>
                  <td className={TD}>{formatDuration(e.avg_ms)}</td>
                  <td className={TD}>{formatDuration(e.p95_ms)}</td>
                  <td className={`${TD} ${e.error_rate > 0 ? 'text-rose-600' : ''}`}>{formatPercent(e.error_rate * 100, false)}</td>
                  <td className={TD}>{formatBytes(e.total_bytes)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Card>
      <Card>
        <h3 className="mb-3 text-sm font-semibold text-slate-800">Host Analysis</h3>
        {hosts.length === 0 ? (
          <p className="text-sm text-slate-500">No host data in this range yet.</p>
        ) : (
          <table className="w-full">
            <thead>
              <tr>
                {['Host', 'Requests', 'Errors', 'Avg latency', 'Transferred'].map((h) => (
                  <th key={h} className={TH}>
                    {h}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {hosts.map((h) => (
                <tr key={h.host} className="cursor-pointer border-t border-slate-100 hover:bg-slate-50" onClick={() => openTrafficWithFilter(navigate, `host:${h.host}`)}>
                  <td className={TD}>{h.host}</td>
                  <td className={TD}>{h.count}</td>
                  <td className={`${TD} ${h.error_count > 0 ? 'text-rose-600' : ''}`}>
                    {h.error_count} {formatPercent(h.count === 0 ? 0 : (h.error_count / h.count) * 100, false)}
                  </td>
                  <td className={TD}>{formatDuration(h.avg_ms)}</td>
                  <td className={TD}>{formatBytes(h.total_bytes)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </Card>
    </div>
  );
}

export function CriticalPathTab({ result }: { result: CriticalPath | null }) {
  const navigate = useNavigate();
  if (!result || result.path.length === 0) {
    return (
      <Card>
        <p className="text-sm text-slate-500">Not enough sequential timing data in this range yet.</p>
      </Card>
    );
  }
  return (
    <Card>
      <p className="mb-3 rounded bg-slate-50 p-2 text-xs text-slate-500">{result.note}</p>
      <div className="space-y-1">
        {result.path.map((item) => (
          <button
            key={item.id}
            type="button"
            onClick={() => openTrafficEvent(navigate, item.id)}
            className="flex w-full items-center gap-2 rounded px-2 py-1 text-left text-xs hover:bg-slate-50"
          >
            <span className="w-14 font-mono">{item.method}</span>
            <span className="flex-1 truncate">{item.url_or_path}</span>
            <span>{formatDuration(item.duration_ms)}</span>
            <span className="w-14 text-right text-brand-700">{item.contribution_pct.toFixed(1)}%</span>
          </button>
        ))}
      </div>
      <p className="mt-3 text-xs text-slate-600">Total path duration: {formatDuration(result.total_session_duration_ms)}</p>
    </Card>
  );
}

export function RetriesDuplicatesTab({ retries, duplicates }: { retries: RetryGroup[]; duplicates: DuplicateGroup[] }) {
  const navigate = useNavigate();
  return (
    <div className="space-y-4">
      <Card>
        <h3 className="mb-3 text-sm font-semibold text-slate-800">Likely Retries</h3>
        {retries.length === 0 ? (
          <p className="text-sm text-slate-500">No retry clusters detected.</p>
        ) : (
          <div className="space-y-2">
            {retries.map((g) => (
              <div key={`${g.method} ${g.normalized_path} ${g.occurrences[0]?.id}`} className="rounded border border-amber-200 bg-amber-50 p-2">
                <div className="text-xs font-medium text-amber-800">
                  {g.method} {g.normalized_path} · Likely Retry
                </div>
                <div className="mt-1 flex flex-wrap gap-1">
                  {g.occurrences.map((o, i) => (
                    <button key={o.id + i} type="button" onClick={() => openTrafficEvent(navigate, o.id)} className="rounded bg-white px-2 py-0.5 text-xs text-slate-700 hover:bg-amber-100">
                      {retryLabel(i)} · {o.status_code ?? '—'} · {formatTime(o.timestamp)}
                    </button>
                  ))}
                </div>
              </div>
            ))}
          </div>
        )}
      </Card>
      <Card>
        <h3 className="mb-3 text-sm font-semibold text-slate-800">Potential Duplicate Requests</h3>
        {duplicates.length === 0 ? (
          <p className="text-sm text-slate-500">No duplicate clusters detected.</p>
        ) : (
          <div className="space-y-1">
            {duplicates.map((d) => (
              <div key={`${d.method} ${d.url}`} className="flex items-center justify-between gap-2 text-xs">
                <span className="min-w-0 truncate">
                  <span className="font-mono text-slate-400">{d.method}</span> {d.url}
                </span>
                <span className="shrink-0 rounded-full bg-slate-100 px-2 py-0.5 text-slate-600">Potential duplicate · ×{d.count}</span>
              </div>
            ))}
          </div>
        )}
      </Card>
    </div>
  );
}
