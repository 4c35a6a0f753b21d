// The always-running poller: proxy state and the request count over all stored traffic. When the
// back end stops answering, the footer says so instead of repeating the last state it heard.
import { useState } from 'react';
import { api } from '../api';
import type { MetricsSummary, ProxyStatusDto } from '../api/types';
import { usePolling } from '../lib/usePolling';
import { APP_VERSION } from '../lib/version';

/** The footer's count, in agreement, without digit grouping: "1 request", "1234 requests". */
export function requestCountText(n: number): string {
  return `${n} ${n === 1 ? 'request' : 'requests'}`;
}

export function statusText(status: ProxyStatusDto): string {
  switch (status.state) {
    case 'RUNNING':
      return `Capturing (${status.address})`;
    case 'PAUSED':
      return `Paused (${status.address})`;
    case 'STOPPED':
      return 'Stopped';
    case 'ERROR':
      return `Error: ${status.message}`;
  }
}

export function StatusFooter() {
  const [status, setStatus] = useState<ProxyStatusDto>({ state: 'STOPPED' });
  const [summary, setSummary] = useState<MetricsSummary | null>(null);
  const [disconnected, setDisconnected] = useState(false);
  // Two polls, each waiting for its own answer: a slow summary never holds the state back, and
  // never has a second summary asked for beside it.
  usePolling(
    () =>
      api.getProxyStatus().then(
        (s) => {
          setStatus(s);
          setDisconnected(false);
        },
        () => setDisconnected(true),
      ),
    2000,
  );
  usePolling(() => api.getMetricsSummary().then(setSummary, () => undefined), 2000);

  const running = status.state === 'RUNNING';
  return (
    <footer
      className="flex items-center gap-2 border-t border-slate-200 bg-white px-4 py-1.5 text-xs text-slate-500"
      data-testid="status-footer"
    >
      <span
        className={`h-1.5 w-1.5 rounded-full ${disconnected ? 'bg-rose-500' : running ? 'bg-brand-500' : 'bg-slate-300'}`}
      />
      {disconnected ? (
        <span data-testid="proxy-status" className="font-medium text-rose-600" title="The back end does not answer">
          Disconnected
        </span>
      ) : (
        <span data-testid="proxy-status">{statusText(status)}</span>
      )}
      <span className="text-slate-300">·</span>
      <span data-testid="request-count">{requestCountText(summary?.total_requests ?? 0)}</span>
      <span className="ml-auto">Norvanta Desktop v{APP_VERSION}</span>
    </footer>
  );
}
