// The response of the last send: summary, then Overview, Headers, Cookies, Body, Timing and Raw.
import { useState } from 'react';
import type { ComposerResponse } from '../../api/types';
import { BodyView } from '../../components/BodyView';
import { EmptyState } from '../../components/EmptyState';
import { StatusBadge } from '../../components/StatusBadge';
import { TabBar } from '../../components/TabBar';
import { TimingBars } from '../../components/TimingBars';
import { formatSize } from '../../lib/format';
import { RESPONSE_TABS, rawResponseText } from './model';

export function ResponsePanel({ response, error }: { response: ComposerResponse | null; error: string | null }) {
  const [tab, setTab] = useState('Overview');
  if (!response) {
    return (
      <div className="h-full overflow-auto bg-white p-4">
        {error ? (
          <div role="alert" className="rounded border border-rose-200 bg-rose-50 p-3 text-sm text-rose-700">
            {error}
          </div>
        ) : (
          <EmptyState title="No response yet" description="Send a request to see its response here." />
        )}
      </div>
    );
  }
  const total = response.timing.total_ms;
  return (
    <div className="flex h-full flex-col bg-white" data-testid="composer-response">
      <div className="flex items-center gap-3 whitespace-nowrap border-b border-slate-200 px-3 py-2 text-sm" data-testid="composer-response-status">
        <span className="shrink-0" data-testid="composer-response-code">
          <StatusBadge status={response.status_code} />
        </span>
        <span className="min-w-0 truncate text-slate-500">{response.status_text}</span>
        {total != null && <span className="shrink-0">{Math.round(total)}ms</span>}
        <span className="shrink-0" data-testid="composer-response-size">
          {formatSize(response.size_bytes)}
        </span>
      </div>
      <TabBar tabs={RESPONSE_TABS} active={tab} onChange={setTab} />
      <div className="flex-1 overflow-auto p-3 text-sm">
        {tab === 'Overview' && (
          <dl className="grid grid-cols-[8rem_1fr] gap-1">
            <dt className="text-slate-500">Status</dt>
            <dd>
              {response.status_code} {response.status_text}
            </dd>
            <dt className="text-slate-500">Content type</dt>
            <dd>{response.content_type ?? '—'}</dd>
            <dt className="text-slate-500">Size</dt>
            <dd>{formatSize(response.size_bytes)}</dd>
          </dl>
        )}
        {tab === 'Headers' && (
          <table className="w-full">
            <tbody>
              {response.headers.map((h, i) => (
                <tr key={i}>
                  <td className="pr-3 align-top text-slate-500">{h.name}</td>
                  <td className="break-all font-mono">{h.value}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        {tab === 'Cookies' &&
          (response.cookies.length === 0 ? (
            <EmptyState title="No cookies" />
          ) : (
            response.cookies.map((c, i) => (
              <div key={i} className="font-mono">
                {c.name}={c.value}
              </div>
            ))
          ))}
        {tab === 'Body' && <BodyView body={response.body} contentType={response.content_type} />}
        {tab === 'Timing' && <TimingBars timing={response.timing} />}
        {tab === 'Raw' && <pre className="whitespace-pre-wrap break-all font-mono text-xs">{rawResponseText(response)}</pre>}
      </div>
    </div>
  );
}
