// Two ticked events side by side, with the fields that differ tinted.
import type { TrafficEvent } from '../../api/types';
import { FieldComparison } from '../../components/FieldComparison';
import { exchangeOutcome, outcomeLabel } from '../../lib/exchangeOutcome';

function facts(event: TrafficEvent): [string, string][] {
  const total = event.response?.timing.total_ms;
  return [
    ['Method', event.request.method],
    ['URL', event.request.url],
    ['Status', outcomeLabel(exchangeOutcome(event))],
    ['Duration', total != null ? `${Math.round(total)}ms` : '—'],
  ];
}

function rows(event: TrafficEvent): [string, string][] {
  const { request, response } = event;
  return [
    ['URL', request.url],
    ['Method', request.method],
    ['Query', request.query_params.map((q) => `${q.name}=${q.value}`).join('&')],
    ['Request headers', request.headers.map((h) => `${h.name}: ${h.value}`).join('\n')],
    ['Request cookies', request.cookies.map((c) => `${c.name}=${c.value}`).join('; ')],
    ['Response status', response ? String(response.status_code) : '—'],
    ['Response headers', response ? response.headers.map((h) => `${h.name}: ${h.value}`).join('\n') : ''],
  ];
}

export function RequestComparison({
  original,
  compared,
  onClose,
}: {
  original: TrafficEvent;
  compared: TrafficEvent;
  onClose: () => void;
}) {
  const left = rows(original);
  const right = rows(compared);
  return (
    <div className="flex h-full flex-col overflow-hidden">
      <div className="flex shrink-0 items-center justify-between border-b border-slate-200 px-6 py-3">
        <h1 className="text-lg font-semibold text-slate-900">Compare Requests</h1>
        <button type="button" onClick={onClose} className="rounded-md border border-slate-300 px-3 py-1.5 text-sm text-slate-600 hover:bg-slate-50">
          Close
        </button>
      </div>
      <div className="flex-1 overflow-auto p-6">
        <div className="grid grid-cols-2 gap-4">
          {[
            ['Original', original],
            ['Compared', compared],
          ].map(([title, event]) => (
            <div key={title as string} className="rounded-lg border border-slate-200 bg-white p-4">
              <h2 className="mb-2 text-sm font-semibold text-slate-800">{title as string}</h2>
              <dl className="grid grid-cols-[auto_1fr] gap-x-3 gap-y-1 text-xs">
                {facts(event as TrafficEvent).map(([k, v]) => (
                  <div key={k} className="contents">
                    <dt className="text-slate-400">{k}</dt>
                    <dd className="break-all font-mono text-slate-800">{v}</dd>
                  </div>
                ))}
              </dl>
            </div>
          ))}
        </div>
        <FieldComparison left={left} right={right} secondLabel="Compared" fieldWidthClass="w-40" className="mt-4 rounded-lg bg-white" />
      </div>
    </div>
  );
}
