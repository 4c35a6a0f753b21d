// The inspector of one HTTP exchange: eleven tabs, bookmark, tags, notes, replay and findings.
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useNavigate } from 'react-router-dom';
import { api } from '../../api';
import type { Body, Finding, Header, TrafficEvent } from '../../api/types';
import { ActionError } from '../../components/ActionError';
import { BodyView, HexDump } from '../../components/BodyView';
import { CopyButton } from '../../components/CopyButton';
import { EmptyState } from '../../components/EmptyState';
import { FindingCard } from '../../components/FindingCard';
import { LongText } from '../../components/LongText';
import { TabBar } from '../../components/TabBar';
import { TimingBars } from '../../components/TimingBars';
import { stashComposerRequest } from '../../components/composerHandover';
import { openTrafficEvent } from '../../shell/navigation';
import { errorMessage, formatSize, formatTimeWithMillis } from '../../lib/format';
import { buildCurlCommand, buildFetchSnippet } from '../../lib/snippets';
import { isSensitiveHeader, rawRequestText, rawResponseText } from '../../lib/traffic';
import { bodyText } from '../../lib/utf8';
import { Definitions, Heading, dash } from './Definitions';
import { AddToJourneyMenu } from './AddToJourneyMenu';
import { OutcomeSummary, ResponseStatus } from './ExchangeOutcome';
import { missingResponseTitle } from '../../lib/exchangeOutcome';
import { isTunnel, shownTarget } from '../../lib/tunnel';
import { ReplayComparison } from './ReplayComparison';
import { SavingNote } from '../../components/SavingNote';
import { useSavedValue } from '../../lib/useSavedValue';
import { saveBookmark, type OnEventChanged } from './eventSaves';
import { SecurityTab } from './SecurityTab';

export const INSPECTOR_TABS = [
  'Overview',
  'Request',
  'Response',
  'Headers',
  'Cookies',
  'Query',
  'Body',
  'Raw',
  'Timing',
  'Security',
  'Diagnosis',
] as const;
type InspectorTab = (typeof INSPECTOR_TABS)[number];


const CONFIRM_REPLAY_METHODS = ['POST', 'PUT', 'PATCH', 'DELETE'];

type ReplayResult = { replay: TrafficEvent } | { error: string } | null;


