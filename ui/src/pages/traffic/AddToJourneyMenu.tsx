// "Add to Journey ▾": adds the inspected event as a step of a journey chosen from a menu.
import { useEffect, useRef, useState } from 'react';
import { api } from '../../api';
import type { Journey } from '../../api/types';
import { errorMessage } from '../../lib/format';

export function AddToJourneyMenu({ trafficEventId, defaultLabel }: { trafficEventId: string; defaultLabel: string }) {
  const [open, setOpen] = useState(false);
  // The journeys of the latest opening: loading, the list, or why it could not be read.
  const [journeys, setJourneys] = useState<Journey[] | { failed: string } | null>(null);
  const opening = useRef(0);
  const [added, setAdded] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const timer = useRef<number>();
  useEffect(() => () => window.clearTimeout(timer.current), []);

  const toggle = () => {
    if (open) {
      setOpen(false);
      return;
    }
    setOpen(true);
    setJourneys(null);
    const ticket = ++opening.current;
    api.listJourneys().then(
      (list) => ticket === opening.current && setJourneys(list),
      (e: unknown) => ticket === opening.current && setJourneys({ failed: errorMessage(e) }),
    );
  };

  const add = async (journey: Journey) => {
    try {
      await api.addJourneyStep(journey.id, trafficEventId, defaultLabel);
      setError(null);
      setAdded(true);
      setOpen(false);
      window.clearTimeout(timer.current);
      timer.current = window.setTimeout(() => setAdded(false), 1500);
    } catch (e) {
      setError(errorMessage(e));
    }
  };

  return (
    <div className="relative">
      <button type="button" onClick={toggle} className="whitespace-nowrap text-xs text-brand-600 hover:text-brand-800">
        {error ?? (added ? 'Added ✓' : 'Add to Journey ▾')}
      </button>
      {open && (
        <div className="absolute right-0 top-full z-20 mt-1 w-56 rounded-md border border-slate-200 bg-white p-1 text-xs shadow-lg">
          {journeys === null ? (
            <p className="p-2 text-slate-400">Loading…</p>
          ) : 'failed' in journeys ? (
            <p className="p-2 text-rose-700" role="alert">
              The journeys could not be loaded: {journeys.failed}
            </p>
          ) : journeys.length === 0 ? (
            <p className="p-2 text-slate-500">No journeys yet — create one on the Journey page.</p>
          ) : (
            journeys.map((j) => (
              <button key={j.id} type="button" onClick={() => add(j)} className="block w-full rounded px-2 py-1 text-left hover:bg-slate-50">
                {j.name}
              </button>
            ))
          )}
        </div>
      )}
    </div>
  );
}
