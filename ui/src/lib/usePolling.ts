// The one polling hook: runs `tick` every `intervalMs` while enabled, optionally at once first.
// `tick` is read through a ref so a new closure does not restart the timer; `restartKey` does.
import { useEffect, useRef } from 'react';

export function usePolling(
  tick: () => void,
  intervalMs: number,
  { enabled = true, immediate = true, restartKey }: { enabled?: boolean; immediate?: boolean; restartKey?: unknown } = {},
): void {
  const tickRef = useRef(tick);
  tickRef.current = tick;
  useEffect(() => {
    if (!enabled) return;
    if (immediate) tickRef.current();
    const timer = window.setInterval(() => tickRef.current(), intervalMs);
    return () => window.clearInterval(timer);
  }, [enabled, immediate, intervalMs, restartKey]);
}
