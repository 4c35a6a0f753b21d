// The sessions a page offers in its session picker, read once when the page opens. A list that
// could not be read is said, as other pages say a failed read; the picker keeps what it had.
import { useEffect, useRef, useState } from 'react';
import { api } from '../api';
import type { NetworkSession } from '../api/types';
import { errorMessage } from './format';

export function useSessionList(onLoaded: (list: NetworkSession[]) => void = () => undefined): {
  sessions: NetworkSession[];
  error: string | null;
} {
  const [sessions, setSessions] = useState<NetworkSession[]>([]);
  const [error, setError] = useState<string | null>(null);
  const loaded = useRef(onLoaded);
  loaded.current = onLoaded;

  useEffect(() => {
    let live = true;
    api.listSessions().then(
      (list) => {
        if (!live) return;
        setSessions(list);
        setError(null);
        loaded.current(list);
      },
      (e: unknown) => {
        if (live) setError(`The sessions could not be read: ${errorMessage(e)}`);
      },
    );
    return () => {
      live = false;
    };
  }, []);

  return { sessions, error };
}
