import { useNavigate } from 'react-router-dom';
import { EmptyState } from '../../components/EmptyState';
import { formatTime } from '../../lib/format';
import { openTrafficEvent } from '../../shell/navigation';
import type { EstimatedJourney, EstimatedJourneyStep } from './records';

export function EstimatedJourneyView({
  journey,
  canAdd,
  onAdd,
}: {
  journey: EstimatedJourney | null;
  canAdd: boolean;
  onAdd: (step: EstimatedJourneyStep) => void;
}) {
  const navigate = useNavigate();
  if (!journey) return <p className="text-sm text-slate-500">Reconstructing…</p>;
  if (journey.steps.length === 0) {
    return <EmptyState title="No traffic in this range" description="Capture some traffic, or widen the time range, then reconstruct again." />;
  }
  return (
    <div className="space-y-3">
      <p className="rounded-md border border-amber-200 bg-amber-50 p-3 text-xs text-amber-800">{journey.note}</p>
      <ol className="space-y-2">
        {journey.steps.map((step, i) => {
          const boundary = step.boundary_reason !== '';
          return (
            <li
              key={step.traffic_event_id + i}
              className={`rounded-lg border p-3 ${boundary ? 'border-brand-300 bg-brand-50' : 'border-slate-200 bg-white'}`}
            >
              <div className="flex items-center justify-between gap-2 text-xs">
                <span className="min-w-0 truncate">
                  <span className="font-mono text-slate-500">{step.method}</span> {step.url}
                </span>
                <span className="shrink-0 text-slate-500">{formatTime(step.timestamp)}</span>
              </div>
              {boundary && <div className="mt-1 text-xs text-brand-700">⚑ {step.boundary_reason}</div>}
              <div className="mt-1 flex gap-3 text-xs">
                <button type="button" className="text-brand-600 hover:underline" onClick={() => openTrafficEvent(navigate, step.traffic_event_id)}>
                  Open in Traffic
                </button>
                {canAdd && (
                  <button type="button" className="text-brand-600 hover:underline" onClick={() => onAdd(step)}>
                    + Add to journey
                  </button>
                )}
              </div>
            </li>
          );
        })}
      </ol>
    </div>
  );
}