export function EventInspector({
  event,
  onEventChanged,
}: {
  event: TrafficEvent | null;
  onEventChanged: OnEventChanged;
}) {
  const navigate = useNavigate();
  const [tab, setTab] = useState<InspectorTab>('Overview');
  // Loaded bodies remember their event, so a body never shows under another event.
  const [requestBody, setRequestBody] = useState<{ id: string; body: Body } | null>(null);
  const [responseBody, setResponseBody] = useState<{ id: string; body: Body } | null>(null);
  const [replayResult, setReplayResult] = useState<ReplayResult>(null);
  const [replayMenuOpen, setReplayMenuOpen] = useState(false);
  const [confirmReplay, setConfirmReplay] = useState(false);
  const [replaying, setReplaying] = useState(false);
  // The failure of the last action on this event (bookmark, composer, body), shown under the header.
  const [actionError, setActionError] = useState<string | null>(null);
  const currentId = useRef<string | null>(null);
  const eventId = event?.id ?? null;
  const bookmark = useSavedValue(saveBookmark, eventId ?? '', event?.bookmarked ?? false, {
    notSaved: 'The bookmark was not saved',
    onStored: (bookmarked) => eventId && onEventChanged(eventId, { bookmarked }),
    onFailed: (message) => currentId.current === eventId && setActionError(message),
  });

  // A different event starts afresh; a fuller record of the same event keeps tab and loaded bodies.
  useEffect(() => {
    currentId.current = eventId;
    setTab('Overview');
    setRequestBody(null);
    setResponseBody(null);
    setReplayResult(null);
    setReplayMenuOpen(false);
    setConfirmReplay(false);
    setActionError(null);
  }, [eventId]);

  if (!event) {
    return (
      <>
        {/* A note stored on leaving the last event may still fail after the selection was cleared. */}
        <ActionError message={actionError} className="mx-4 my-2 shrink-0" />
        <EmptyState title="No request selected" description="Select a captured request from the Traffic list to inspect it here." />
      </>
    );
  }

  const { request, response } = event;
  const reqBody = requestBody?.id === event.id ? requestBody.body : request.body;
  const resBody = responseBody?.id === event.id ? responseBody.body : (response?.body ?? null);

  // Runs an action on this event; its failure is shown unless another event was selected meanwhile.
  const act = async (failed: string, action: () => Promise<void>) => {
    const id = event.id;
    setActionError(null);
    try {
      await action();
    } catch (e) {
      if (currentId.current === id) setActionError(`${failed}: ${errorMessage(e)}`);
    }
  };

  const loadBody = (part: 'request' | 'response') => () => {
    const id = event.id;
    void act('The body could not be loaded', async () => {
      const body = await api.loadTrafficBody(id, part);
      if (currentId.current !== id) return;
      if (part === 'request') setRequestBody({ id, body });
      else setResponseBody({ id, body });
    });
  };

  const toggleBookmark = () => {
    setActionError(null);
    bookmark.change((bookmarked) => !bookmarked);
  };

  const openInComposer = () =>
    act('Could not open the request in the Composer', async () => {
      const composerRequest = await api.openTrafficEventInComposer(event.id);
      stashComposerRequest(composerRequest);
      navigate('/composer');
    });

  const replay = async () => {
    const original = event;
    setConfirmReplay(false);
    setReplaying(true);
    setReplayResult(null);
    let result: ReplayResult;
    try {
      const composerRequest = await api.openTrafficEventInComposer(original.id);
      const sent = await api.sendComposerRequest(composerRequest, null);
      if (sent.response) {
        const r = sent.response;
        result = {
          replay: {
            ...original,
            id: `${original.id}-replay`,
            bookmarked: false,
            response: {
              status_code: r.status_code,
              status_text: r.status_text,
              headers: r.headers,
              cookies: r.cookies,
              body: r.body,
              content_type: r.content_type,
              size_bytes: r.size_bytes,
              timing: r.timing,
              tls_info: null,
            },
          },
        };
      } else {
        result = { error: sent.error ?? 'The replay failed.' };
      }
    } catch (e) {
      result = { error: errorMessage(e) };
    }
    if (currentId.current === original.id) setReplayResult(result);
    setReplaying(false);
  };

  const replayExactly = () => {
    setReplayMenuOpen(false);
    if (CONFIRM_REPLAY_METHODS.includes(request.method.toUpperCase())) setConfirmReplay(true);
    else void replay();
  };

  if (replayResult && 'replay' in replayResult) {
    return (
      <div className="flex min-h-0 flex-1 flex-col">
        <div className="flex shrink-0 items-center justify-between border-b border-slate-200 px-4 py-2">
          <h2 className="text-sm font-semibold text-slate-800">Original vs Replay</h2>
          <button type="button" onClick={() => setReplayResult(null)} className="rounded border border-slate-300 px-2 py-1 text-xs text-slate-600 hover:bg-slate-50">
            Back to Inspector
          </button>
        </div>
        <div className="min-h-0 flex-1 overflow-auto p-4">
          <ReplayComparison original={event} replay={replayResult.replay} />
        </div>
      </div>
    );
  }

  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="event-inspector">
      <div className="flex shrink-0 items-center gap-3 border-b border-slate-200 px-4 py-2">
        <span className="min-w-0 flex-1 truncate font-mono text-xs text-slate-500" title={`${request.method} ${shownTarget(event)}`}>
          {request.method} {shownTarget(event)}
        </span>
        <button type="button" onClick={openInComposer} className="whitespace-nowrap text-xs text-brand-600 hover:text-brand-800">
          Open in Composer
        </button>
        <AddToJourneyMenu trafficEventId={event.id} defaultLabel={`${request.method} ${request.url}`} />
        <div className="relative">
          <button
            type="button"
            disabled={replaying}
            onClick={() => setReplayMenuOpen(!replayMenuOpen)}
            className="whitespace-nowrap text-xs text-brand-600 hover:text-brand-800 disabled:opacity-50"
          >
            {replaying ? 'Replaying…' : 'Replay ▾'}
          </button>
          {replayMenuOpen && (
            <div className="absolute right-0 top-full z-20 mt-1 w-36 rounded-md border border-slate-200 bg-white p-1 text-xs shadow-lg">
              <button type="button" onClick={replayExactly} className="block w-full rounded px-2 py-1 text-left hover:bg-slate-50">
                Replay exactly
              </button>
              <button
                type="button"
                onClick={() => {
                  setReplayMenuOpen(false);
                  void openInComposer();
                }}
                className="block w-full rounded px-2 py-1 text-left hover:bg-slate-50"
              >
                Edit &amp; Replay
              </button>
            </div>
          )}
        </div>
        <SavingNote saving={bookmark.saving} />
        <button
          type="button"
          aria-pressed={bookmark.value}
          aria-label={bookmark.value ? 'Remove bookmark' : 'Bookmark this request'}
          onClick={toggleBookmark}
          className={`text-base leading-none ${bookmark.value ? 'text-amber-500' : 'text-slate-300 hover:text-slate-400'}`}
        >
          ★
        </button>
      </div>
      {confirmReplay && (
        <div className="flex shrink-0 items-center gap-2 border-b border-amber-200 bg-amber-50 px-4 py-2 text-xs text-amber-800">
          <span className="flex-1">This request may modify server data.</span>
          <button type="button" onClick={() => setConfirmReplay(false)} className="rounded border border-slate-300 bg-white px-2 py-0.5 text-slate-600">
            Cancel
          </button>
          <button type="button" onClick={() => void replay()} className="rounded bg-rose-600 px-2 py-0.5 font-medium text-white">
            Replay
          </button>
        </div>
      )}
      <ActionError message={actionError} className="mx-4 my-2 shrink-0" />
      {replayResult && 'error' in replayResult && (
        <div className="shrink-0 border-b border-rose-200 bg-rose-50 px-4 py-2 text-sm text-rose-700">{replayResult.error}</div>
      )}
      <TabBar tabs={[...INSPECTOR_TABS]} active={tab} onChange={(t) => setTab(t as InspectorTab)} />
      <div className="min-h-0 flex-1 overflow-auto p-4" role="tabpanel">
        {tab === 'Overview' && <OverviewTab event={event} onOpenRules={() => navigate('/rules')} />}
        {tab === 'Request' && (
          <>
            <Definitions
              items={[
                ['Method', request.method],
                ['Full URL', <span className="font-mono">{request.url}</span>],
                ['Scheme', request.scheme],
                ['Host', request.host],
                ['Port', String(request.port)],
                ['HTTP version', request.http_version],
              ]}
            />
            <div className="mt-3 flex flex-wrap gap-2">
              <CopyButton label="Copy URL" text={request.url} />
              <CopyButton label="Copy as cURL" text={buildCurlCommand({ ...event, request: { ...request, body: reqBody } })} />
              <CopyButton label="Copy as fetch" text={buildFetchSnippet({ ...event, request: { ...request, body: reqBody } })} />
              <CopyButton label="Copy request" text={`${request.method} ${request.url} HTTP/${request.http_version}`} />
            </div>
            <Heading>Body</Heading>
            <BodyView body={reqBody} contentType={request.content_type} onLoad={loadBody('request')} />
          </>
        )}
        {tab === 'Response' &&
          (response ? (
            <>
              <ResponseStatus event={event} />
              <Heading>Body</Heading>
              <BodyView body={resBody!} contentType={response.content_type} onLoad={loadBody('response')} />
            </>
          ) : (
            <EmptyState title={missingResponseTitle(event, 'response')} />
          ))}
        {tab === 'Headers' && <HeadersTab event={event} />}
        {tab === 'Cookies' && <CookiesTab event={event} />}
        {tab === 'Query' && <QueryTab event={event} />}
        {tab === 'Body' && (
          <>
            <Heading>Request</Heading>
            <BodyView body={reqBody} contentType={request.content_type} onLoad={loadBody('request')} />
            <Heading>Response</Heading>
            {response ? (
              <BodyView body={resBody!} contentType={response.content_type ?? null} onLoad={loadBody('response')} />
            ) : (
              <EmptyState title={missingResponseTitle(event, 'response')} />
            )}
          </>
        )}
        {tab === 'Raw' && (
          <>
            <Heading>Raw Request</Heading>
            <RawBlock event={event} body={reqBody} contentType={request.content_type ?? null} text={rawRequestText} />
            <Heading>Raw Response</Heading>
            <RawBlock event={event} body={resBody} contentType={response?.content_type ?? null} text={rawResponseText} />
          </>
        )}
        {tab === 'Timing' && (response ? <TimingBars timing={response.timing} /> : <EmptyState title={missingResponseTitle(event, 'timing')} />)}
        {tab === 'Security' && <SecurityTab event={event} onEventChanged={onEventChanged} onSaveFailed={setActionError} />}
        {tab === 'Diagnosis' && <DiagnosisTab eventId={event.id} onOpen={(id) => openTrafficEvent(navigate, id)} />}
      </div>
    </div>
  );
}

