// The table of the Sessions page: one row per session in list order, the name editable in place.
import { useEffect, useRef } from 'react';
import type { NetworkSession } from '../../api/types';
import { formatSize } from '../../lib/format';
import { SANITIZED_EXPORT_NOTE } from '../../lib/sessions';

export interface SessionRowActions {
  onStartRename: (session: NetworkSession) => void;
  onRenameKey: (session: NetworkSession, key: string) => void;
  onEndRename: () => void;
  onExport: (session: NetworkSession, sanitized: boolean) => void;
  onDuplicate: (session: NetworkSession) => void;
  onAnalyze: (session: NetworkSession) => void;
  onImportInto: (session: NetworkSession) => void;
  onDelete: (session: NetworkSession) => void;
}

function localDateTime(text: string): string {
  return new Date(text).toLocaleString();
}

function NameEditor({
  value,
  onChange,
  onKey,
  onBlur,
}: {
  value: string;
  onChange: (text: string) => void;
  onKey: (key: string) => void;
  onBlur: () => void;
}) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => ref.current?.focus(), []);
  return (
    <input
      ref={ref}
      aria-label="Session name"
      className="w-full rounded border border-slate-300 px-2 py-1 text-sm"
      value={value}
      onChange={(e) => onChange(e.target.value)}
      onKeyDown={(e) => onKey(e.key)}
      onBlur={onBlur}
    />
  );
}

const action = 'text-xs text-slate-500 hover:text-brand-600';
// A date, count or size stays on one line: the name and the actions wrap instead.
const value = 'whitespace-nowrap px-3 py-2';

export function SessionsTable({
  sessions,
  editingId,
  editText,
  onEditText,
  duplicating,
  actions,
}: {
  sessions: NetworkSession[];
  editingId: string | null;
  editText: string;
  onEditText: (text: string) => void;
  // The sessions whose Duplicate runs.
  duplicating: ReadonlySet<string>;
  actions: SessionRowActions;
}) {
  return (
    <table className="w-full text-sm">
      <thead>
        <tr className="border-b border-slate-200 text-left text-xs uppercase tracking-wide text-slate-400">
          {['Name', 'Created', 'Updated', 'Requests', 'Errors', 'Size', 'Actions'].map((heading) => (
            <th key={heading} className={`px-3 py-2 font-medium ${heading === 'Actions' ? 'text-right' : ''}`}>
              {heading}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {sessions.map((session) => {
          const m = session.metadata;
          return (
            <tr key={session.id} data-session-id={session.id} className="border-b border-slate-100">
              <td className="px-3 py-2">
                {editingId === session.id ? (
                  <NameEditor
                    value={editText}
                    onChange={onEditText}
                    onKey={(key) => actions.onRenameKey(session, key)}
                    onBlur={actions.onEndRename}
                  />
                ) : (
                  <button
                    type="button"
                    className="text-left font-medium text-slate-800 [overflow-wrap:anywhere] hover:underline"
                    onClick={() => actions.onStartRename(session)}
                  >
                    {m.name}
                  </button>
                )}
              </td>
              <td className={`${value} text-xs text-slate-500`}>{localDateTime(m.created)}</td>
              <td className={`${value} text-xs text-slate-500`}>{localDateTime(m.updated)}</td>
              <td className={value}>{m.request_count}</td>
              <td className={`${value} ${m.error_count > 0 ? 'text-rose-600' : ''}`}>{m.error_count}</td>
              <td className={value}>{formatSize(m.size_bytes)}</td>
              <td className="px-3 py-2">
                <div className="flex flex-wrap justify-end gap-x-3 gap-y-1">
                  <button type="button" className={action} onClick={() => actions.onExport(session, false)}>
                    Export
                  </button>
                  <button
                    type="button"
                    className={action}
                    title={SANITIZED_EXPORT_NOTE}
                    onClick={() => actions.onExport(session, true)}
                  >
                    Export sanitized
                  </button>
                  <button
                    type="button"
                    className={`${action} disabled:cursor-wait disabled:text-slate-400`}
                    disabled={duplicating.has(session.id)}
                    onClick={() => actions.onDuplicate(session)}
                  >
                    {duplicating.has(session.id) ? 'Duplicating…' : 'Duplicate'}
                  </button>
                  <button type="button" className={action} onClick={() => actions.onAnalyze(session)}>
                    Analyze
                  </button>
                  <button type="button" className={action} onClick={() => actions.onImportInto(session)}>
                    Import into
                  </button>
                  <button
                    type="button"
                    className="text-xs text-slate-400 hover:text-rose-600"
                    onClick={() => actions.onDelete(session)}
                  >
                    Delete
                  </button>
                </div>
              </td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}
