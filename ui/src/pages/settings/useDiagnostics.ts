// The diagnostics record for a section, read once when the section is entered.
import { useCallback, useEffect, useState } from 'react';
import { api } from '../../api';
import { errorMessage } from '../../lib/format';
import type { Diagnostics } from '../../lib/settings';

export function useDiagnostics(): { diagnostics: Diagnostics | null; error: string | null; reload: () => void } {
  const [diagnostics, setDiagnostics] = useState<Diagnostics | null>(null);
  const [error, setError] = useState<string | null>(null);
  const reload = useCallback(() => {
    api.getDiagnostics().then(
      (d) => setDiagnostics(d as unknown as Diagnostics),
      (e) => setError(errorMessage(e)),
    );
  }, []);
  useEffect(reload, [reload]);
  return { diagnostics, error, reload };
}
