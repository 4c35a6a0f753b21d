// Side-by-side panels with draggable separators; widths persist under a layout key.
import { Fragment, useEffect, useRef, useState, type ReactNode } from 'react';
import { api } from '../api';
import { parseStoredWidths } from '../lib/columns';
import { errorMessage } from '../lib/format';
import { ActionError } from './ActionError';

export interface PanelCollapse {
  collapsed: boolean;
  onToggle: () => void;
  label: string;
}

export function ResizablePanels({
  panels,
  initialWidths,
  minWidth = 180,
  persistKey,
  collapsible = {},
}: {
  panels: ReactNode[];
  initialWidths: number[];
  minWidth?: number;
  persistKey?: string;
  collapsible?: Record<number, PanelCollapse>;
}) {
  const [widths, setWidths] = useState<number[]>(initialWidths);
  const [dragging, setDragging] = useState<number | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const panelRefs = useRef<(HTMLDivElement | null)[]>([]);
  const expected = initialWidths.length;

  useEffect(() => {
    if (!persistKey) return;
    let live = true;
    api.getUiLayout(persistKey).then(
      (text) => {
        const stored = parseStoredWidths(text, expected);
        if (live && stored) setWidths(stored);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [persistKey, expected]);

  const update = (next: number[]) => {
    setWidths(next);
    if (!persistKey) return;
    api.setUiLayout(persistKey, JSON.stringify(next)).then(
      () => setSaveError(null),
      (e: unknown) => setSaveError(`The panel widths were not saved: ${errorMessage(e)}`),
    );
  };

  const onPointerMove = (e: React.PointerEvent) => {
    if (dragging === null) return;
    const panel = panelRefs.current[dragging];
    if (!panel) return;
    const width = Math.max(minWidth, Math.round(e.clientX - panel.getBoundingClientRect().left));
    if (width === widths[dragging]) return;
    const next = widths.slice();
    next[dragging] = width;
    update(next);
  };

  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <ActionError message={saveError} className="m-1 shrink-0" />
      <div
        className={`flex min-h-0 flex-1 ${dragging !== null ? 'cursor-col-resize select-none' : ''}`}
        onPointerMove={onPointerMove}
        onPointerUp={() => setDragging(null)}
        onPointerLeave={() => setDragging(null)}
      >
        {panels.map((content, i) => {
          const collapse = collapsible[i];
          const last = i === panels.length - 1;
          if (collapse?.collapsed) {
            return (
              <div key={i} className="flex shrink-0 flex-col border-r border-slate-200 bg-white">
                <button
                  type="button"
                  title={`Expand ${collapse.label}`}
                  onClick={collapse.onToggle}
                  className="h-full px-1 py-2 text-xs text-slate-500 hover:text-brand-700 [writing-mode:vertical-rl]"
                >
                  {collapse.label} ▸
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
                className={`flex min-h-0 flex-col overflow-hidden bg-white ${last ? 'min-w-0 flex-1' : 'shrink-0'}`}
                style={last ? undefined : { width: widths[i] }}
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
              {!last && (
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
