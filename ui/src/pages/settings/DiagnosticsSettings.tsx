// Settings → Diagnostics: eight status rows, Refresh, and a copy of the summary for bug reports.
import { useState } from 'react';
import { certificateDotWord, certificateStatusText, diagnosticsCopyText, megabytes, statusDotClass } from '../../lib/settings';
import { Box, Heading, plainButton, primaryButton } from './parts';
import { useDiagnostics } from './useDiagnostics';

export function DiagnosticsSettings() {
  const { diagnostics: d, error, reload } = useDiagnostics();
  const [copied, setCopied] = useState(false);

  if (error) return <p className="text-sm text-rose-600">Could not load diagnostics: {error}</p>;
  if (!d) return <p className="text-sm text-slate-500">Loading…</p>;

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(diagnosticsCopyText(d));
      setCopied(true);
      window.setTimeout(() => setCopied(false), 1500);
    } catch {
      // A clipboard the page may not use leaves the button as it is.
    }
  };

  const rows: [string, string | null, string][] = [
    ['Norvanta version', null, d.app_version],
    ['Operating system', null, `${d.os} (${d.os_arch})`],
    ['Capture engine (proxy)', d.proxy_status.state, d.proxy_status.state],
    ['System proxy', d.system_proxy_status, d.system_proxy_status],
    ['Certificate', certificateDotWord(d), certificateStatusText(d)],
    [
      'Database',
      d.database_reachable ? 'ENABLED' : 'ERROR',
      d.database_reachable
        ? `Reachable${d.database_size_bytes != null ? ` — ${megabytes(d.database_size_bytes)}` : ''}`
        : 'Unreachable',
    ],
    ['Sessions stored', null, String(d.session_count)],
    ['Rules', d.rules_enabled_count > 0 ? 'ENABLED' : 'DISABLED', `${d.rules_enabled_count}/${d.rules_count} enabled`],
  ];

  return (
    <div className="max-w-xl">
      <div className="mb-2 flex items-center justify-between">
        <Heading>Diagnostics</Heading>
        <div className="flex gap-2">
          <button type="button" className={plainButton} onClick={reload}>
            Refresh
          </button>
          <button type="button" className={primaryButton} onClick={copy}>
            {copied ? 'Copied ✓' : 'Copy Diagnostics'}
          </button>
        </div>
      </div>
      <Box className="divide-y divide-slate-100 !p-0" testId="diagnostics-rows">
        {rows.map(([label, word, value]) => (
          <div key={label} className="flex items-center justify-between px-4 py-2 text-sm" data-row={label}>
            <span className="text-slate-500">{label}</span>
            <span className="flex items-center gap-2">
              <span className={`h-2 w-2 rounded-full ${statusDotClass(word)}`} />
              <span data-value>{value}</span>
            </span>
          </div>
        ))}
      </Box>
      <p className="mt-2 text-xs text-slate-500">
        Nothing above is sensitive — no header values, cookies, tokens, or captured content are ever included.
      </p>
    </div>
  );
}
