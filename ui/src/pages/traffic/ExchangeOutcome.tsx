// How an exchange ended: the badge of the list's status column and the summary on the Overview tab.
import type { TrafficEvent } from '../../api/types';
import { EmptyState } from '../../components/EmptyState';
import { StatusBadge } from '../../components/StatusBadge';
import { exchangeOutcome, type ExchangeOutcome } from '../../lib/exchangeOutcome';
import { tunnelDescription, tunnelKind } from '../../lib/tunnel';

const badge = 'inline-flex items-center gap-1 rounded border px-1.5 text-xs leading-5';

function FailedBadge() {
  return (
    <span className={`${badge} border-rose-600 bg-rose-600 font-medium text-white`} data-outcome="failed">
      <span aria-hidden="true">×</span>
      Failed
    </span>
  );
}

function NotedBadge({ text }: { text: string }) {
  return (
    <span className={`${badge} border-slate-200 bg-slate-100 text-slate-600`} data-outcome="noted">
      {text}
    </span>
  );
}

function Badge({ outcome }: { outcome: ExchangeOutcome }) {
  switch (outcome.kind) {
    case 'failed':
      return <FailedBadge />;
    case 'tunnel':
      return <NotedBadge text="Tunnel" />;
    case 'noted':
      return <NotedBadge text={outcome.text} />;
    case 'status':
      return <StatusBadge status={outcome.code} />;
    case 'in-flight':
      return <StatusBadge status={null} />;
  }
}

export function OutcomeBadge({ event }: { event: TrafficEvent }) {
  return <Badge outcome={exchangeOutcome(event)} />;
}

/** The status a response tab shows: the code with its text, or for a tunnel what became of it. */
export function ResponseStatus({ event }: { event: TrafficEvent }) {
  const outcome = exchangeOutcome(event);
  const kind = tunnelKind(event);
  const text = outcome.kind === 'tunnel' && kind ? tunnelDescription(kind).title : event.response?.status_text;
  return (
    <div className="flex items-center gap-2 text-sm">
      {outcome.kind === 'tunnel' ? <Badge outcome={outcome} /> : <StatusBadge status={event.response?.status_code ?? null} />}
      <span className="text-slate-700">{text}</span>
    </div>
  );
}

/** The Overview's status line; a failure lists the stored error texts, with the status if one came. */
export function OutcomeSummary({ event }: { event: TrafficEvent }) {
  const outcome = exchangeOutcome(event);
  const { response } = event;
  if (outcome.kind === 'in-flight') return <EmptyState title="In flight — no response yet" />;
  if (outcome.kind === 'tunnel') return <ResponseStatus event={event} />;
  if (outcome.kind !== 'failed') {
    return (
      <div className="flex items-center gap-2 text-sm">
        <Badge outcome={outcome} />
        {outcome.kind === 'status' && <span className="text-slate-700">{outcome.text}</span>}
      </div>
    );
  }
  return (
    <div className="rounded-md border border-rose-200 bg-rose-50 p-2 text-sm text-rose-800" data-testid="exchange-failure">
      <div className="flex items-center gap-2">
        <FailedBadge />
        {response && response.status_code > 0 ? (
          <span className="flex items-center gap-1.5">
            after the response began: <StatusBadge status={response.status_code} /> {response.status_text}
          </span>
        ) : (
          <span>No response was received.</span>
        )}
      </div>
      {outcome.errors.length > 0 && (
        <ul className="mt-1.5 list-disc break-words pl-5 text-xs">
          {outcome.errors.map((text, i) => (
            <li key={i}>{text}</li>
          ))}
        </ul>
      )}
    </div>
  );
}
