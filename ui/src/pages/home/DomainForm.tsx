// Home's domain form (phases idle, starting and error) with its six static panels, and the running
// proxy's address with Stop whenever a proxy runs outside a tracking view.
import { useEffect, useRef, useState } from 'react';
import type { Browser, ProxyStatusDto } from '../../api/types';
import { EmptyState } from '../../components/EmptyState';
import { DOMAIN_SUGGESTIONS, EXAMPLE_DOMAIN } from '../../lib/home';
import { BROWSER_LABELS, type InstalledBrowsers, type TrackingState } from './HomePage';

const HOME_PANEL_TITLES = [
  'Recent activity',
  'Top endpoints',
  'Errors',
  'Slowest requests',
  'Largest responses',
  'Diagnosis alerts',
];

export function DomainForm(props: {
  domainText: string;
  onDomainText: (text: string) => void;
  includeSubdomains: boolean;
  onIncludeSubdomains: (value: boolean) => void;
  browser: Browser;
  onBrowser: (browser: Browser) => void;
  installed: InstalledBrowsers;
  tracking: TrackingState;
  proxyStatus: ProxyStatusDto;
  onStart: () => void;
  onStop: () => void;
}) {
  const { domainText, onDomainText, browser, installed, tracking, proxyStatus } = props;
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);

  const starting = tracking.phase === 'starting';
  const noBrowser = !installed.chrome && !installed.edge;
  const hintDomain = domainText === '' ? EXAMPLE_DOMAIN : domainText;
  const running = proxyStatus.state === 'RUNNING' || proxyStatus.state === 'PAUSED' ? proxyStatus : null;

  return (
    <div className="flex flex-col items-center gap-6">
      {running && (
        <div
          className="flex w-full max-w-xl items-center justify-between gap-3 rounded-lg border border-brand-200 bg-brand-50 px-4 py-3 text-sm text-brand-800"
          data-testid="running-proxy"
        >
          <span>
            The capture proxy is {running.state === 'PAUSED' ? 'paused' : 'running'} at{' '}
            <code className="rounded bg-white px-1 font-mono">{running.address}</code>
          </span>
          <button
            type="button"
            className="rounded-md border border-rose-300 bg-white px-3 py-1.5 font-medium text-rose-700 hover:bg-rose-50"
            onClick={props.onStop}
          >
            Stop Tracking
          </button>
        </div>
      )}
      <div className="w-full max-w-xl rounded-xl border border-slate-200 bg-white p-8 text-center shadow-sm">
        <h2 className="text-2xl font-semibold text-slate-900">Norvanta</h2>
        <p className="mt-1 text-slate-500">What do you want to track?</p>
        <input
          ref={field}
          aria-label="Domain to track"
          className="mt-6 w-full rounded-lg border border-slate-300 px-4 py-3 text-center text-lg focus:border-brand-500 focus:outline-none"
          placeholder={EXAMPLE_DOMAIN}
          value={domainText}
          onChange={(e) => onDomainText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !starting) props.onStart();
            if (e.key === 'Escape') onDomainText('');
          }}
        />
        <p className="mt-2 text-xs text-slate-400">
          Includes subdomains automatically — e.g. www.{hintDomain}, login.{hintDomain}
        </p>
        <div className="mt-3 flex flex-wrap justify-center gap-2">
          {DOMAIN_SUGGESTIONS.map((s) => (
            <button
              key={s}
              type="button"
              className="rounded-full border border-slate-200 px-3 py-1 text-xs text-slate-600 hover:bg-slate-50"
              onClick={() => onDomainText(s)}
            >
              {s}
            </button>
          ))}
        </div>
        <div className="mt-6 text-xs font-medium uppercase tracking-wide text-slate-400">Track traffic from</div>
        <div className="mt-2 flex justify-center gap-3">
          {(['CHROME', 'EDGE'] as Browser[]).map((b) => {
            const present = b === 'CHROME' ? installed.chrome : installed.edge;
            const chosen = browser === b;
            return (
              <button
                key={b}
                type="button"
                disabled={!present}
                aria-pressed={chosen}
                className={`rounded-lg border px-4 py-2 text-sm ${
                  chosen ? 'border-brand-500 bg-brand-50 font-medium text-brand-700' : 'border-slate-200 text-slate-600'
                } ${present ? '' : 'cursor-not-allowed opacity-40'}`}
                onClick={() => props.onBrowser(b)}
              >
                {BROWSER_LABELS[b]}
                {!present && <span className="ml-1 text-xs">(not installed)</span>}
              </button>
            );
          })}
        </div>
        <button
          type="button"
          className="mt-6 w-full rounded-lg bg-brand-600 py-3 font-medium text-white hover:bg-brand-700 disabled:opacity-50"
          disabled={starting || noBrowser}
          onClick={props.onStart}
        >
          {starting ? 'Starting…' : 'Start Tracking'}
        </button>
        {noBrowser && (
          <p className="mt-2 text-sm text-rose-600">
            Neither Chrome nor Edge was found on this machine — install one to start tracking.
          </p>
        )}
        {tracking.phase === 'error' && (
          <div className="mt-4 rounded-lg border border-rose-200 bg-rose-50 p-3 text-left text-sm text-rose-700" role="alert">
            <div className="font-medium">{tracking.message}</div>
            {tracking.detail && (
              <details className="mt-2">
                <summary className="cursor-pointer text-xs">Technical details</summary>
                <pre className="mt-1 whitespace-pre-wrap break-all font-mono text-xs">{tracking.detail}</pre>
              </details>
            )}
          </div>
        )}
        <button
          type="button"
          className="mt-4 text-xs text-slate-500 hover:text-slate-700"
          onClick={() => setAdvancedOpen((open) => !open)}
        >
          Advanced options {advancedOpen ? '▲' : '▼'}
        </button>
        {advancedOpen && (
          <div className="mt-2 rounded-lg bg-slate-50 p-3 text-left text-sm">
            <label className="flex items-center gap-2 text-slate-700">
              <input
                type="checkbox"
                checked={props.includeSubdomains}
                onChange={(e) => props.onIncludeSubdomains(e.target.checked)}
              />
              Include subdomains
            </label>
          </div>
        )}
      </div>
      <div className="grid w-full max-w-4xl grid-cols-1 gap-4 md:grid-cols-2">
        {HOME_PANEL_TITLES.map((title) => (
          <section key={title} className="rounded-lg border border-slate-200 bg-white">
            <h3 className="border-b border-slate-100 px-4 py-2 text-sm font-medium text-slate-700">{title}</h3>
            <EmptyState title="No data yet" description="Populated automatically once tracking captures real traffic." />
          </section>
        ))}
      </div>
    </div>
  );
}
