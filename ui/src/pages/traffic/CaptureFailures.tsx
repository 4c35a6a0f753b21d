// The Traffic page's footer line for captured exchanges the store could not keep (a full disk, a
// session removed behind the program's back): their count and why, read from the diagnostics every
// few seconds. Shows nothing while every capture was stored.
import { useState } from 'react';
import { api } from '../../api';
import { captureFailureSentence } from '../../lib/captureFailures';
import { usePolling } from '../../lib/usePolling';

const POLL_MS = 5000;

interface Failures {
  count: number;
  lastError: string | null;
}

export function CaptureFailures() {
  const [failures, setFailures] = useState<Failures>({ count: 0, lastError: null });
  usePolling(() =>
    api.getDiagnostics().then(
      (diagnostics) => {
        const d = diagnostics !== null && typeof diagnostics === 'object' && !Array.isArray(diagnostics) ? diagnostics : {};
        const count = typeof d.capture_failure_count === 'number' ? d.capture_failure_count : 0;
        const lastError = typeof d.capture_last_error === 'string' ? d.capture_last_error : null;
        setFailures((old) => (old.count === count && old.lastError === lastError ? old : { count, lastError }));
      },
      () => undefined,
    ), POLL_MS);
  if (failures.count === 0) return null;
  return (
    <div
      className="shrink-0 truncate border-t border-rose-200 bg-rose-50 px-4 py-1 text-xs text-rose-700"
      role="status"
      data-testid="capture-failures"
    >
      {captureFailureSentence(failures.count, failures.lastError)}
    </div>
  );
}
