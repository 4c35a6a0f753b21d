// The live Traffic workspace: sessions, the filtered event list (polled) and the inspector.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useLocation } from 'react-router-dom';
import { api } from '../../api';
import type { NetworkSession, TrafficEvent, TrafficQueryArgs } from '../../api/types';
import { ActionError } from '../../components/ActionError';
import { EmptyState } from '../../components/EmptyState';
import { PageHeader } from '../../components/PageHeader';
import { ResizablePanels } from '../../components/ResizablePanels';
import { writeClipboard } from '../../components/CopyButton';
import { countText, errorMessage } from '../../lib/format';
import { HarFileInput } from '../../components/HarFileInput';
import { downloadText } from '../../lib/download';
import { announce } from '../../lib/notices';
import { SANITIZED_EXPORT_NOTE } from '../../lib/sessions';
import { buildTrafficQuery, harSessionName, shownSessionName, toggleCompareSelection } from '../../lib/traffic';
import { rememberSelectedRequest } from '../../lib/selectedRequest';
import { appendOlderPage, emptyListMessage, mergeNewestPage, shownCountText, type ListLoad } from '../../lib/trafficList';
import { usePolling } from '../../lib/usePolling';
import { useCallScope } from '../../lib/callScope';
import { CaptureFailures } from './CaptureFailures';
import type { TrafficLocationState } from '../../shell/navigation';
import { FilterBox } from './FilterBox';
import { RequestComparison } from './RequestComparison';
import { TrafficInspector } from './TrafficInspector';
import type { EventChange } from './eventSaves';
import { TrafficTable } from './TrafficTable';

const POLL_INTERVAL_MS = 1500;
const PANEL_KEY = 'traffic_panel_widths';
const INITIAL_WIDTHS = [220, 640];
// The list and the inspector need room for their columns and top bar; a narrow window takes width
// from the list before the inspector goes below its minimum.
const PANEL_MINIMUMS = { 1: 320, 2: 440 };
// Below this window width the sessions panel opens collapsed, so that the list keeps room for its
// Method, Status, Host and Path columns beside the inspector (at 1280 × 800, the window's size).
const SESSIONS_OPEN_MIN_WINDOW_WIDTH = 1440;

/** Height of an element, followed as it resizes; the table renders rows for that height. */
function useElementHeight(fallback: number) {
  const ref = useRef<HTMLDivElement>(null);
  const [height, setHeight] = useState(fallback);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => setHeight(Math.max(fallback, el.clientHeight)));
    observer.observe(el);
    return () => observer.disconnect();
  }, [fallback]);
  return [ref, height] as const;
}