// A message as captured: its head and body text, built once per record and body rather than again
// at every poll of the list; a body that is not text (a coded one, say) follows as a dump of its
// bytes as they went over the wire.
function RawBlock({
  event,
  body,
  contentType,
  text,
}: {
  event: TrafficEvent;
  body: Body | null;
  contentType: string | null;
  text: (event: TrafficEvent, body: Body | null) => string;
}) {
  const value = useMemo(() => text(event, body), [text, event, body]);
  const binary = body?.kind === 'LOADED' && bodyText(body.bytes) === null ? body.bytes : null;
  return (
    <div className="flex flex-col gap-2" data-testid="raw-message">
      <LongText text={value} className="rounded border border-slate-200 bg-slate-50 p-2" />
      {binary && <HexDump bytes={binary} contentType={contentType} />}
    </div>
  );
}

function OverviewTab({ event, onOpenRules }: { event: TrafficEvent; onOpenRules: () => void }) {
  const { request, response } = event;
  const source = event.process_source;
  // A tunnel names its target as CONNECT carried it: its scheme would claim what it may not carry.
  const tunnel = isTunnel(event);
  const factsRow = [
    response?.timing.total_ms != null ? `${Math.round(response.timing.total_ms)} ms` : null,
    response ? formatSize(response.size_bytes) : null,
    event.protocol,
    tunnel ? null : request.scheme.toUpperCase(),
  ].filter((x): x is string => x !== null);
  return (
    <div className="flex flex-col gap-3">
      <div>
        <div className="text-[11px] uppercase tracking-wide text-slate-400">{request.method}</div>
        <div className="break-all font-mono text-sm text-slate-900">{shownTarget(event)}</div>
      </div>
      {event.rule_effects.length > 0 && (
        <div className="rounded-md border border-amber-200 bg-amber-50 p-2 text-xs text-amber-800">
          <button type="button" onClick={onOpenRules} className="font-medium hover:underline">
            ⚡ Modified by Norvanta Rules
          </button>
          <ol className="mt-1 list-decimal pl-4">
            {event.rule_effects.map((effect, i) => (
              <li key={i}>{effect}</li>
            ))}
          </ol>
        </div>
      )}
      <OutcomeSummary event={event} />
      <div className="flex flex-wrap gap-3 text-xs text-slate-500">
        {factsRow.map((f, i) => (
          <span key={i}>{f}</span>
        ))}
      </div>
      <Definitions
        items={[
          ['Request started', formatTimeWithMillis(request.timestamp)],
          ...(source
            ? ([
                [
                  'Source',
                  source === 'HAR Import' ? (
                    <span className="rounded bg-amber-100 px-1.5 text-amber-800">HAR Import</span>
                  ) : source === 'dev-test-data-generator' ? (
                    <span className="rounded bg-amber-100 px-1.5 text-amber-800">Development Test Data</span>
                  ) : (
                    source
                  ),
                ],
              ] as [string, ReactNode][])
            : []),
        ]}
      />
      {event.notes !== null && event.notes !== undefined && (
        <div>
          <Heading>Notes</Heading>
          <p className="whitespace-pre-wrap text-sm text-slate-700">{event.notes}</p>
        </div>
      )}
    </div>
  );
}

