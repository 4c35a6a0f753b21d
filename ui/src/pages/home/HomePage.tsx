// Home: the guided start. The user names a website and picks a browser; the page creates a session,
// starts the proxy on a free port, points the system proxy at it, opens the browser, and shows live
// counters and the site's recent requests until Stop puts the setting back and stops the proxy.
// The proxy status is read on entry and every 2000 ms in every phase, so Stop is offered whenever a
// proxy runs, also after leaving the page and coming back.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../../api';
import type { Browser, MetricsSummary, ProxyStatusDto, TrafficEvent } from '../../api/types';
import { PageHeader } from '../../components/PageHeader';
import { errorMessage } from '../../lib/format';
import { addressPort, checkTrackableDomain, normalizeDomain } from '../../lib/home';
import { announceSystemProxyChange, markerIsRunningProxy, recallTracking, rememberTracking } from '../../lib/systemProxy';
import { usePolling } from '../../lib/usePolling';
import { DomainForm } from './DomainForm';
import { TrackingView } from './TrackingView';

export type TrackingState =
  | { phase: 'idle' }
  | { phase: 'starting'; domain: string; includeSubdomains: boolean; browser: Browser }
  | { phase: 'tracking'; domain: string; includeSubdomains: boolean; browser: Browser; sessionId: string; port: number }
  | { phase: 'error'; message: string; detail?: string };

export interface InstalledBrowsers {
  chrome: boolean;
  edge: boolean;
}

export const BROWSER_LABELS: Record<Browser, string> = { CHROME: 'Chrome', EDGE: 'Edge' };

const POLL_MS = 2000;