export function TrafficWorkspacePage() {
  const location = useLocation();
  const [sessions, setSessions] = useState<NetworkSession[]>([]);
  const [sessionId, setSessionId] = useState<string | null>(null);
  const [selected, setSelected] = useState<TrafficEvent | null>(null);
  const [filterText, setFilterText] = useState('');
  const [bodySearchOn, setBodySearchOn] = useState(false);
  const [bodySearchText, setBodySearchText] = useState('');
  const [events, setEvents] = useState<TrafficEvent[]>([]);
  const [total, setTotal] = useState(0);
  // The list is asked for only once the session is known, so no other session's rows show first.
  const [sessionsLoaded, setSessionsLoaded] = useState(false);
  const [listLoad, setListLoad] = useState<ListLoad>('loading');
  const [shownQuery, setShownQuery] = useState<TrafficQueryArgs | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [paused, setPaused] = useState(false);
  const [sessionsCollapsed, setSessionsCollapsed] = useState(() => window.innerWidth < SESSIONS_OPEN_MIN_WINDOW_WIDTH);
  const [inspectorCollapsed, setInspectorCollapsed] = useState(false);
  const [compareSelection, setCompareSelection] = useState<string[]>([]);
  const [comparePair, setComparePair] = useState<[TrafficEvent, TrafficEvent] | null>(null);
  const [sanitize, setSanitize] = useState(false);
  const [importing, setImporting] = useState(false);
  const [importMessage, setImportMessage] = useState<string | null>(null);
  // The failure of the last export or comparison, shown under the page header.
  const [actionError, setActionError] = useState<string | null>(null);
  const filterRef = useRef<HTMLInputElement>(null);
  const calls = useCallScope();
  const fileRef = useRef<HTMLInputElement>(null);
  const selectedRef = useRef<TrafficEvent | null>(null);
  selectedRef.current = selected;
  const loadSeq = useRef(0);
  const appliedSeq = useRef(0);
  // The query whose rows the list holds: a poll for it keeps the older pages loaded below the newest.
  const listedKey = useRef<string | null>(null);
  const loadingOlder = useRef(false);
  const eventsRef = useRef(events);
  eventsRef.current = events;
  const totalRef = useRef(total);
  totalRef.current = total;
  const [tableBox, tableHeight] = useElementHeight(480);

  const query = buildTrafficQuery(sessionId, filterText, bodySearchOn, bodySearchText);
  const queryKey = JSON.stringify(query);
  const queryRef = useRef(query);
  queryRef.current = query;
  const sessionIdRef = useRef(sessionId);
  sessionIdRef.current = sessionId;
  const sessionsLoadedRef = useRef(sessionsLoaded);
  sessionsLoadedRef.current = sessionsLoaded;

  const loadTraffic = useCallback(() => {
    const seq = ++loadSeq.current;
    const asked = queryRef.current;
    const askedKey = JSON.stringify(asked);
    // An answer for another query than the current one, or older than the one shown, is dropped.
    const stale = () => askedKey !== JSON.stringify(queryRef.current) || seq < appliedSeq.current;
    return api.listTrafficEvents(asked).then(
      (page) => {
        if (stale()) return;
        appliedSeq.current = seq;
        const sameList = listedKey.current === askedKey;
        listedKey.current = askedKey;
        setEvents((loaded) => (sameList ? mergeNewestPage(page.events, loaded) : page.events));
        setTotal(page.total);
        setShownQuery(asked);
        setListLoad('loaded');
        setError(null);
      },
      () => {
        if (stale()) return;
        setError('Unable to load traffic history.');
        setListLoad('failed');
      },
    );
  }, []);

  // Scrolling to the end of the loaded rows asks for the next older page, so every event of the
  // session can be reached, however many there are.
  const loadOlder = useCallback(() => {
    const asked = queryRef.current;
    const askedKey = JSON.stringify(asked);
    if (loadingOlder.current || listedKey.current !== askedKey) return;
    if (eventsRef.current.length >= totalRef.current) return;
    loadingOlder.current = true;
    api.listTrafficEvents({ ...asked, offset: eventsRef.current.length }).then(
      (page) => {
        loadingOlder.current = false;
        if (listedKey.current !== askedKey || askedKey !== JSON.stringify(queryRef.current)) return;
        setEvents((loaded) => appendOlderPage(loaded, page.events));
        setTotal(page.total);
      },
      () => {
        loadingOlder.current = false;
        setError('Unable to load traffic history.');
      },
    );
  }, []);

  const loadSessions = useCallback(() => {
    return api.listSessions().then(
      (list) => {
        setSessions(list);
        setSessionId((current) => current ?? list[0]?.id ?? null);
        setSessionsLoaded(true);
      },
      () => {
        setError('Unable to load sessions.');
        if (!sessionsLoadedRef.current) setListLoad('failed');
      },
    );
  }, []);

  // Until the sessions are known, a retry or a poll asks for them again instead of the list.
  const refresh = useCallback(
    () => (sessionsLoadedRef.current ? loadTraffic() : loadSessions()),
    [loadTraffic, loadSessions],
  );

  /** Another session's rows are cleared at once rather than shown under the new choice. */
  const chooseSession = (id: string) => {
    if (id === sessionIdRef.current) return;
    setSessionId(id);
    setEvents([]);
    setTotal(0);
    setShownQuery(null);
    listedKey.current = null;
    setListLoad('loading');
  };

  useEffect(() => {
    void loadSessions();
  }, [loadSessions]);
  useEffect(() => {
    if (sessionsLoaded) void loadTraffic();
  }, [queryKey, sessionsLoaded, loadTraffic]);
  usePolling(refresh, POLL_INTERVAL_MS, { enabled: !paused, immediate: false, restartKey: queryKey });

  const selectById = useCallback((id: string) => {
    api.getTrafficEvent(id).then((event) => {
      setSelected(event);
      rememberSelectedRequest({ id: event.id, method: event.request.method, url: event.request.url });
    }, () => undefined);
  }, []);

  useEffect(() => {
    const state = (location.state ?? null) as TrafficLocationState | null;
    if (state?.filterText) setFilterText(state.filterText);
    if (state?.selectEventId) selectById(state.selectEventId);
  }, [location.state, selectById]);

  const selectRow = (event: TrafficEvent) => {
    setSelected(event);
    rememberSelectedRequest({ id: event.id, method: event.request.method, url: event.request.url });
    api.getTrafficEvent(event.id).then(
      (full) => {
        if (selectedRef.current?.id === full.id) setSelected(full);
      },
      () => undefined,
    );
  };

  // A change saved for an event that is no longer selected (a note stored on leaving it) must not
  // bring that event back into the inspector.
  // A stored change is merged into the latest copy of the request, so that one change never puts
  // back what another changed meanwhile.
  const applyEventChange = useCallback((id: string, change: EventChange) => {
    setSelected((current) => (current?.id === id ? { ...current, ...change } : current));
  }, []);

  useEffect(() => {
    if (compareSelection.length !== 2) {
      setComparePair(null);
      return;
    }
    let live = true;
    Promise.all(compareSelection.map((id) => api.getTrafficEvent(id))).then(
      ([a, b]) => {
        if (!live) return;
        setActionError(null);
        setComparePair([a, b]);
      },
      (e: unknown) => {
        if (!live) return;
        setComparePair(null);
        setActionError(`The requests could not be compared: ${errorMessage(e)}`);
      },
    );
    return () => {
      live = false;
    };
  }, [compareSelection]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const mod = e.ctrlKey || e.metaKey;
      if (mod && e.key.toLowerCase() === 'f') {
        e.preventDefault();
        filterRef.current?.focus();
      } else if (e.key === 'Escape') {
        setSelected(null);
        setCompareSelection([]);
      } else if (mod && e.shiftKey && e.key.toLowerCase() === 'c' && selectedRef.current) {
        e.preventDefault();
        const { method, url } = selectedRef.current.request;
        void writeClipboard(`${method} ${url}`).then((done) => announce(done ? 'Copied' : 'Copy failed'));
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const exportHar = async () => {
    if (!sessionId) return;
    setActionError(null);
    try {
      const har = await api.exportSessionHar(sessionId, sanitize, calls.lifetime());
      downloadText(har, `norvanta-session-${sessionId.slice(0, 8)}.har`, 'application/json');
    } catch (e) {
      setActionError(`Export failed: ${errorMessage(e)}`);
    }
  };

  const importHar = async (file: File) => {
    setImporting(true);
    setImportMessage(null);
    try {
      const text = await file.text();
      const result = await api.importHar(text, null, harSessionName(file.name));
      setImportMessage(`Imported ${countText(result.imported_count, 'request')} as "${result.session.metadata.name}".`);
      loadSessions();
      chooseSession(result.session.id);
    } catch (e) {
      setImportMessage(`Import failed: ${errorMessage(e)}`);
    } finally {
      setImporting(false);
    }
  };

  if (comparePair) {
    return <RequestComparison original={comparePair[0]} compared={comparePair[1]} onClose={() => setCompareSelection([])} />;
  }

  const secondary = 'rounded-md border border-slate-300 px-3 py-1.5 text-sm text-slate-600 hover:bg-slate-50 disabled:opacity-50';
  // Named in the header, so that it shows with the sessions panel collapsed too.
  const sessionName = sessionsLoaded ? shownSessionName(sessions, sessionId) : null;
  return (
    <div className="flex h-full flex-col overflow-hidden">
      <PageHeader
        title="Traffic"
        context={
          sessionName !== null && (
            <span
              data-testid="shown-session"
              title={sessionName}
              className="min-w-0 truncate rounded bg-slate-100 px-2 py-0.5 text-sm text-slate-700"
            >
              {sessionId === null ? sessionName : `Session: ${sessionName}`}
            </span>
          )
        }
        subtitle={total > 0 ? countText(total, 'request') : 'Live capture workspace'}
        actions={
          <>
            <button
              type="button"
              className={secondary}
              title="Pauses only this list's live updates — capture keeps running"
              onClick={() => setPaused(!paused)}
            >
              {paused ? '▶ Resume UI' : '⏸ Pause UI'}
            </button>
            <label className="flex items-center gap-1.5 text-sm text-slate-600" title={SANITIZED_EXPORT_NOTE}>
              <input type="checkbox" checked={sanitize} onChange={(e) => setSanitize(e.target.checked)} />
              Sanitize
            </label>
            <button type="button" className={secondary} disabled={!sessionId} onClick={() => void exportHar()}>
              Export HAR
            </button>
            <button type="button" className={secondary} disabled={importing} onClick={() => fileRef.current?.click()}>
              Import HAR
            </button>
            <HarFileInput ref={fileRef} onFile={(file) => void importHar(file)} />
          </>
        }
      />
      <ActionError message={actionError} className="mx-4 my-1 shrink-0" />
      {importMessage && <div className="shrink-0 border-b border-slate-200 bg-slate-100 px-4 py-1.5 text-xs text-slate-600">{importMessage}</div>}
      {error && (
        <div className="flex shrink-0 items-center gap-3 border-b border-rose-200 bg-rose-50 px-4 py-2 text-sm text-rose-700" role="alert">
          <span className="flex-1">{error}</span>
          <button type="button" onClick={refresh} className="underline">
            Retry
          </button>
        </div>
      )}
      <ResizablePanels
        persistKey={PANEL_KEY}
        initialWidths={INITIAL_WIDTHS}
        minWidths={PANEL_MINIMUMS}
        collapsible={{
          0: { collapsed: sessionsCollapsed, onToggle: () => setSessionsCollapsed(!sessionsCollapsed), label: 'Sessions' },
          2: { collapsed: inspectorCollapsed, onToggle: () => setInspectorCollapsed(!inspectorCollapsed), label: 'Inspector' },
        }}
        panels={[
          <div key="sessions" className="flex min-h-0 flex-1 flex-col overflow-auto px-3 pb-3" data-testid="sessions-panel">
            <h2 className="mb-2 text-[11px] font-semibold uppercase tracking-wide text-slate-400">Sessions</h2>
            {!sessionsLoaded && sessions.length === 0 ? (
              <p className={`px-2 text-xs ${listLoad === 'failed' ? 'text-rose-700' : 'text-slate-400'}`}>
                {listLoad === 'failed' ? 'Unable to load sessions.' : 'Loading…'}
              </p>
            ) : sessions.length === 0 ? (
              <EmptyState title="No sessions yet" description="Create one from the Sessions page." />
            ) : (
              sessions.map((s) => (
                <button
                  key={s.id}
                  type="button"
                  onClick={() => chooseSession(s.id)}
                  aria-current={s.id === sessionId}
                  className={`mb-0.5 truncate rounded-md px-2 py-1.5 text-left text-sm ${
                    s.id === sessionId ? 'bg-brand-50 font-medium text-brand-700' : 'text-slate-700 hover:bg-slate-50'
                  }`}
                >
                  {s.metadata.name} <span className="text-slate-400">({s.metadata.request_count})</span>
                </button>
              ))
            )}
          </div>,
          <div key="list" className="flex min-h-0 flex-1 flex-col">
            <div className="shrink-0 border-b border-slate-200 p-3">
              <FilterBox value={filterText} onChange={setFilterText} inputRef={filterRef} />
              <div className="mt-2 flex flex-wrap items-center gap-2 text-xs text-slate-600">
                <label className="flex items-center gap-1.5">
                  <input type="checkbox" checked={bodySearchOn} onChange={(e) => setBodySearchOn(e.target.checked)} />
                  Search bodies
                </label>
                {bodySearchOn && (
                  <input
                    value={bodySearchText}
                    onChange={(e) => setBodySearchText(e.target.value)}
                    placeholder="Text to find in bodies (can be slow on large sessions)"
                    className="min-w-0 flex-1 rounded border border-slate-300 px-2 py-1 text-xs"
                  />
                )}
                {compareSelection.length > 0 && (
                  <span className="text-slate-400">{compareSelection.length}/2 selected for comparison</span>
                )}
              </div>
            </div>
            <div ref={tableBox} className="flex min-h-0 flex-1 flex-col">
              <TrafficTable
                events={events}
                selectedId={selected?.id ?? null}
                onSelect={selectRow}
                compareSelection={compareSelection}
                onToggleCompare={(id) => setCompareSelection((sel) => toggleCompareSelection(sel, id))}
                height={tableHeight}
                onReachEnd={loadOlder}
                status={shownCountText(events.length, total)}
                empty={emptyListMessage(listLoad, shownQuery, error)}
              />
            </div>
          </div>,
          <div key="inspector" className="flex min-h-0 flex-1 flex-col">
            <TrafficInspector event={selected} onEventChanged={applyEventChange} />
          </div>,
        ]}
      />
      <CaptureFailures />
    </div>
  );
}
