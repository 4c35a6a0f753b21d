import { useEffect, useRef, useState } from 'react';
import { api } from '../../api';
import { EmptyState } from '../../components/EmptyState';
import { PageHeader } from '../../components/PageHeader';
import { useCallScope } from '../../lib/callScope';
import { errorMessage, formatBytes, formatDuration } from '../../lib/format';
import { IdleScopeNote, ScopePicker } from '../performance/ScopePicker';
import { useAnalysisScope } from '../performance/useAnalysisScope';
import { EstimatedJourneyView } from './EstimatedJourneyView';
import { JourneyEditor, type JourneyEditorActions } from './JourneyEditor';
import type { EstimatedJourney, EstimatedJourneyStep, JourneySummary, ManualJourney } from './records';
import { estimatedStepLabel, stepCount } from './reorder';

type Mode = 'estimated' | 'manual';

function SummaryPanel({ journey, summary }: { journey: ManualJourney | null; summary: JourneySummary | null }) {
  if (!journey || !summary) return <EmptyState title="No journey selected" description="Select a manual journey to see its summary." />;
  const rows: [string, React.ReactNode][] = [
    ['Journey', journey.name],
    ['Duration', formatDuration(summary.total_duration_ms)],
    ['Requests', summary.request_count],
    ['Errors', <span className={summary.error_count > 0 ? 'font-medium text-rose-600' : ''}>{summary.error_count}</span>],
    ['Slow', summary.slow_count],
    ['Transferred', formatBytes(summary.total_transferred_bytes)],
  ];
  return (
    <dl className="space-y-2 text-sm">
      {rows.map(([k, v]) => (
        <div key={k} className="flex justify-between gap-2">
          <dt className="text-slate-500">{k}</dt>
          <dd className="text-right text-slate-800">{v}</dd>
        </div>
      ))}
      <div>
        <dt className="text-slate-500">Hosts involved</dt>
        <dd className="mt-1 flex flex-wrap gap-1">
          {summary.hosts_involved.map((h, i) => (
            <span key={h + i} className="rounded bg-slate-100 px-1.5 py-0.5 text-xs text-slate-600">
              {h}
            </span>
          ))}
        </dd>
      </div>
    </dl>
  );
}

