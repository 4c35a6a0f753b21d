// Settings → Proxy: the stored HTTPS-inspection switch and the system proxy with confirmations.
import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { api } from '../../api';
import { ActionError } from '../../components/ActionError';
import { errorMessage } from '../../lib/format';
import { useStoredSwitch } from '../../lib/useStoredSwitch';
import { Heading, StatusLine, dangerOutlineButton, plainButton, primaryButton } from './parts';

const SYSTEM_PROXY_STATUS_LABELS: Record<string, string> = {
  ENABLED: 'Enabled — this machine is routed through Norvanta',
  DISABLED: 'Disabled',
  ERROR: 'Error reading system proxy state',
  UNKNOWN: 'Unknown (no active network service detected)',
};
const SYSTEM_PROXY_STATUS_DOTS: Record<string, string> = {
  ENABLED: 'bg-emerald-500',
  DISABLED: 'bg-slate-300',
  ERROR: 'bg-rose-500',
  UNKNOWN: 'bg-slate-300',
};

export function ProxySettings() {
  const inspection = useStoredSwitch(api.isHttpsInspectionEnabled, api.setHttpsInspectionEnabled, 'Decrypt HTTPS traffic');
  const [status, setStatus] = useState('UNKNOWN');
  const [port, setPort] = useState(8877);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [pending, setPending] = useState<'enable' | 'disable' | null>(null);

  const readStatus = useCallback(() => {
    api.getSystemProxyStatus().then(
      (s) => setStatus(String(s)),
      () => setStatus('ERROR'),
    );
  }, []);
  useEffect(() => {
    readStatus();
  }, [readStatus]);

  const confirm = async (change: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await change();
      setPending(null);
      readStatus();
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="flex max-w-xl flex-col gap-8">
      <section>
        <Heading>HTTPS Inspection</Heading>
        <label className="flex items-center gap-2 text-sm text-slate-700">
          <input
            type="checkbox"
            checked={inspection.value === true}
            disabled={inspection.value === null || inspection.saving}
            onChange={(e) => void inspection.change(e.target.checked)}
          />
          Decrypt HTTPS traffic when the proxy starts (requires a generated + trusted certificate)
        </label>
        <ActionError message={inspection.error} className="mt-2" />
      </section>
      <section>
        <Heading>System Proxy</Heading>
        <p className="mb-2 text-sm text-slate-600">
          Points this machine's OS-level proxy setting at Norvanta's local proxy so apps and browsers route through it
          automatically. This is a system-wide change — Norvanta always restores the previous setting when you stop
          capture or disable it here, never leaves it pointed at itself.
        </p>
        <StatusLine
          dot={SYSTEM_PROXY_STATUS_DOTS[status] ?? 'bg-slate-300'}
          label={SYSTEM_PROXY_STATUS_LABELS[status] ?? status}
          testId="system-proxy-status"
        />
        {error && (
          <p className="mt-2 text-xs text-rose-600" role="alert">
            {error}
          </p>
        )}
        {status !== 'ENABLED' && pending !== 'enable' && (
          <div className="mt-3 flex items-center gap-2">
            <label className="text-sm text-slate-600" htmlFor="system-proxy-port">
              Port
            </label>
            <input
              id="system-proxy-port"
              type="number"
              className="w-20 rounded-md border border-slate-300 px-2 py-1 text-sm"
              value={port}
              onChange={(e) => setPort(e.target.value === '' ? 0 : Number(e.target.value))}
            />
            <button type="button" className={primaryButton} onClick={() => setPending('enable')}>
              Enable System Proxy
            </button>
          </div>
        )}
        {pending === 'enable' && (
          <Confirmation
            className="border-amber-200 bg-amber-50 text-amber-800"
            confirmLabel="Confirm Enable"
            confirmClass={primaryButton}
            busy={busy}
            onConfirm={() => confirm(() => api.enableSystemProxy('127.0.0.1', port))}
            onCancel={() => setPending(null)}
          >
            This changes your operating system's proxy setting for 127.0.0.1:{port}. Make sure the Norvanta proxy is
            running on this port (Home → Start Capture) before enabling, or other apps will lose network access.
          </Confirmation>
        )}
        {status === 'ENABLED' && pending !== 'disable' && (
          <button type="button" className={`mt-3 ${dangerOutlineButton}`} onClick={() => setPending('disable')}>
            Disable System Proxy
          </button>
        )}
        {pending === 'disable' && (
          <Confirmation
            className="border-slate-200 bg-slate-50 text-slate-700"
            confirmLabel="Confirm Disable"
            confirmClass="rounded-md bg-rose-600 px-3 py-1.5 text-sm font-medium text-white disabled:opacity-50"
            busy={busy}
            onConfirm={() => confirm(() => api.disableSystemProxy())}
            onCancel={() => setPending(null)}
          >
            Restore this machine's previous (direct) network setting?
          </Confirmation>
        )}
      </section>
    </div>
  );
}

function Confirmation(props: {
  className: string;
  confirmLabel: string;
  confirmClass: string;
  busy: boolean;
  onConfirm: () => void;
  onCancel: () => void;
  children: ReactNode;
}) {
  return (
    <div className={`mt-3 rounded-lg border p-3 text-sm ${props.className}`}>
      {props.children}
      <div className="mt-2 flex gap-2">
        <button type="button" className={props.confirmClass} disabled={props.busy} onClick={props.onConfirm}>
          {props.confirmLabel}
        </button>
        <button type="button" className={plainButton} onClick={props.onCancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}