function HeaderSection({ title, headers }: { title: string; headers: Header[] }) {
  return (
    <section className="mb-4">
      <div className="mb-1 flex items-center gap-2">
        <h3 className="text-sm font-semibold text-slate-800">{title}</h3>
        {headers.length > 0 && <CopyButton small label="Copy all" text={headers.map((h) => `${h.name}: ${h.value}`).join('\n')} />}
      </div>
      {headers.length === 0 ? (
        <p className="text-xs text-slate-400">None</p>
      ) : (
        <div className="flex flex-col divide-y divide-slate-100 text-xs">
          {headers.map((h, i) => (
            <div key={i} className="flex items-start gap-2 py-1" data-header={h.name}>
              <span className={`w-40 shrink-0 break-all font-medium ${isSensitiveHeader(h.name) ? 'text-rose-600' : 'text-slate-600'}`}>
                {h.name}
                {isSensitiveHeader(h.name) && <span title="Security-sensitive header"> ⚠</span>}
              </span>
              <span className="min-w-0 flex-1 break-all font-mono text-slate-800">{h.value}</span>
              <CopyButton small label="Copy" text={`${h.name}: ${h.value}`} />
            </div>
          ))}
        </div>
      )}
    </section>
  );
}

function SearchInput({ value, onChange, placeholder }: { value: string; onChange: (v: string) => void; placeholder: string }) {
  return (
    <input
      value={value}
      onChange={(e) => onChange(e.target.value)}
      placeholder={placeholder}
      className="mb-3 w-full rounded border border-slate-300 px-2 py-1 text-xs outline-none focus:border-brand-400 focus:ring-2 focus:ring-brand-100"
    />
  );
}

