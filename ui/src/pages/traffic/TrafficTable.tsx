// The virtualised traffic list with movable, resizable and hideable columns.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { api } from '../../api';
import type { TrafficEvent } from '../../api/types';
import { ActionError } from '../../components/ActionError';
import { EmptyState } from '../../components/EmptyState';
import { useStoredLayout } from '../../components/useStoredLayout';
import {
  COLUMN_LABELS,
  MIN_COLUMN_WIDTH,
  defaultColumns,
  moveColumn,
  parseStoredColumns,
  visibleRowRange,
  type ColumnId,
  type ColumnLayout,
} from '../../lib/columns';
import { formatSize } from '../../lib/format';
import { protocolLabel, requestPath } from '../../lib/traffic';
import { NOTHING_CAPTURED, type ListMessage } from '../../lib/trafficList';
import { OutcomeBadge } from './ExchangeOutcome';

const LAYOUT_KEY = 'traffic_table_columns';
const LAYOUT_MESSAGES = {
  notSaved: 'The column layout was not saved',
  notRead: 'The stored column layout could not be read',
};
const ROW_HEIGHT = 30;

function cellContent(id: ColumnId, event: TrafficEvent) {
  const { request, response } = event;
  switch (id) {
    case 'method':
      return request.method;
    case 'status':
      return <OutcomeBadge event={event} />;
    case 'host':
      return request.host;
    case 'path':
      return requestPath(request.url);
    case 'type':
      return response?.content_type ?? '';
    case 'size':
      return response ? formatSize(response.size_bytes) : '';
    case 'duration':
      return response?.timing.total_ms != null ? `${Math.round(response.timing.total_ms)}ms` : '';
    case 'protocol':
      return protocolLabel(event);
    default:
      return '';
  }
}

