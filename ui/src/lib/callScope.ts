// The lifetime of a component's calls to the back end, as signals the command client reads: once a
// signal is aborted, its calls still waiting for their turn are never sent and the answers of the
// others change nothing.
import { useEffect, useMemo, useRef } from 'react';

export interface CallScope {
  /** Lasts as long as the component. */
  lifetime: () => AbortSignal;
  /** A fresh signal for a load that replaces the last one: the last one's calls are let go. */
  replacing: () => AbortSignal;
}

export function useCallScope(): CallScope {
  const life = useRef<AbortController | null>(null);
  const load = useRef<AbortController | null>(null);
  useEffect(
    () => () => {
      life.current?.abort();
      load.current?.abort();
      life.current = null;
      load.current = null;
    },
    [],
  );
  return useMemo(
    () => ({
      lifetime: () => (life.current ??= new AbortController()).signal,
      replacing: () => {
        load.current?.abort();
        load.current = new AbortController();
        return load.current.signal;
      },
    }),
    [],
  );
}
