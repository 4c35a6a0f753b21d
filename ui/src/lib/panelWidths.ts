// Widths of side-by-side resizable panels: every panel keeps its minimum, a stored layout is
// clamped when it is read, and the shown widths fit the space the window actually has.

export const SEPARATOR_WIDTH = 4;
export const COLLAPSED_STRIP_WIDTH = 24;

/** The minimum of each panel: the shared one unless the page names another for that index. */
export function panelMinimums(count: number, minWidth: number, overrides: Record<number, number> = {}): number[] {
  return Array.from({ length: count }, (_, i) => overrides[i] ?? minWidth);
}

/**
 * A stored width list, read back: an entry that is not a finite number keeps the initial width,
 * and none is narrower than its panel's minimum.
 */
export function clampStoredWidths(stored: unknown[], initial: number[], minimums: number[]): number[] {
  return initial.map((fallback, i) => {
    const value = stored[i];
    const width = typeof value === 'number' && Number.isFinite(value) ? Math.round(value) : fallback;
    return Math.max(minimums[i], width);
  });
}

/**
 * The widths to show for the sized panels (every open panel but the last) when `available`
 * pixels are left for them and the last open panel needs `lastMinimum`. Wanted widths that do not
 * fit give way from the panel nearest the last one backwards, never below their own minimum; when
 * even the minimums do not fit, every sized panel stands at its minimum.
 */
export function fitPanelWidths(wanted: number[], minimums: number[], available: number, lastMinimum: number): number[] {
  const shown = wanted.map((w, i) => Math.max(minimums[i], w));
  let excess = shown.reduce((sum, w) => sum + w, 0) + lastMinimum - available;
  for (let i = shown.length - 1; i >= 0 && excess > 0; i--) {
    const give = Math.min(excess, shown[i] - minimums[i]);
    shown[i] -= give;
    excess -= give;
  }
  return shown;
}

/**
 * The width a dragged panel takes: the pointer's distance from its left edge, at least its minimum
 * and at most what leaves the other panels their shown widths and the last one its minimum.
 */
export function dragWidth(pointerOffset: number, minimum: number, maximum: number): number {
  return Math.max(minimum, Math.min(Math.round(pointerOffset), Math.max(minimum, maximum)));
}