function HeadersTab({ event }: { event: TrafficEvent }) {
  const [search, setSearch] = useState('');
  const needle = search.toLowerCase();
  const keep = (h: Header) => h.name.toLowerCase().includes(needle) || h.value.toLowerCase().includes(needle);
  return (
    <>
      <SearchInput value={search} onChange={setSearch} placeholder="Search headers…" />
      <HeaderSection title="Request Headers" headers={event.request.headers.filter(keep)} />
      <HeaderSection title="Response Headers" headers={(event.response?.headers ?? []).filter(keep)} />
    </>
  );
}

function CookiesTab({ event }: { event: TrafficEvent }) {
  const [search, setSearch] = useState('');
  const [revealed, setRevealed] = useState<Set<string>>(new Set());
  const all = [
    ...event.request.cookies.map((c) => ({ direction: 'Request', c })),
    ...(event.response?.cookies ?? []).map((c) => ({ direction: 'Response', c })),
  ];
  if (all.length === 0) return <EmptyState title="No cookies" />;
  const rows = all.map((row, i) => ({ ...row, key: `${i}` })).filter((r) => r.c.name.toLowerCase().includes(search.toLowerCase()));
  return (
    <>
      <SearchInput value={search} onChange={setSearch} placeholder="Search cookies…" />
      <div className="overflow-x-auto">
        <table className="w-full text-left text-xs">
          <thead className="text-[11px] uppercase tracking-wide text-slate-400">
            <tr>
              {['Direction', 'Name', 'Value', 'Domain', 'Path', 'Expires', 'Secure', 'HttpOnly', 'SameSite'].map((h) => (
                <th key={h} className="px-1.5 py-1 font-semibold">
                  {h}
                </th>
              ))}
            </tr>
          </thead>
          <tbody className="divide-y divide-slate-100">
            {rows.map(({ direction, c, key }) => (
              <tr key={key}>
                <td className="px-1.5 py-1 text-slate-500">{direction}</td>
                <td className="px-1.5 py-1 font-mono">{c.name}</td>
                <td className="px-1.5 py-1 font-mono">
                  {revealed.has(key) ? (
                    <span className="break-all">{c.value}</span>
                  ) : (
                    <button type="button" onClick={() => setRevealed(new Set(revealed).add(key))} className="text-brand-600 hover:underline">
                      Show value
                    </button>
                  )}
                </td>
                <td className="px-1.5 py-1">{dash(c.domain)}</td>
                <td className="px-1.5 py-1">{dash(c.path)}</td>
                <td className="px-1.5 py-1">{dash(c.expires)}</td>
                <td className="px-1.5 py-1">{c.secure ? 'Yes' : 'No'}</td>
                <td className="px-1.5 py-1">{c.http_only ? 'Yes' : 'No'}</td>
                <td className="px-1.5 py-1">{dash(c.same_site)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </>
  );
}

function QueryTab({ event }: { event: TrafficEvent }) {
  const [search, setSearch] = useState('');
  const params = event.request.query_params;
  if (params.length === 0) return <EmptyState title="No query parameters" />;
  const needle = search.toLowerCase();
  return (
    <>
      <SearchInput value={search} onChange={setSearch} placeholder="Search query parameters…" />
      <div className="flex flex-col divide-y divide-slate-100 text-xs">
        {params
          .filter((q) => q.name.toLowerCase().includes(needle) || q.value.toLowerCase().includes(needle))
          .map((q, i) => (
            <div key={i} className="flex items-start gap-2 py-1" data-query={q.name}>
              <span className="w-40 shrink-0 break-all font-medium text-slate-600">{q.name}</span>
              <span className="min-w-0 flex-1 break-all font-mono text-slate-800">{q.value}</span>
              <CopyButton small label="Copy" text={`${q.name}=${q.value}`} />
            </div>
          ))}
      </div>
    </>
  );
}

function DiagnosisTab({ eventId, onOpen }: { eventId: string; onOpen: (id: string) => void }) {
  const [findings, setFindings] = useState<Finding[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [analyzing, setAnalyzing] = useState(false);
  const current = useRef(eventId);

  useEffect(() => {
    current.current = eventId;
    setFindings(null);
    setError(null);
    api.listFindingsForRequest(eventId).then(
      (list) => current.current === eventId && setFindings(list),
      (e) => current.current === eventId && setError(errorMessage(e)),
    );
  }, [eventId]);

  const analyze = async () => {
    const id = eventId;
    setAnalyzing(true);
    try {
      const list = await api.analyzeRequest(id);
      if (current.current === id) {
        setFindings(list);
        setError(null);
      }
    } catch (e) {
      if (current.current === id) setError(errorMessage(e));
    } finally {
      setAnalyzing(false);
    }
  };

  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center justify-between">
        <h3 className="text-sm font-semibold text-slate-800">Issues detected</h3>
        <button
          type="button"
          disabled={analyzing}
          onClick={() => void analyze()}
          className="rounded bg-brand-500 px-3 py-1 text-xs font-medium text-white hover:bg-brand-600 disabled:opacity-50"
        >
          {analyzing ? 'Analyzing…' : 'Analyze this request'}
        </button>
      </div>
      {error && <p className="text-xs text-rose-600">{error}</p>}
      {findings === null ? (
        !error && <p className="text-sm text-slate-400">Loading…</p>
      ) : findings.length === 0 ? (
        <EmptyState title="No issues detected yet" description="Click 'Analyze this request' to run Norvanta Intelligence on it." />
      ) : (
        findings.map((f) => (
          <FindingCard
            key={f.id}
            finding={f}
            defaultExpanded
            onOpenRequest={onOpen}
            onStateChanged={(fresh) => setFindings((list) => list?.map((x) => (x.id === fresh.id ? fresh : x)) ?? null)}
          />
        ))
      )}
    </div>
  );
}
