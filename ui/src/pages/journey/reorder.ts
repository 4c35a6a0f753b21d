import { countText } from '../../lib/format';

/** The ids with the one at `from` taken out and put back at `to` of the shortened list. */
export function moveStep(ids: string[], from: number, to: number): string[] {
  if (from === to || from < 0 || to < 0 || from >= ids.length || to >= ids.length) return ids;
  const next = ids.slice();
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved);
  return next;
}

/** "1 step", "0 steps", "3 steps". */
export function stepCount(n: number): string {
  return countText(n, 'step');
}

/** The label of a step added from the estimated view: its boundary reason, else its URL. */
export function estimatedStepLabel(step: { boundary_reason: string; url: string }): string {
  return step.boundary_reason || step.url;
}
