// The one polling hook: runs `tick` while enabled, optionally at once first, and again `intervalMs`
// after the last tick's calls answered. A tick that returns a promise holds the next one until it
// settles, so that a slow answer never has a second call of the same poll on the road beside it.
// `tick` is read through a ref so a new closure does not restart the poll; `restartKey` does.
import { useEffect, useRef } from 'react';

export function usePolling(
  tick: () => unknown,
  intervalMs: number,
  { enabled = true, immediate = true, restartKey }: { enabled?: boolean; immediate?: boolean; restartKey?: unknown } = {},
): void {
  const tickRef = useRef(tick);
  tickRef.current = tick;
  useEffect(() => {
    if (!enabled) return;
    let stopped = false;
    let timer: number | undefined;
    const wait = () => {
      if (!stopped) timer = window.setTimeout(run, intervalMs);
    };
    // A tick that throws is waited for as one that failed: the poll goes on.
    const run = () => {
      new Promise((settle) => settle(tickRef.current())).then(wait, wait);
    };
    if (immediate) run();
    else wait();
    return () => {
      stopped = true;
      window.clearTimeout(timer);
    };
  }, [enabled, immediate, intervalMs, restartKey]);
}
