// The captured exchange next to its replay: status, timing, size, headers and body differences.
import type { TrafficEvent } from '../../api/types';
import { FieldComparison } from '../../components/FieldComparison';
import { countText, formatSize } from '../../lib/format';
import { compareBodies } from '../../lib/traffic';

function summaryLine(event: TrafficEvent): string {
  const r = event.response;
  if (!r) return 'No response';
  let line = `${r.status_code} ${r.status_text}`;
  if (r.timing.total_ms != null) line += ` · ${Math.round(r.timing.total_ms)}ms`;
  return `${line} · ${formatSize(r.size_bytes)}`;
}

function fields(event: TrafficEvent): [string, string][] {
  const r = event.response;
  return [
    ['Status', r ? String(r.status_code) : ''],
    ['Duration', r?.timing.total_ms != null ? `${Math.round(r.timing.total_ms)}ms` : ''],
    ['Size', r ? formatSize(r.size_bytes) : ''],
    ['Headers', r ? r.headers.map((h) => `${h.name}: ${h.value}`).join('\n') : ''],
  ];
}

function BodySection({ original, replay }: { original: TrafficEvent; replay: TrafficEvent }) {
  const a = original.response!;
  const b = replay.response!;
  const result = compareBodies(a.body, b.body);
  if (result.kind === 'binary') {
    return (
      <p className="text-xs text-slate-600">
        Binary body — metadata only. Original: {countText(a.size_bytes, 'byte')} ({a.content_type ?? 'unknown'}); Replay: {countText(b.size_bytes, 'byte')} (
        {b.content_type ?? 'unknown'}).
      </p>
    );
  }
  if (result.kind === 'json') {
    const { added, changed, removed } = result.diff;
    if (added.length + changed.length + removed.length === 0)
      return <p className="text-xs text-slate-600">No differences in the JSON response body.</p>;
    return (
      <div className="flex flex-col gap-2 font-mono text-xs">
        {added.length > 0 && (
          <div className="text-emerald-700">
            <div>Added:</div>
            {added.map((l) => <div key={l}>{l}</div>)}
          </div>
        )}
        {changed.length > 0 && (
          <div className="text-amber-700">
            <div>Changed:</div>
            {changed.map((l) => <div key={l}>{l}</div>)}
          </div>
        )}
        {removed.length > 0 && (
          <div className="text-rose-700">
            <div>Removed:</div>
            {removed.map((l) => <div key={l}>{l}</div>)}
          </div>
        )}
      </div>
    );
  }
  if (result.differences.length === 0) return <p className="text-xs text-slate-600">No differences in the response body.</p>;
  return (
    <div className="flex flex-col gap-1 font-mono text-xs">
      {result.differences.map((d) => (
        <div key={d.line}>
          <div className="text-slate-500">Line {d.line}</div>
          <div className="whitespace-pre-wrap bg-rose-50">- {d.original}</div>
          <div className="whitespace-pre-wrap bg-emerald-50">+ {d.replay}</div>
        </div>
      ))}
    </div>
  );
}

export function ReplayComparison({ original, replay }: { original: TrafficEvent; replay: TrafficEvent }) {
  const left = fields(original);
  const right = fields(replay);
  return (
    <div className="flex flex-col gap-4">
      <div className="grid grid-cols-2 gap-3">
        {[
          ['Original', original],
          ['Replay', replay],
        ].map(([title, e]) => {
          const event = e as TrafficEvent;
          return (
            <div key={title as string} className="rounded-lg border border-slate-200 bg-white p-3">
              <h3 className="text-sm font-semibold text-slate-800">{title as string}</h3>
              <p className="break-all font-mono text-xs text-slate-700">
                {event.request.method} {event.request.url}
              </p>
              <p className="text-xs text-slate-500">{summaryLine(event)}</p>
            </div>
          );
        })}
      </div>
      <FieldComparison left={left} right={right} secondLabel="Replay" fieldWidthClass="w-24" className="" />
      {original.response && replay.response && (
        <section>
          <h3 className="mb-1 text-sm font-semibold text-slate-800">Body</h3>
          <BodySection original={original} replay={replay} />
        </section>
      )}
    </div>
  );
}