export function HomePage() {
  const [domainText, setDomainText] = useState('');
  const [includeSubdomains, setIncludeSubdomains] = useState(true);
  const [browser, setBrowser] = useState<Browser>('CHROME');
  const [installed, setInstalled] = useState<InstalledBrowsers>({ chrome: true, edge: true });
  const [tracking, setTracking] = useState<TrackingState>({ phase: 'idle' });
  // null until read; a status that could not be read is said instead of being taken for "not set up".
  const [certificateStatus, setCertificateStatus] = useState<string | null>(null);
  const [certificateError, setCertificateError] = useState<string | null>(null);
  // The browser that did not open while tracking went on.
  const [browserError, setBrowserError] = useState<string | null>(null);
  const [proxyStatus, setProxyStatus] = useState<ProxyStatusDto>({ state: 'STOPPED' });
  const [summary, setSummary] = useState<MetricsSummary | null>(null);
  const [events, setEvents] = useState<TrafficEvent[]>([]);
  // One start sequence at a time, also when Enter repeats faster than the page re-renders.
  const starting = useRef(false);

  useEffect(() => {
    api.getInstalledBrowsers().then(
      (b) => setInstalled(b as unknown as InstalledBrowsers),
      () => undefined,
    );
    api.getCertificateStatus().then(
      (info) => setCertificateStatus(String((info as { status?: unknown }).status ?? 'NOT_CONFIGURED')),
      (e: unknown) => setCertificateError(`The certificate status could not be read: ${errorMessage(e)}`),
    );
  }, []);

  // After a reload while tracking, the tracking this tab started is shown again, as long as its
  // proxy still runs and the system proxy still points at it.
  useEffect(() => {
    const remembered = recallTracking();
    if (!remembered) return;
    let live = true;
    Promise.all([api.getProxyStatus(), api.getProxySafetyStatus()]).then(
      ([status, marker]) => {
        if (!live) return;
        const stillTracking = marker != null && markerIsRunningProxy(marker, status) && marker.port === remembered.port;
        if (!stillTracking) {
          rememberTracking(null);
          return;
        }
        setProxyStatus(status);
        setTracking((current) => (current.phase === 'idle' ? { phase: 'tracking', ...remembered } : current));
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  // A choice of a missing browser moves to the other one when that one is present.
  useEffect(() => {
    if (browser === 'CHROME' && !installed.chrome && installed.edge) setBrowser('EDGE');
    if (browser === 'EDGE' && !installed.edge && installed.chrome) setBrowser('CHROME');
  }, [browser, installed]);

  const sessionId = tracking.phase === 'tracking' ? tracking.sessionId : null;
  const domain = tracking.phase === 'tracking' ? tracking.domain : null;
  const poll = useCallback(() => {
    const status = api.getProxyStatus().then(setProxyStatus, () => undefined);
    if (sessionId === null || domain === null) return status;
    const summary = api.getMetricsSummary(sessionId).then(setSummary, () => undefined);
    const events = api
      .listTrafficEvents({
        session_id: sessionId,
        filter_text: `host:${domain}`,
        sort_field: 'timestamp',
        sort_direction: 'desc',
        offset: 0,
        limit: 20,
      })
      .then((page) => setEvents(page.events), () => undefined);
    return Promise.all([status, summary, events]);
  }, [sessionId, domain]);
  usePolling(poll, POLL_MS, { restartKey: sessionId });

  const start = async () => {
    if (starting.current) return;
    starting.current = true;
    try {
      await runStart();
    } finally {
      starting.current = false;
    }
  };

  const runStart = async () => {
    const normalized = normalizeDomain(domainText);
    const check = checkTrackableDomain(normalized);
    if (!check.ok) {
      setTracking({ phase: 'error', message: check.reason });
      return;
    }
    if (!(browser === 'CHROME' ? installed.chrome : installed.edge)) {
      setTracking({ phase: 'error', message: `${BROWSER_LABELS[browser]} isn't installed on this machine.` });
      return;
    }
    setTracking({ phase: 'starting', domain: normalized, includeSubdomains, browser });
    // A proxy that already runs would make the start fail after its session was made: say so first.
    const current = await api.getProxyStatus().catch(() => null);
    if (current && (current.state === 'RUNNING' || current.state === 'PAUSED')) {
      setProxyStatus(current);
      setTracking({
        phase: 'error',
        message: 'A capture proxy is already running. Stop it before starting to track another site.',
        detail: `The proxy listens on ${current.address}.`,
      });
      return;
    }
    // Taking an unreadable setting for "off" would track the site without the inspection asked for.
    let inspect: boolean;
    try {
      inspect = await api.isHttpsInspectionEnabled();
    } catch (e) {
      setTracking({
        phase: 'error',
        message: "Norvanta couldn't read whether HTTPS inspection is on, so tracking did not start.",
        detail: errorMessage(e),
      });
      return;
    }
    let session: string;
    let port: number;
    try {
      session = (await api.createSession(`Tracking ${normalized}`)).id;
      const status = await api.startProxy(0, session, inspect);
      if (status.state !== 'RUNNING' || !status.address) throw new Error('The capture proxy did not start.');
      port = addressPort(status.address);
      setProxyStatus(status);
    } catch (e) {
      setTracking({ phase: 'error', message: "Norvanta couldn't start tracking.", detail: errorMessage(e) });
      return;
    }
    try {
      await api.enableSystemProxy('127.0.0.1', port);
    } catch (e) {
      announceSystemProxyChange();
      setTracking({
        phase: 'error',
        message: "Norvanta started capturing, but couldn't point this machine's network at it automatically.",
        detail: errorMessage(e),
      });
      return;
    }
    setSummary(null);
    setEvents([]);
    setBrowserError(null);
    const started = { domain: normalized, includeSubdomains, browser, sessionId: session, port };
    rememberTracking(started);
    setTracking({ phase: 'tracking', ...started });
    announceSystemProxyChange();
    api.openBrowser(browser, `https://${normalized}`).catch((e: unknown) =>
      setBrowserError(`${BROWSER_LABELS[browser]} could not be opened: ${errorMessage(e)}`),
    );
  };

  // Both steps run whatever the other does; a step that failed is said, since the machine's network
  // may still point at the proxy, or the proxy may still run.
  const stop = async () => {
    const failures: string[] = [];
    await api.disableSystemProxy().catch((e: unknown) => failures.push(`System proxy: ${errorMessage(e)}`));
    await api.stopProxy().catch((e: unknown) => failures.push(`Capture proxy: ${errorMessage(e)}`));
    rememberTracking(null);
    announceSystemProxyChange();
    setTracking(
      failures.length === 0
        ? { phase: 'idle' }
        : { phase: 'error', message: "Norvanta couldn't stop tracking completely.", detail: failures.join('\n') },
    );
    setDomainText('');
    api.getProxyStatus().then(setProxyStatus, () => undefined);
  };

  return (
    <div className="flex h-full flex-col overflow-hidden">
      <PageHeader title="Home" subtitle="Capture → Inspect → Analyze → Diagnose → Fix" />
      <div className="flex-1 overflow-auto p-6">
        {tracking.phase === 'tracking' ? (
          <TrackingView
            tracking={tracking}
            certificateStatus={certificateStatus}
            certificateError={certificateError}
            browserError={browserError}
            proxyStatus={proxyStatus}
            summary={summary}
            events={events}
            onStop={stop}
          />
        ) : (
          <DomainForm
            domainText={domainText}
            onDomainText={setDomainText}
            includeSubdomains={includeSubdomains}
            onIncludeSubdomains={setIncludeSubdomains}
            browser={browser}
            onBrowser={setBrowser}
            installed={installed}
            tracking={tracking}
            proxyStatus={proxyStatus}
            onStart={start}
            onStop={stop}
          />
        )}
      </div>
    </div>
  );
}
