// The Settings page's pure parts: the diagnostics record, its status dots, its copy text, the
// megabyte format shared by its sections and the rules line.
import type { ProxyStatusDto } from '../api/types';
import { countText } from './format';

export interface Diagnostics {
  app_version: string;
  os: string;
  os_arch: string;
  proxy_status: ProxyStatusDto;
  system_proxy_status: string;
  certificate_status: string;
  /** The authority is past its not-after: interception refuses it until a new one is generated. */
  certificate_expired?: boolean;
  certificate_trusted: boolean;
  database_path: string;
  database_size_bytes: number | null;
  database_reachable: boolean;
  session_count: number;
  rules_count: number;
  rules_enabled_count: number;
  capture_failure_count?: number;
  capture_last_error?: string | null;
  generated_at: string;
}

const DOT_BY_WORD: Record<string, string> = {
  ENABLED: 'bg-emerald-500',
  RUNNING: 'bg-emerald-500',
  GENERATED: 'bg-emerald-500',
  DISABLED: 'bg-slate-300',
  STOPPED: 'bg-slate-300',
  NOT_CONFIGURED: 'bg-slate-300',
  UNKNOWN: 'bg-slate-300',
  PAUSED: 'bg-amber-400',
  ERROR: 'bg-rose-500',
};

/** The dot colour of a status word; grey for any other word and for none. */
export function statusDotClass(word: string | null | undefined): string {
  return (word && DOT_BY_WORD[word]) || 'bg-slate-300';
}

/** Bytes as megabytes with two decimals: "1.50 MB". */
export function megabytes(bytes: number): string {
  return `${(bytes / 1048576).toFixed(2)} MB`;
}

/** The data directory: the database path without its file name, final separator kept. */
export function dataLocation(databasePath: string): string {
  return databasePath.endsWith('norvanta.sqlite3') ? databasePath.slice(0, -'norvanta.sqlite3'.length) : databasePath;
}

/** The certificate's status as the diagnostics show it: "GENERATED (expired)", "GENERATED (trusted)". */
/** "1 of 3 rules enabled", "0 of 1 rule enabled". */
export function rulesEnabledText(d: Pick<Diagnostics, 'rules_count' | 'rules_enabled_count'>): string {
  return `${d.rules_enabled_count} of ${countText(d.rules_count, 'rule')} enabled`;
}

export function certificateStatusText(d: Diagnostics): string {
  const notes = [d.certificate_expired ? 'expired' : null, d.certificate_trusted ? 'trusted' : null].filter(Boolean);
  return `${d.certificate_status}${notes.length > 0 ? ` (${notes.join(', ')})` : ''}`;
}

/** The status word whose dot the certificate line shows: an expired authority is an error. */
export function certificateDotWord(d: Diagnostics): string {
  return d.certificate_expired ? 'ERROR' : d.certificate_status;
}

/** The nine lines "Copy Diagnostics" writes to the clipboard. */
export function diagnosticsCopyText(d: Diagnostics): string {
  const proxy = d.proxy_status as { state: string; address?: string };
  return [
    `Norvanta Desktop ${d.app_version}`,
    `OS: ${d.os} (${d.os_arch})`,
    `Proxy: ${proxy.state}${'address' in proxy ? ` @ ${proxy.address}` : ''}`,
    `System proxy: ${d.system_proxy_status}`,
    `Certificate: ${certificateStatusText(d)}`,
    `Database: ${d.database_reachable ? 'reachable' : 'unreachable'}${
      d.database_size_bytes != null ? `, ${megabytes(d.database_size_bytes)}` : ''
    }`,
    `Sessions: ${d.session_count}`,
    `Rules: ${d.rules_enabled_count}/${d.rules_count} enabled`,
    // The store's own text of the latest refusal, which the Traffic footer only names in words.
    ...(d.capture_failure_count
      ? [`Captures not stored: ${d.capture_failure_count}${d.capture_last_error ? ` — last error: ${d.capture_last_error}` : ''}`]
      : []),
    `Generated: ${d.generated_at}`,
  ].join('\n');
}
