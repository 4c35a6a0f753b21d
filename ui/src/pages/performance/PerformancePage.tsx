import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../../api';
import { PageHeader } from '../../components/PageHeader';
import { errorMessage } from '../../lib/format';
import { CompareSessionsTab, NO_COMPARISON, type Comparison } from './CompareSessionsTab';
import { OverviewTab } from './OverviewTab';
import { reportFileName, type PerformanceQuery } from './query';
import type {
  CriticalPath,
  DuplicateGroup,
  EndpointSortKey,
  EndpointStats,
  ErrorGroup,
  ErrorGroupBy,
  HostStats,
  PerformanceSummary,
  RetryGroup,
  SlowRequest,
  TimeseriesBucket,
  WaterfallEntry,
} from './records';
import { IdleScopeNote, ScopePicker } from './ScopePicker';
import { useAnalysisScope } from './useAnalysisScope';
import { CriticalPathTab, EndpointsHostsTab, ErrorsTab, RetriesDuplicatesTab, SlowRequestsTab } from './ScopeTabs';
import { WaterfallChart } from './WaterfallChart';
import { downloadText } from '../../lib/download';
import { useCallScope } from '../../lib/callScope';

const TABS = [
  'Overview',
  'Slow Requests',
  'Errors',
  'Endpoints & Hosts',
  'Waterfall',
  'Critical Path',
  'Retries & Duplicates',
  'Compare Sessions',
] as const;
type Tab = (typeof TABS)[number];

interface LoadedData {
  summary: PerformanceSummary | null;
  timeseries: TimeseriesBucket[];
  slow: SlowRequest[];
  errors: ErrorGroup[];
  endpoints: EndpointStats[];
  hosts: HostStats[];
  waterfall: WaterfallEntry[];
  criticalPath: CriticalPath | null;
  retries: RetryGroup[];
  duplicates: DuplicateGroup[];
}

const NO_DATA: LoadedData = {
  summary: null,
  timeseries: [],
  slow: [],
  errors: [],
  endpoints: [],
  hosts: [],
  waterfall: [],
  criticalPath: null,
  retries: [],
  duplicates: [],
};

// The reads go through the command client, which sends a few at a time; `scope` lets go of those of a
// load that was replaced or of a page that was left.
async function loadAll(
  query: PerformanceQuery,
  grouping: ErrorGroupBy,
  sort: EndpointSortKey,
  scope: AbortSignal,
): Promise<LoadedData> {
  const [summary, timeseries, slow, errors, endpoints, hosts, waterfall, criticalPath, retries, duplicates] =
    await Promise.all([
      api.getPerformanceSummary(query, scope),
      api.getPerformanceTimeseries(query, 30, scope),
      api.listSlowRequests(query, null, 100, scope),
      api.listErrorGroups(query, grouping, 50, scope),
      api.listEndpointStats(query, sort, 50, scope),
      api.listHostStats(query, 50, scope),
      api.getWaterfall(query, 500, scope),
      api.getCriticalPath(query, 500, scope),
      api.detectRetries(query, 5, 50, scope),
      api.detectDuplicates(query, 50, scope),
    ]);
  const as = <T,>(value: unknown) => value as T;
  return {
    summary: as<PerformanceSummary>(summary),
    timeseries: as<TimeseriesBucket[]>(timeseries),
    slow: as<SlowRequest[]>(slow),
    errors: as<ErrorGroup[]>(errors),
    endpoints: as<EndpointStats[]>(endpoints),
    hosts: as<HostStats[]>(hosts),
    waterfall: as<WaterfallEntry[]>(waterfall),
    criticalPath: as<CriticalPath>(criticalPath),
    retries: as<RetryGroup[]>(retries),
    duplicates: as<DuplicateGroup[]>(duplicates),
  };
}

/** Hands the browser a JSON file with the given name. */
function download(name: string, value: unknown) {
  downloadText(JSON.stringify(value, null, 2), name, 'application/json');
}

