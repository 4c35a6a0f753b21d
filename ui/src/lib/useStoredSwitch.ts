// A switch whose state lives in the back end: it shows only what was read or stored, is held while
// a change is being stored, and a change that was not stored leaves it as it was, saying why.
import { useEffect, useState } from 'react';
import { errorMessage } from './format';

export interface StoredSwitch {
  /** The stored state; null while it is being read or when it could not be read. */
  value: boolean | null;
  saving: boolean;
  error: string | null;
  change: (on: boolean) => Promise<void>;
}

/** `what` names the setting in messages ("HTTPS inspection"); `read` and `write` must be stable. */
export function useStoredSwitch(
  read: () => Promise<boolean>,
  write: (on: boolean) => Promise<unknown>,
  what: string,
): StoredSwitch {
  const [value, setValue] = useState<boolean | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    read().then(
      (stored) => live && setValue(stored),
      (e: unknown) => live && setError(`The setting "${what}" could not be read: ${errorMessage(e)}`),
    );
    return () => {
      live = false;
    };
  }, [read, what]);
  const change = async (on: boolean) => {
    setSaving(true);
    setError(null);
    try {
      await write(on);
      setValue(on);
    } catch (e) {
      setError(`The setting "${what}" was not saved: ${errorMessage(e)}`);
    } finally {
      setSaving(false);
    }
  };
  return { value, saving, error, change };
}
