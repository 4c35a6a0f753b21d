// Shown while the system proxy points at Norvanta although no tracking of this run needs it (a
// previous run may have left it so). Tracking from Home is not such a case, and Stop ends it at once.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../api';
import type { ProxyMarker, ProxyStatusDto } from '../api/types';
import { errorMessage } from '../lib/format';
import { markerIsRunningProxy, SYSTEM_PROXY_CHANGED } from '../lib/systemProxy';
import { usePolling } from '../lib/usePolling';

const POLL_MS = 2000;

export function ProxySafetyBanner() {
  const [marker, setMarker] = useState<ProxyMarker | null>(null);
  const [proxy, setProxy] = useState<ProxyStatusDto>({ state: 'STOPPED' });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const readSeq = useRef(0);

  // The marker and the proxy are read together, so the banner never weighs one against a stale other.
  const read = useCallback(() => {
    const seq = ++readSeq.current;
    return Promise.all([api.getProxySafetyStatus(), api.getProxyStatus()]).then(
      ([found, status]) => {
        if (seq !== readSeq.current) return;
        setMarker(found ?? null);
        setProxy(status);
      },
      () => undefined,
    );
  }, []);
  usePolling(read, POLL_MS);
  useEffect(() => {
    window.addEventListener(SYSTEM_PROXY_CHANGED, read);
    return () => window.removeEventListener(SYSTEM_PROXY_CHANGED, read);
  }, [read]);

  // While Home's tracking has the system proxy pointing at this run's own proxy, nothing was left behind.
  if (!marker || markerIsRunningProxy(marker, proxy)) return null;

  const restore = async () => {
    setBusy(true);
    setError(null);
    try {
      await api.restorePreviousProxy();
      setMarker(null);
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="flex items-center gap-3 border-b border-amber-200 bg-amber-50 px-4 py-2 text-xs text-amber-800" role="alert">
      <span className="flex-1">
        Norvanta may have left a system proxy configuration active ({marker.host}:{marker.port}, set{' '}
        {new Date(marker.enabled_at).toLocaleString()}).
        {error && <span className="ml-2 text-rose-700">{error}</span>}
      </span>
      <button
        type="button"
        className="rounded-md border border-amber-400 bg-white px-2 py-1 font-medium disabled:opacity-50"
        disabled={busy}
        onClick={restore}
      >
        {busy ? 'Restoring…' : 'Restore Previous Proxy'}
      </button>
    </div>
  );
}
