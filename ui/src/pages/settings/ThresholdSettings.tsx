// Settings → Capture: the three metric thresholds, saved as one record.
import { useEffect, useState } from 'react';
import { api } from '../../api';
import type { MetricThresholds } from '../../api/types';
import { ActionError } from '../../components/ActionError';
import { errorMessage } from '../../lib/format';
import { megabytes } from '../../lib/settings';
import { Box, Heading } from './parts';

const FIELDS: [keyof MetricThresholds, string][] = [
  ['slow_ms', 'Slow request threshold (ms)'],
  ['large_bytes', 'Large response threshold (bytes)'],
  ['error_status_min', 'Error status threshold (HTTP status ≥)'],
];

export function ThresholdSettings() {
  const [thresholds, setThresholds] = useState<MetricThresholds | null>(null);
  const [saved, setSaved] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    api.getMetricThresholds().then(setThresholds, (e: unknown) =>
      setError(`The thresholds could not be read: ${errorMessage(e)}`));
  }, []);

  if (!thresholds) return error ? <ActionError message={error} /> : <p className="text-sm text-slate-500">Loading…</p>;

  const save = async () => {
    setError(null);
    try {
      await api.setMetricThresholds(thresholds);
      setSaved(true);
      window.setTimeout(() => setSaved(false), 1500);
    } catch (e) {
      // The fields keep what was typed; a later Save tries again.
      setError(`The thresholds were not saved: ${errorMessage(e)}`);
    }
  };

  return (
    <div className="max-w-md">
      <Heading>Performance Thresholds</Heading>
      <Box className="flex flex-col gap-3">
        {FIELDS.map(([key, label]) => (
          <label key={key} className="text-sm text-slate-600">
            {label}
            <input
              type="number"
              className="mt-1 block w-full rounded-md border border-slate-300 px-2 py-1"
              value={thresholds[key]}
              onChange={(e) => setThresholds({ ...thresholds, [key]: e.target.value === '' ? 0 : Number(e.target.value) })}
            />
            {key === 'large_bytes' && <span className="text-xs text-slate-400">{megabytes(thresholds.large_bytes)}</span>}
          </label>
        ))}
        <button type="button" className="rounded-md bg-brand-600 px-3 py-1.5 text-sm font-medium text-white" onClick={save}>
          {saved ? 'Saved ✓' : 'Save'}
        </button>
        <ActionError message={error} />
      </Box>
    </div>
  );
}
