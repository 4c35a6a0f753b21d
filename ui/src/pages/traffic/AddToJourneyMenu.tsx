import { useEffect, useRef, useState } from 'react';
import { api } from '../../api';
import type { Journey } from '../../api/types';
import { errorMessage } from '../../lib/format';

export function AddToJourneyMenu({ trafficEventId, defaultLabel }: { trafficEventId: string; defaultLabel: string }) {
  const [open, setOpen] = useState(false);
  const [journeys, setJourneys] = useState<Journey[]>([]);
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
    api.listJourneys().then(setJourneys, () => setJourneys([]));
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
          {journeys.length === 0 ? (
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
