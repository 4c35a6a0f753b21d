// The informational Settings sections: General, Appearance, Rules, Privacy, Shortcuts and About.
import { dataLocation, rulesEnabledText } from '../../lib/settings';
import { Box, Heading } from './parts';
import { useDiagnostics } from './useDiagnostics';

const dash = (value: string | undefined) => (value === undefined || value === '' ? '—' : value);

export function GeneralSettings() {
  const { diagnostics: d } = useDiagnostics();
  return (
    <div className="max-w-xl">
      <Heading>Norvanta Desktop</Heading>
      <dl className="grid grid-cols-[auto_1fr] gap-x-4 gap-y-1 text-sm" data-testid="general-info">
        <dt className="text-slate-500">Version</dt>
        <dd>{dash(d?.app_version)}</dd>
        <dt className="text-slate-500">Platform</dt>
        <dd>
          {dash(d?.os)} ({dash(d?.os_arch)})
        </dd>
        <dt className="text-slate-500">Data location</dt>
        <dd className="break-all font-mono text-xs">{d ? dataLocation(d.database_path) : '—'}</dd>
      </dl>
      <p className="mt-3 text-sm text-slate-600">
        Traffic, sessions, rules, and your certificate authority are stored only in this local data directory — nothing
        captured by Norvanta is ever transmitted externally.
      </p>
    </div>
  );
}

export function AppearanceSettings() {
  return (
    <div className="max-w-xl">
      <Heading>Theme</Heading>
      <Box className="flex items-center gap-3">
        <span className="h-6 w-6 rounded-full bg-brand-500" />
        <div>
          <div className="text-sm font-medium">Norvanta Light</div>
          <div className="text-xs text-slate-500">The only theme available in this release.</div>
        </div>
      </Box>
    </div>
  );
}

export function RulesSummarySettings() {
  const { diagnostics: d } = useDiagnostics();
  return (
    <div className="max-w-xl">
      <Heading>Rules</Heading>
      <Box className="text-sm">
        {d ? rulesEnabledText(d) : 'Loading…'} — manage rules from the Rules page
        in the left navigation.
      </Box>
    </div>
  );
}

const PRIVACY_STATEMENTS = [
  'Captured traffic, sessions, rules, and diagnosis findings are stored only in your local database — never uploaded anywhere.',
  'Norvanta includes no analytics, tracking, or telemetry of any kind.',
  'HTTPS decryption is opt-in only, and only for traffic you choose not to exclude (Settings → Proxy).',
  'Norvanta Intelligence findings are generated entirely on this machine by local rule-based analysis — no external AI service is called.',
];

export function PrivacySettings() {
  return (
    <div className="max-w-xl">
      <Heading>Privacy</Heading>
      <ul className="list-disc space-y-1 pl-5 text-sm text-slate-700">
        {PRIVACY_STATEMENTS.map((s) => (
          <li key={s}>{s}</li>
        ))}
      </ul>
    </div>
  );
}

const KEYBOARD_SHORTCUTS: [string, string, string][] = [
  ['Ctrl/⌘ + Enter', 'Send request', 'Composer'],
  ['Ctrl/⌘ + S', 'Save request', 'Composer'],
  ['Ctrl/⌘ + D', 'Duplicate request', 'Composer'],
  ['Ctrl/⌘ + L', 'Focus URL bar', 'Composer'],
  ['Esc', 'Cancel in-flight send', 'Composer'],
  ['Ctrl/⌘ + F', 'Focus search', 'Traffic'],
  ['Ctrl/⌘ + Shift + C', 'Copy method + URL of selected request', 'Traffic'],
  ['Esc', 'Clear selection / comparison', 'Traffic'],
];

export function ShortcutSettings() {
  return (
    <div className="max-w-xl">
      <Heading>Keyboard Shortcuts</Heading>
      <Box className="divide-y divide-slate-100 !p-0">
        {KEYBOARD_SHORTCUTS.map(([keys, action, where]) => (
          <div key={`${keys}-${action}`} className="flex items-center justify-between px-4 py-2 text-sm">
            <span>
              {action} <span className="text-slate-400">({where})</span>
            </span>
            <kbd className="rounded bg-slate-100 px-2 py-0.5 font-mono text-xs text-slate-600">{keys}</kbd>
          </div>
        ))}
      </Box>
    </div>
  );
}

export function AboutSettings() {
  const { diagnostics: d } = useDiagnostics();
  return (
    <div className="max-w-xl">
      <Heading>About Norvanta</Heading>
      <p className="text-sm text-slate-700">
        Norvanta Desktop {d?.app_version ?? ''} — a local-first network debugging and API analysis tool.
      </p>
      <p className="mt-1 text-xs text-slate-500">
        All capture, storage, and analysis happen on this machine. Nothing here calls an external service.
      </p>
    </div>
  );
}