export function PerformancePage() {
  const { sessions, query, idle, picker } = useAnalysisScope();
  const [tab, setTab] = useState<Tab>('Overview');
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [data, setData] = useState<LoadedData>(NO_DATA);
  const [grouping, setGrouping] = useState<ErrorGroupBy>('STATUS');
  const [sort, setSort] = useState<EndpointSortKey>('COUNT');
  const [comparison, setComparison] = useState<Comparison>(NO_COMPARISON);
  const latestLoad = useRef(0);
  const calls = useCallScope();

  const load = useCallback(() => {
    const request = ++latestLoad.current;
    if (!query) {
      // Nothing named yet: no figures of an earlier scope stay on screen as if they were this one's.
      setData(NO_DATA);
      setLoading(false);
      return;
    }
    setLoading(true);
    setError(null);
    loadAll(query, grouping, sort, calls.replacing()).then(
      (loaded) => request === latestLoad.current && setData(loaded),
      (e) => request === latestLoad.current && setError(errorMessage(e)),
    ).finally(() => request === latestLoad.current && setLoading(false));
  }, [query, grouping, sort, calls]);

  useEffect(load, [load]);

  const exportReport = () => {
    if (!query) return;
    api.exportPerformanceReport(query, calls.lifetime()).then(
      (report) => download(reportFileName(new Date()), report),
      (e) => setError(errorMessage(e)),
    );
  };

  const content = () => {
    if (idle && tab !== 'Compare Sessions') return <IdleScopeNote idle={idle} />;
    switch (tab) {
      case 'Overview':
        return <OverviewTab summary={data.summary} timeseries={data.timeseries} sessionId={query?.session_id ?? null} />;
      case 'Slow Requests':
        return <SlowRequestsTab rows={data.slow} />;
      case 'Errors':
        return <ErrorsTab groups={data.errors} grouping={grouping} onGrouping={setGrouping} />;
      case 'Endpoints & Hosts':
        return <EndpointsHostsTab endpoints={data.endpoints} hosts={data.hosts} sort={sort} onSort={setSort} />;
      case 'Waterfall':
        return <WaterfallChart entries={data.waterfall} />;
      case 'Critical Path':
        return <CriticalPathTab result={data.criticalPath} />;
      case 'Retries & Duplicates':
        return <RetriesDuplicatesTab retries={data.retries} duplicates={data.duplicates} />;
      case 'Compare Sessions':
        return (
          <CompareSessionsTab
            sessions={sessions}
            comparison={comparison}
            onComparison={setComparison}
            onError={setError}
            scope={calls.lifetime}
          />
        );
    }
  };

  return (
    <div className="flex h-full flex-col overflow-hidden">
      <PageHeader
        title="Performance"
        subtitle="Real captured traffic and timing data — nothing here is invented."
        actions={
          <button
            type="button"
            onClick={exportReport}
            disabled={!query}
            className="rounded-md bg-brand-600 px-3 py-1.5 text-xs font-medium text-white hover:bg-brand-700 disabled:opacity-50"
          >
            Export Report (JSON)
          </button>
        }
      />
      <div className="flex shrink-0 flex-wrap items-center justify-between gap-2 border-b border-slate-200 px-6 py-2">
        <ScopePicker {...picker} />
        <div role="tablist" className="flex gap-1 overflow-x-auto">
          {TABS.map((t) => (
            <button
              key={t}
              type="button"
              role="tab"
              aria-selected={t === tab}
              onClick={() => setTab(t)}
              className={`whitespace-nowrap rounded px-2.5 py-1 text-xs ${t === tab ? 'bg-brand-50 font-medium text-brand-700' : 'text-slate-500 hover:text-slate-700'}`}
            >
              {t}
            </button>
          ))}
        </div>
      </div>
      {error && (
        <div role="alert" className="mx-6 mt-3 flex items-center justify-between rounded-md border border-rose-200 bg-rose-50 px-3 py-2 text-sm text-rose-700">
          <span>{error}</span>
          <button type="button" onClick={load} className="rounded bg-rose-600 px-2 py-1 text-xs text-white hover:bg-rose-700">
            Retry
          </button>
        </div>
      )}
      <div className="flex-1 overflow-auto p-6">
        {loading && !data.summary ? <p className="text-sm text-slate-500">Loading performance data…</p> : content()}
      </div>
    </div>
  );
}
