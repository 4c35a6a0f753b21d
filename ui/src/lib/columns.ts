// Column and panel layouts of the Traffic page, stored as JSON text through the back end.

export type ColumnId = 'method' | 'status' | 'host' | 'path' | 'type' | 'size' | 'duration' | 'protocol';

export interface ColumnLayout {
  id: ColumnId;
  visible: boolean;
  width: number;
}

export const COLUMN_LABELS: Record<ColumnId, string> = {
  method: 'Method',
  status: 'Status',
  host: 'Host',
  path: 'Path',
  type: 'Type',
  size: 'Size',
  duration: 'Duration',
  protocol: 'Protocol',
};

export const MIN_COLUMN_WIDTH = 60;

const COLUMN_IDS: ColumnId[] = ['method', 'status', 'host', 'path', 'type', 'size', 'duration', 'protocol'];

export function defaultColumns(): ColumnLayout[] {
  return COLUMN_IDS.map((id) => ({ id, visible: true, width: id === 'path' ? 260 : 110 }));
}

function isColumnRecord(value: unknown): value is ColumnLayout {
  if (value === null || typeof value !== 'object') return false;
  const { id, visible, width } = value as Record<string, unknown>;
  return (
    typeof id === 'string' &&
    (COLUMN_IDS as string[]).includes(id) &&
    typeof visible === 'boolean' &&
    typeof width === 'number' &&
    Number.isFinite(width) &&
    width > 0
  );
}

/**
 * A stored column list is taken only when every entry is a known column with a boolean `visible`
 * and a positive width, none twice; default columns it lacks are added at the end. Anything else
 * (not JSON, not an array, empty, a bad entry) is ignored, so a damaged value never breaks the table.
 */
export function parseStoredColumns(text: string | null | undefined): ColumnLayout[] | null {
  if (text == null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!Array.isArray(value) || value.length === 0 || !value.every(isColumnRecord)) return null;
  const ids = new Set(value.map((c) => c.id));
  if (ids.size !== value.length) return null;
  const columns = value.map(({ id, visible, width }) => ({ id, visible, width }));
  return [...columns, ...defaultColumns().filter((c) => !ids.has(c.id))];
}

/** Stored panel widths are taken only as a JSON array of exactly the expected length. */
export function parseStoredWidths(text: string | null | undefined, expected: number): number[] | null {
  if (text == null) return null;
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) && value.length === expected ? (value as number[]) : null;
  } catch {
    return null;
  }
}

/** Drop column `fromId` where `toId` stood before the removal. */
export function moveColumn(columns: ColumnLayout[], fromId: string, toId: string): ColumnLayout[] {
  if (fromId === toId) return columns;
  const from = columns.findIndex((c) => c.id === fromId);
  const to = columns.findIndex((c) => c.id === toId);
  if (from < 0 || to < 0) return columns;
  const next = columns.slice();
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved);
  return next;
}

/** Rows of a virtualised list that exist in the page for a scroll offset. */
export function visibleRowRange(
  scrollTop: number,
  height: number,
  count: number,
  rowHeight = 30,
  overscan = 8,
): { first: number; last: number } {
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan);
  const last = Math.min(count, first + Math.ceil(height / rowHeight) + 2 * overscan);
  return { first, last };
}