export function JourneyPage() {
  const [mode, setMode] = useState<Mode>('estimated');
  const { query, idle, picker } = useAnalysisScope();
  const [maxGap, setMaxGap] = useState('5');
  const [estimated, setEstimated] = useState<EstimatedJourney | null>(null);
  const [journeys, setJourneys] = useState<ManualJourney[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [summary, setSummary] = useState<JourneySummary | null>(null);
  const [newName, setNewName] = useState('');
  const [error, setError] = useState<string | null>(null);
  const calls = useCallScope();
  const latestReconstruction = useRef(0);
  const latestSummary = useRef(0);

  const selected = journeys.find((j) => j.id === selectedId) ?? null;
  const fail = (e: unknown) => setError(errorMessage(e));
  const reloadJourneys = () => api.listJourneys().then((list) => setJourneys(list as unknown as ManualJourney[]), fail);
  const replaceJourney = (journey: ManualJourney) => setJourneys((list) => list.map((j) => (j.id === journey.id ? journey : j)));

  useEffect(() => {
    reloadJourneys();
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const reconstruct = () => {
    const request = ++latestReconstruction.current;
    if (!query) {
      setEstimated(null);
      return;
    }
    api.reconstructEstimatedJourney(query, Number(maxGap), calls.replacing()).then(
      (result) => request === latestReconstruction.current && setEstimated(result as unknown as EstimatedJourney),
      fail,
    );
  };
  useEffect(() => {
    if (mode === 'estimated') reconstruct();
  }, [mode, query, maxGap]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    const request = ++latestSummary.current;
    if (!selectedId) {
      setSummary(null);
      return;
    }
    api.getJourneySummary(selectedId).then(
      (s) => request === latestSummary.current && setSummary(s as unknown as JourneySummary),
      () => request === latestSummary.current && setSummary(null),
    );
  }, [selectedId, journeys]);

  const create = () => {
    const name = newName.trim();
    if (!name) return;
    api.createJourney(name).then((journey) => {
      setNewName('');
      setSelectedId(journey.id);
      setMode('manual');
      reloadJourneys();
    }, fail);
  };
  const remove = (id: string) =>
    api.deleteJourney(id).then(() => {
      if (selectedId === id) setSelectedId(null);
      reloadJourneys();
    }, fail);
  const step = (change: Promise<unknown>) => change.then((j) => replaceJourney(j as unknown as ManualJourney), fail);
  const actions = (journey: ManualJourney): JourneyEditorActions => ({
    rename: (name) => api.renameJourney(journey.id, name).then(reloadJourneys, fail),
    removeStep: (stepId) => step(api.removeJourneyStep(journey.id, stepId)),
    setLabel: (stepId, label) => step(api.renameJourneyStep(journey.id, stepId, label)),
    setNote: (stepId, note) => step(api.setJourneyStepNote(journey.id, stepId, note)),
    reorder: (ids) => step(api.reorderJourneySteps(journey.id, ids)),
  });
  const addFromEstimate = (s: EstimatedJourneyStep) => {
    if (selectedId) step(api.addJourneyStep(selectedId, s.traffic_event_id, estimatedStepLabel(s)));
  };

  const modeButton = (m: Mode, label: string) => (
    <button
      type="button"
      aria-pressed={mode === m}
      onClick={() => setMode(m)}
      className={`flex-1 rounded px-2 py-1 text-xs ${mode === m ? 'bg-brand-50 font-medium text-brand-700' : 'text-slate-500 hover:text-slate-700'}`}
    >
      {label}
    </button>
  );

  return (
    <div className="flex h-full flex-col overflow-hidden">
      <PageHeader title="Journey" subtitle="Reconstruct a sequence of related network activity from real captured traffic" />
      {error && (
        <div role="alert" className="mx-6 mt-3 flex items-center justify-between rounded-md border border-rose-200 bg-rose-50 px-3 py-2 text-sm text-rose-700">
          <span>{error}</span>
          <button type="button" onClick={() => setError(null)} className="rounded bg-rose-600 px-2 py-1 text-xs text-white hover:bg-rose-700">
            Dismiss
          </button>
        </div>
      )}
      <div className="flex min-h-0 flex-1">
        <aside className="flex w-72 shrink-0 flex-col gap-3 overflow-auto border-r border-slate-200 bg-white p-3">
          <div className="flex gap-1">
            {modeButton('estimated', 'Estimated')}
            {modeButton('manual', 'Manual')}
          </div>
          {mode === 'manual' ? (
            <>
              <div className="flex gap-1">
                <input
                  aria-label="New journey name"
                  className="min-w-0 flex-1 rounded border border-slate-200 px-2 py-1 text-xs"
                  placeholder="New journey name…"
                  value={newName}
                  onChange={(e) => setNewName(e.target.value)}
                  onKeyDown={(e) => e.key === 'Enter' && create()}
                />
                <button type="button" onClick={create} className="rounded bg-brand-600 px-2 py-1 text-xs text-white hover:bg-brand-700">
                  + Create
                </button>
              </div>
              {journeys.length === 0 ? (
                <EmptyState title="No journeys yet" description='Create one (e.g. "Checkout Flow") and add steps from the Estimated tab or from Traffic.' />
              ) : (
                <ul className="space-y-1">
                  {journeys.map((j) => (
                    <li
                      key={j.id}
                      onClick={() => setSelectedId(j.id)}
                      className={`cursor-pointer rounded px-2 py-1.5 ${j.id === selectedId ? 'bg-brand-50' : 'hover:bg-slate-50'}`}
                    >
                      <div className="flex items-center justify-between gap-2">
                        <span className="truncate text-sm font-medium text-slate-800">{j.name}</span>
                        <button
                          type="button"
                          aria-label={`Delete ${j.name}`}
                          className="text-rose-500 hover:text-rose-700"
                          onClick={(e) => {
                            e.stopPropagation();
                            remove(j.id);
                          }}
                        >
                          ✕
                        </button>
                      </div>
                      <div className="text-xs text-slate-500">{stepCount(j.steps.length)}</div>
                    </li>
                  ))}
                </ul>
              )}
            </>
          ) : (
            <>
              <ScopePicker {...picker} />
              <label className="flex items-center gap-2 text-xs text-slate-600">
                Max gap (s)
                <input
                  type="number"
                  min={1}
                  className="w-20 rounded border border-slate-200 px-2 py-1"
                  value={maxGap}
                  onChange={(e) => setMaxGap(e.target.value)}
                />
              </label>
              <button
                type="button"
                onClick={reconstruct}
                disabled={!query}
                className="w-full rounded bg-brand-600 px-2 py-1.5 text-xs text-white hover:bg-brand-700 disabled:opacity-50"
              >
                Reconstruct
              </button>
              {journeys.length > 0 && (
                <label className="text-xs text-slate-600">
                  Add steps to
                  <select
                    aria-label="Add steps to"
                    className="mt-1 w-full rounded border border-slate-200 px-2 py-1"
                    value={selectedId ?? ''}
                    onChange={(e) => setSelectedId(e.target.value || null)}
                  >
                    <option value="">Choose a manual journey…</option>
                    {journeys.map((j) => (
                      <option key={j.id} value={j.id}>
                        {j.name}
                      </option>
                    ))}
                  </select>
                </label>
              )}
            </>
          )}
        </aside>
        <section className="min-w-0 flex-1 overflow-auto p-6" aria-label="Journey steps">
          {mode === 'manual' ? (
            selected ? (
              <JourneyEditor key={selected.id} journey={selected} actions={actions(selected)} />
            ) : (
              <EmptyState title="Select a journey" description="Choose a journey from the list, or create a new one." />
            )
          ) : idle ? (
            <IdleScopeNote idle={idle} />
          ) : (
            <EstimatedJourneyView journey={estimated} canAdd={selected != null} onAdd={addFromEstimate} />
          )}
        </section>
        <aside className="w-80 shrink-0 overflow-auto border-l border-slate-200 bg-white p-4">
          <h3 className="mb-3 text-sm font-semibold text-slate-800">Journey Summary</h3>
          <SummaryPanel journey={selected} summary={summary} />
        </aside>
      </div>
    </div>
  );
}