export function TrafficTable({
  events,
  selectedId,
  onSelect,
  compareSelection = [],
  onToggleCompare,
  height = 480,
  empty = NOTHING_CAPTURED,
  onReachEnd,
  status,
}: {
  events: TrafficEvent[];
  selectedId: string | null;
  onSelect: (event: TrafficEvent) => void;
  compareSelection?: string[];
  onToggleCompare?: (id: string) => void;
  height?: number;
  /** What the row area says without rows. */
  empty?: ListMessage;
  /** Called when the rendered rows reach the last one, to load more. */
  onReachEnd?: () => void;
  /** A line about the rows (how many of how many), shown left of "Columns ▾". */
  status?: ReactNode;
}) {
  const [columns, setColumns] = useState<ColumnLayout[]>(defaultColumns);
  const [menuOpen, setMenuOpen] = useState(false);
  const [scrollTop, setScrollTop] = useState(0);
  const [resizing, setResizing] = useState<{ id: string; x: number; width: number } | null>(null);
  const layout = useStoredLayout(LAYOUT_KEY, columns, LAYOUT_MESSAGES, setColumns);
  const dragged = useRef<string | null>(null);

  useEffect(() => {
    let live = true;
    api.getUiLayout(LAYOUT_KEY).then(
      (text) => {
        const stored = parseStoredColumns(text);
        if (!live || !stored) return;
        setColumns(stored);
        layout.loaded(stored);
      },
      (e: unknown) => live && layout.unreadable(e),
    );
    return () => {
      live = false;
    };
  }, []);

  const change = (next: ColumnLayout[]) => {
    setColumns(next);
    layout.save(next);
  };

  const visible = columns.filter((c) => c.visible);
  const { first, last } = visibleRowRange(scrollTop, height, events.length);
  useEffect(() => {
    if (events.length > 0 && last >= events.length) onReachEnd?.();
  }, [last, events.length, onReachEnd]);

  return (
    <div
      className="relative min-h-0 flex-1 overflow-auto text-xs"
      onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}
      onPointerMove={(e) => {
        if (!resizing) return;
        const width = Math.max(MIN_COLUMN_WIDTH, resizing.width + (e.clientX - resizing.x));
        const current = columns.find((c) => c.id === resizing.id);
        if (current && current.width !== width)
          change(columns.map((c) => (c.id === resizing.id ? { ...c, width } : c)));
      }}
      onPointerUp={() => setResizing(null)}
      data-testid="traffic-table"
    >
      <ActionError message={layout.error} className="sticky left-0 top-0 z-30 m-1 w-max" />
      {/* The table's own bar, above the headings and fixed while the columns scroll sideways, so
          that "Columns ▾" never covers a heading. */}
      <div className="sticky left-0 top-0 z-20 flex h-7 items-center gap-2 border-b border-slate-200 bg-white px-2" data-testid="traffic-table-bar">
        <span className="min-w-0 flex-1 truncate text-slate-400" data-testid="traffic-shown-count">
          {status}
        </span>
        <div className="relative shrink-0">
          <button
            type="button"
            aria-haspopup="true"
            aria-expanded={menuOpen}
            onClick={() => setMenuOpen(!menuOpen)}
            className="rounded border border-slate-300 bg-white px-2 py-0.5 text-xs text-slate-600 hover:bg-slate-50"
          >
            Columns ▾
          </button>
          {menuOpen && (
            <div className="absolute right-0 top-full z-30 mt-1 flex flex-col gap-1 rounded-md border border-slate-200 bg-white p-2 shadow-lg">
              {columns.map((col) => (
                <label key={col.id} className="flex items-center gap-2 whitespace-nowrap text-xs text-slate-700">
                  <input
                    type="checkbox"
                    checked={col.visible}
                    onChange={() => change(columns.map((c) => (c.id === col.id ? { ...c, visible: !c.visible } : c)))}
                  />
                  {COLUMN_LABELS[col.id] ?? col.id}
                </label>
              ))}
            </div>
          )}
        </div>
      </div>
      <div className="sticky top-7 z-10 flex w-max min-w-full items-center border-b border-slate-200 bg-slate-50" role="row">
        {onToggleCompare && <span className="w-7 shrink-0" />}
        <span className="w-4 shrink-0" />
        {visible.map((col) => (
          <div
            key={col.id}
            role="columnheader"
            data-column={col.id}
            draggable
            onDragStart={(e) => {
              // A press on the resize handle resizes; it must not also start moving the column.
              if (resizing) {
                e.preventDefault();
                return;
              }
              dragged.current = col.id;
              e.dataTransfer.effectAllowed = 'move';
              e.dataTransfer.setData('text/plain', col.id);
            }}
            onDragOver={(e) => e.preventDefault()}
            onDrop={(e) => {
              e.preventDefault();
              const from = dragged.current ?? e.dataTransfer.getData('text/plain');
              dragged.current = null;
              const moved = from ? moveColumn(columns, from, col.id) : columns;
              if (moved !== columns) change(moved);
            }}
            className="relative shrink-0 cursor-grab truncate px-2 py-1.5 text-[11px] font-semibold uppercase tracking-wide text-slate-500"
            style={{ width: col.width }}
          >
            {COLUMN_LABELS[col.id] ?? col.id}
            <span
              className="absolute right-0 top-0 h-full w-1 cursor-col-resize hover:bg-brand-400"
              data-resize={col.id}
              onMouseDown={(e) => e.preventDefault()}
              onPointerDown={(e) => {
                e.preventDefault();
                e.stopPropagation();
                e.currentTarget.setPointerCapture?.(e.pointerId);
                setResizing({ id: col.id, x: e.clientX, width: col.width });
              }}
            />
          </div>
        ))}
      </div>
      {events.length === 0 ? (
        <EmptyState title={empty.title} description={empty.description} />
      ) : (
        <div className="w-max min-w-full" data-testid="traffic-rows">
          <div style={{ height: events.length * ROW_HEIGHT, position: 'relative' }}>
            <div style={{ transform: `translateY(${first * ROW_HEIGHT}px)` }}>
              {events.slice(first, last).map((event) => {
                const selected = event.id === selectedId;
                const compared = compareSelection.includes(event.id);
                return (
                  <div
                    key={event.id}
                    role="row"
                    tabIndex={0}
                    aria-selected={selected}
                    data-event-id={event.id}
                    onClick={() => onSelect(event)}
                    onKeyDown={(e) => {
                      if (e.key === 'Enter') onSelect(event);
                    }}
                    className={`flex cursor-pointer items-center border-b border-slate-100 ${
                      selected ? 'bg-brand-50' : compared ? 'bg-sky-50' : 'hover:bg-slate-50'
                    }`}
                    style={{ height: ROW_HEIGHT }}
                  >
                    {onToggleCompare && (
                      <span className="flex w-7 shrink-0 justify-center">
                        <input
                          type="checkbox"
                          aria-label="Select for comparison"
                          checked={compared}
                          onClick={(e) => e.stopPropagation()}
                          onChange={() => onToggleCompare(event.id)}
                        />
                      </span>
                    )}
                    <span className="w-4 shrink-0 text-amber-500">{event.bookmarked ? '★' : ''}</span>
                    {visible.map((col) => (
                      <span
                        key={col.id}
                        role="cell"
                        data-column={col.id}
                        className={`shrink-0 truncate px-2 ${col.id === 'method' || col.id === 'path' ? 'font-mono' : ''}`}
                        style={{ width: col.width }}
                      >
                        {cellContent(col.id, event)}
                      </span>
                    ))}
                  </div>
                );
              })}
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
