// Side-by-side panels with draggable separators; widths persist under a layout key. Every panel
// keeps its minimum width: a drag stops there, and wanted widths the window cannot hold give way.
import { Fragment, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { api } from '../api';
import { parseStoredWidths } from '../lib/columns';
import {
  COLLAPSED_STRIP_WIDTH,
  SEPARATOR_WIDTH,
  clampStoredWidths,
  dragWidth,
  fitPanelWidths,
  panelMinimums,
} from '../lib/panelWidths';
import { ActionError } from './ActionError';
import { useStoredLayout } from './useStoredLayout';

const PANEL_MESSAGES = {
  notSaved: 'The panel widths were not saved',
  notRead: 'The stored panel widths could not be read',
};

export interface PanelCollapse {
  collapsed: boolean;
  onToggle: () => void;
  label: string;
}

export function ResizablePanels({
  panels,
  initialWidths,
  minWidth = 180,
  minWidths = {},
  persistKey,
  collapsible = {},
}: {
  panels: ReactNode[];
  initialWidths: number[];
  minWidth?: number;
  /** A larger (or smaller) minimum for some panels, by index; the others have `minWidth`. */
  minWidths?: Record<number, number>;
  persistKey?: string;
  collapsible?: Record<number, PanelCollapse>;
}) {
  // The wanted widths of every panel but the last, as stored; what is shown is fitted to the row.
  const [widths, setWidths] = useState<number[]>(initialWidths);
  const [dragging, setDragging] = useState<number | null>(null);
  const layout = useStoredLayout(persistKey, initialWidths, PANEL_MESSAGES, setWidths);
  const panelRefs = useRef<(HTMLDivElement | null)[]>([]);
  const rowRef = useRef<HTMLDivElement>(null);
  const rowWidth = useWidth(rowRef);
  const expected = initialWidths.length;
  const minimums = panelMinimums(panels.length, minWidth, minWidths);
  const minimumsKey = minimums.join();
  const initialRef = useRef(initialWidths);

  useEffect(() => {
    if (!persistKey) return;
    let live = true;
    api.getUiLayout(persistKey).then(
      (text) => {
        const stored = parseStoredWidths(text, expected);
        if (!live || !stored) return;
        const clamped = clampStoredWidths(stored, initialRef.current, minimumsKey.split(',').map(Number));
        setWidths(clamped);
        layout.loaded(clamped);
      },
      (e: unknown) => live && layout.unreadable(e),
    );
    return () => {
      live = false;
    };
  }, [persistKey, expected, minimumsKey]);

  const last = panels.length - 1;
  const isCollapsed = (i: number) => collapsible[i]?.collapsed === true;
  const sized = widths.map((_, i) => i).filter((i) => i < last && !isCollapsed(i));
  const fixed =
    sized.length * SEPARATOR_WIDTH +
    panels.reduce((sum: number, _, i) => sum + (isCollapsed(i) ? COLLAPSED_STRIP_WIDTH : 0), 0);
  const lastMinimum = isCollapsed(last) ? 0 : minimums[last];
  const available = rowWidth === null ? null : rowWidth - fixed;
  const shown = widths.slice();
  if (available !== null) {
    const fitted = fitPanelWidths(
      sized.map((i) => widths[i]),
      sized.map((i) => minimums[i]),
      available,
      lastMinimum,
    );
    sized.forEach((panel, k) => (shown[panel] = fitted[k]));
  }

  const update = (next: number[]) => {
    setWidths(next);
    layout.save(next);
  };

  const onPointerMove = (e: React.PointerEvent) => {
    if (dragging === null) return;
    const panel = panelRefs.current[dragging];
    if (!panel) return;
    const others = sized.filter((i) => i !== dragging).reduce((sum, i) => sum + shown[i], 0);
    const maximum = available === null ? Infinity : available - lastMinimum - others;
    const width = dragWidth(e.clientX - panel.getBoundingClientRect().left, minimums[dragging], maximum);
    if (width === shown[dragging] && width === widths[dragging]) return;
    const next = shown.slice();
    next[dragging] = width;
    update(next);
  };

  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <ActionError message={layout.error} className="m-1 shrink-0" />
      <div
        ref={rowRef}
        className={`flex min-h-0 flex-1 overflow-x-auto ${dragging !== null ? 'cursor-col-resize select-none' : ''}`}
        onPointerMove={onPointerMove}
        onPointerUp={() => setDragging(null)}
        onPointerLeave={() => setDragging(null)}
      >
        {panels.map((content, i) => {
          const collapse = collapsible[i];
          const isLast = i === last;
          if (collapse?.collapsed) {
            return (
              <div
                key={i}
                className="flex shrink-0 flex-col border-r border-slate-200 bg-white"
                style={{ width: COLLAPSED_STRIP_WIDTH }}
              >
                <button
                  type="button"
                  title={`Expand ${collapse.label}`}
                  onClick={collapse.onToggle}
                  className="h-full px-1 py-2 text-xs text-slate-500 hover:text-brand-700"
                >
                  {/* Turned on a span: the desktop window's engine does not turn a button's own text. */}
                  <span className="inline-block whitespace-nowrap [writing-mode:vertical-rl]">{collapse.label} ▸</span>
                </button>
              </div>
            );
          }
          return (
            <Fragment key={i}>
              <div
                ref={(el) => {
                  panelRefs.current[i] = el;
                }}
                className={`flex min-h-0 flex-col overflow-hidden bg-white ${isLast ? 'flex-1' : 'shrink-0'}`}
                style={isLast ? { minWidth: minimums[i] } : { width: shown[i] }}
                data-panel={i}
              >
                {collapse && (
                  <div className="flex shrink-0 justify-end px-2 pt-1">
                    <button
                      type="button"
                      title={`Collapse ${collapse.label}`}
                      onClick={collapse.onToggle}
                      className="text-[11px] text-slate-400 hover:text-slate-700"
                    >
                      ◂ collapse
                    </button>
                  </div>
                )}
                {content}
              </div>
              {!isLast && (
                <div
                  role="separator"
                  aria-orientation="vertical"
                  className="w-1 shrink-0 cursor-col-resize bg-slate-200 hover:bg-brand-400"
                  onPointerDown={(e) => {
                    e.preventDefault();
                    setDragging(i);
                  }}
                />
              )}
            </Fragment>
          );
        })}
      </div>
    </div>
  );
}

/** The width of an element, followed as it resizes; null until it is known. */
function useWidth(ref: React.RefObject<HTMLElement>): number | null {
  const [width, setWidth] = useState<number | null>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const measure = () => setWidth(el.clientWidth > 0 ? el.clientWidth : null);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref]);
  return width;
}
