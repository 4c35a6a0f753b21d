import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { EmptyState } from '../../components/EmptyState';
import { openTrafficEvent } from '../../shell/navigation';
import type { JourneyStep, ManualJourney } from './records';
import { moveStep } from './reorder';

export interface JourneyEditorActions {
  rename: (name: string) => void;
  removeStep: (stepId: string) => void;
  setLabel: (stepId: string, label: string | null) => void;
  setNote: (stepId: string, note: string | null) => void;
  reorder: (orderedStepIds: string[]) => void;
}

/** One step's own fields: they keep their text while the list is reordered. */
function StepCard({
  step,
  index,
  actions,
  onDragStart,
  onDrop,
}: {
  step: JourneyStep;
  index: number;
  actions: JourneyEditorActions;
  onDragStart: () => void;
  onDrop: () => void;
}) {
  const navigate = useNavigate();
  const [label, setLabel] = useState(step.label ?? '');
  const [note, setNote] = useState(step.note ?? '');
  return (
    <li
      draggable
      data-step-id={step.id}
      onDragStart={onDragStart}
      onDragOver={(e) => e.preventDefault()}
      onDrop={(e) => {
        e.preventDefault();
        onDrop();
      }}
      className="flex items-start gap-3 rounded-lg border border-slate-200 bg-white p-3"
    >
      <span className="flex h-6 w-6 shrink-0 items-center justify-center rounded-full bg-brand-50 text-xs font-medium text-brand-700">
        {index + 1}
      </span>
      <div className="min-w-0 flex-1 space-y-1.5">
        <input
          aria-label="Step label"
          className="w-full rounded border border-slate-200 px-2 py-1 text-sm"
          placeholder="Step label (e.g. Login)"
          value={label}
          onChange={(e) => setLabel(e.target.value)}
          onBlur={() => actions.setLabel(step.id, label === '' ? null : label)}
        />
        <button type="button" className="text-xs text-brand-600 hover:underline" onClick={() => openTrafficEvent(navigate, step.traffic_event_id)}>
          Open request in Traffic
        </button>
        <input
          aria-label="Step note"
          className="w-full rounded border border-slate-200 px-2 py-1 text-xs"
          placeholder="Note (optional)"
          value={note}
          onChange={(e) => setNote(e.target.value)}
          onBlur={() => actions.setNote(step.id, note === '' ? null : note)}
        />
      </div>
      <button type="button" aria-label="Remove step" className="text-rose-500 hover:text-rose-700" onClick={() => actions.removeStep(step.id)}>
        ✕
      </button>
    </li>
  );
}

export function JourneyEditor({ journey, actions }: { journey: ManualJourney; actions: JourneyEditorActions }) {
  const [name, setName] = useState(journey.name);
  const [dragged, setDragged] = useState<number | null>(null);
  useEffect(() => setName(journey.name), [journey.id]); // eslint-disable-line react-hooks/exhaustive-deps

  const ids = journey.steps.map((s) => s.id);
  return (
    <div className="space-y-4">
      <input
        aria-label="Journey name"
        className="w-full rounded border border-slate-200 px-3 py-2 text-lg font-semibold"
        value={name}
        onChange={(e) => setName(e.target.value)}
        onBlur={() => {
          const trimmed = name.trim();
          if (trimmed && trimmed !== journey.name) actions.rename(trimmed);
        }}
      />
      {journey.steps.length === 0 ? (
        <EmptyState title="No steps yet" description="Add requests from the Estimated tab, or open a request in Traffic and choose 'Add to Journey'." />
      ) : (
        <ol className="space-y-2">
          {journey.steps.map((step, index) => (
            <StepCard
              key={step.id}
              step={step}
              index={index}
              actions={actions}
              onDragStart={() => setDragged(index)}
              onDrop={() => {
                if (dragged != null && dragged !== index) actions.reorder(moveStep(ids, dragged, index));
                setDragged(null);
              }}
            />
          ))}
        </ol>
      )}
    </div>
  );
}
