// Shown once per start when a previous run may have left the system proxy pointing at Norvanta.
import { useEffect, useState } from 'react';
import { api } from '../api';
import type { ProxyMarker } from '../api/types';
import { errorMessage } from '../lib/format';

export function ProxySafetyBanner() {
  const [marker, setMarker] = useState<ProxyMarker | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    api.getProxySafetyStatus().then(
      (result) => {
        if (live) setMarker(result ?? null);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  if (!marker) return null;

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
