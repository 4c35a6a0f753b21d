// Settings → Storage: the local database note and the development test data generator.
import { useState } from 'react';
import { api } from '../../api';
import { ActionError } from '../../components/ActionError';
import { errorMessage } from '../../lib/format';
import { useStoredSwitch } from '../../lib/useStoredSwitch';
import { Heading, plainButton } from './parts';

const COUNTS = [1000, 10000, 50000];

export function StorageSettings() {
  const devData = useStoredSwitch(api.isDevTestDataEnabled, api.setDevTestDataEnabled, 'Enable synthetic test data generation');
  const enabled = devData.value === true;
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);

  const generate = async (count: number) => {
    const grouped = count.toLocaleString();
    setBusy(true);
    setMessage(null);
    setFailure(null);
    try {
      const session = await api.createSession(`Load test (${grouped} requests)`);
      await api.generateDevTestData(session.id, count);
      setMessage(
        `Generated ${grouped} synthetic requests in "${session.metadata.name}" — clearly labeled Development Test Data, not real capture.`,
      );
    } catch (e) {
      setFailure(`Failed: ${errorMessage(e)}`);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="flex max-w-xl flex-col gap-6">
      <section>
        <Heading>Local database</Heading>
        <p className="text-sm text-slate-600">
          Sessions and traffic are stored locally in a SQLite database. Nothing captured is ever transmitted externally.
        </p>
      </section>
      <section>
        <Heading>Development Test Data</Heading>
        <label className="flex items-center gap-2 text-sm text-slate-700">
          <input
            type="checkbox"
            checked={enabled}
            disabled={devData.value === null || devData.saving}
            onChange={(e) => void devData.change(e.target.checked)}
          />
          Enable synthetic test data generation (never presented as captured traffic)
        </label>
        <ActionError message={devData.error} className="mt-2" />
        {enabled && (
          <div className="mt-2 flex gap-2">
            {COUNTS.map((count) => (
              <button key={count} type="button" className={plainButton} disabled={busy} onClick={() => generate(count)}>
                Generate {count.toLocaleString()}
              </button>
            ))}
          </div>
        )}
        {message && <p className="mt-2 text-xs text-slate-500">{message}</p>}
        <ActionError message={failure} className="mt-2" />
      </section>
    </div>
  );
}
