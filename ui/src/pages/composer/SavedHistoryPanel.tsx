// The left panel of the Composer page (saved requests and history) and its SEND button with the
// confirmation for methods that may change server data.
import { useState } from 'react';
import { EmptyState } from '../../components/EmptyState';
import { ConfirmDialog } from '../../components/Modal';
import { countText } from '../../lib/format';
import { CONFIRMING_METHODS, historyStatus, type EditedRequest, type HistoryEntry, type SavedComposerRequest } from './model';

export function SendButton({ method, onSend }: { method: string; onSend: () => void }) {
  const [confirming, setConfirming] = useState(false);
  if (confirming) {
    return (
      <div className="flex items-center gap-2 rounded bg-amber-100 px-2 py-1 text-xs text-amber-800">
        This request may modify server data.
        <button type="button" className="rounded bg-white px-2" onClick={() => setConfirming(false)}>
          Cancel
        </button>
        <button
          type="button"
          className="rounded bg-emerald-600 px-2 text-white"
          onClick={() => {
            setConfirming(false);
            onSend();
          }}
        >
          Send
        </button>
      </div>
    );
  }
  return (
    <button
      type="button"
      className="rounded bg-emerald-600 px-4 py-1 text-sm font-semibold text-white hover:bg-emerald-700"
      onClick={() => (CONFIRMING_METHODS.includes(method) ? setConfirming(true) : onSend())}
    >
      SEND
    </button>
  );
}

export function SavedHistoryPanel({
  saved,
  history,
  onOpen,
  onDuplicate,
  onDeleteSaved,
  onDeleteHistory,
  onClearHistory,
}: {
  saved: SavedComposerRequest[];
  history: HistoryEntry[];
  onOpen: (request: EditedRequest) => void;
  onDuplicate: (request: EditedRequest) => void;
  onDeleteSaved: (id: string) => void;
  onDeleteHistory: (id: string) => void;
  onClearHistory: () => void;
}) {
  const [tab, setTab] = useState<'Saved' | 'History'>('Saved');
  const [confirmClear, setConfirmClear] = useState(false);
  // Shown on hover, and while the row or the button has the keyboard's focus, so Tab reaches them.
  const small =
    'rounded px-1 text-xs text-slate-500 opacity-0 hover:bg-slate-200 focus:opacity-100 group-hover:opacity-100 group-focus-within:opacity-100';
  return (
    <div className="flex h-full flex-col bg-white">
      <div className="grid grid-cols-2 border-b border-slate-200 text-sm">
        {(['Saved', 'History'] as const).map((name) => (
          <button
            key={name}
            type="button"
            className={`py-1.5 ${tab === name ? 'text-brand-600 font-medium' : 'text-slate-500'}`}
            onClick={() => setTab(name)}
          >
            {name}
          </button>
        ))}
      </div>
      <div className="flex-1 overflow-auto" data-testid={tab === 'Saved' ? 'saved-list' : 'history-list'}>
        {tab === 'Saved' &&
          (saved.length === 0 ? (
            <EmptyState title="No saved requests" />
          ) : (
            saved.map((item) => (
              <div
                key={item.id}
                role="button"
                tabIndex={0}
                className="group cursor-pointer border-b border-slate-100 px-2 py-1.5 hover:bg-slate-50"
                onClick={() => onOpen(item.request)}
              >
                <div className="flex items-center">
                  <span className="flex-1 truncate text-sm font-semibold">{item.name}</span>
                  <button
                    type="button"
                    title="Duplicate"
                    className={small}
                    onClick={(e) => (e.stopPropagation(), onDuplicate(item.request))}
                  >
                    ⧉
                  </button>
                  <button
                    type="button"
                    title="Delete"
                    className={small}
                    onClick={(e) => (e.stopPropagation(), onDeleteSaved(item.id))}
                  >
                    ×
                  </button>
                </div>
                <div className="truncate text-xs text-slate-500">
                  {item.request.method} {item.request.url}
                </div>
              </div>
            ))
          ))}
        {tab === 'History' &&
          (history.length === 0 ? (
            <EmptyState title="No history yet" />
          ) : (
            <>
              <div className="flex justify-end p-1">
                <button type="button" className="text-xs text-slate-500 hover:text-slate-700" onClick={() => setConfirmClear(true)}>
                  Clear
                </button>
              </div>
              {history.map((entry) => (
                <div
                  key={entry.id}
                  role="button"
                  tabIndex={0}
                  className="group cursor-pointer border-b border-slate-100 px-2 py-1.5 hover:bg-slate-50"
                  onClick={() => onOpen(entry.request)}
                >
                  <div className="flex items-center gap-2 text-xs">
                    <span className="font-semibold">{entry.request.method}</span>
                    <span
                      className={
                        entry.response_status !== null && entry.response_status >= 400 ? 'text-rose-600' : 'text-slate-500'
                      }
                    >
                      {historyStatus(entry)}
                    </span>
                    <span className="flex-1" />
                    <button
                      type="button"
                      title="Delete"
                      className={small}
                      onClick={(e) => (e.stopPropagation(), onDeleteHistory(entry.id))}
                    >
                      ×
                    </button>
                  </div>
                  <div className="truncate text-xs">{entry.request.url}</div>
                  <div className="text-xs text-slate-400">
                    {new Date(entry.timestamp).toLocaleTimeString()}
                    {entry.duration_ms !== null && ` · ${Math.round(entry.duration_ms)}ms`}
                  </div>
                </div>
              ))}
            </>
          ))}
      </div>
      {confirmClear && (
        <ConfirmDialog
          title="Clear history"
          message={`Delete all ${countText(history.length, 'history entry', 'history entries')}? This cannot be undone.`}
          confirmLabel="Clear history"
          onCancel={() => setConfirmClear(false)}
          onConfirm={() => {
            setConfirmClear(false);
            onClearHistory();
          }}
        />
      )}
    </div>
  );
}
