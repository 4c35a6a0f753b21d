// The Sessions page: every capture session in a table, with create, rename, duplicate, delete,
// delete all, HAR export (plain or sanitised), HAR import as a new session or into a row, and a
// hand-over to the Diagnosis page. The list is loaded on opening and after each action that
// succeeded; only while it shows a Duplicate that this page did not start (one started before the
// page was opened or reloaded) is it read again, each second, until that copy is listed, and then
// says so as it does for a copy it started.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { api } from '../../api';
import type { NetworkSession } from '../../api/types';
import { ActionError } from '../../components/ActionError';
import { EmptyState } from '../../components/EmptyState';
import { ConfirmDialog } from '../../components/Modal';
import { HarFileInput } from '../../components/HarFileInput';
import { PageHeader } from '../../components/PageHeader';
import { downloadText } from '../../lib/download';
import { countText, errorMessage } from '../../lib/format';
import { harExportFileName, SANITIZED_EXPORT_NOTE } from '../../lib/sessions';
import { harSessionName } from '../../lib/traffic';
import {
  COPY_CHECK_MS,
  copyName,
  copyToWatch,
  duplicatedMessage,
  followCopies,
  sessionsBeingCopied,
  type WatchedCopies,
} from './copiesUnderWay';
import { SessionsTable, type SessionRowActions } from './SessionsTable';

// The back end's refusal to delete the session the running proxy records into.
const RECORDING_SESSION_REFUSAL = 'Stop the proxy before deleting the session it records into.';

const outlined = 'rounded-md border border-slate-300 px-3 py-1.5 text-sm text-slate-600 hover:bg-slate-50';

export function SessionsPage() {
  const navigate = useNavigate();
  const [sessions, setSessions] = useState<NetworkSession[]>([]);
  const [newName, setNewName] = useState('');
  const [editingId, setEditingId] = useState<string | null>(null);
  const [editText, setEditText] = useState('');
  const [loadError, setLoadError] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  // The deletion waiting for the user's answer: one session, or every session.
  const [confirming, setConfirming] = useState<{ kind: 'one'; session: NetworkSession } | { kind: 'all' } | null>(null);
  // A refused deletion (the running proxy records into the session): its text and the deletion to
  // run again once the proxy is stopped.
  const [refusedDelete, setRefusedDelete] = useState<{
    failed: string;
    text: string;
    run: () => Promise<unknown>;
    gone: (session: NetworkSession) => boolean;
  } | null>(null);
  // The sessions whose Duplicate this page started and has no answer for yet.
  const [started, setStarted] = useState<ReadonlySet<string>>(new Set());
  // The sessions whose Duplicate runs, by this page or before it: their button says so and starts no second copy.
  const duplicating = sessionsBeingCopied(sessions, started);
  // Read when the chosen file arrives, so it lives in a ref as well as being set per click.
  const importTarget = useRef<string | null>(null);
  const fileRef = useRef<HTMLInputElement>(null);

  const load = useCallback(async () => {
    try {
      setSessions(await api.listSessions());
      setLoadError(null);
    } catch {
      setLoadError('Unable to load your sessions.');
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  // The copies this page did not start and watches until the list tells they ended.
  const watchedCopies = useRef<WatchedCopies>(new Map());
  useEffect(() => {
    const { watched, ended } = followCopies(watchedCopies.current, sessions, started);
    watchedCopies.current = watched;
    if (ended.length > 0) setMessage(ended[ended.length - 1]);
  }, [sessions, started]);

  useEffect(() => {
    if (!copyToWatch(sessions, started)) return;
    const timer = setTimeout(() => void load(), COPY_CHECK_MS);
    return () => clearTimeout(timer);
  }, [sessions, started, load]);

  // Runs a command and loads the list after it answered; a failure is shown as `failed`: reason.
  const thenLoad = async (failed: string, run: () => Promise<unknown>): Promise<boolean> => {
    setActionError(null);
    try {
      await run();
    } catch (e) {
      setActionError(`${failed}: ${errorMessage(e)}`);
      return false;
    }
    void load();
    return true;
  };

  // Deletes and loads the list. The rows that go (`gone`) leave the table at once; a deletion that
  // fails brings them back with the list. The refusal to delete the session the proxy records into
  // is shown with a way to stop the proxy; another failure as `failed`: reason.
  const remove = async (failed: string, run: () => Promise<unknown>, gone: (session: NetworkSession) => boolean) => {
    // The rows and an earlier refusal go together: the refusal comes back only if this one is refused.
    setActionError(null);
    setRefusedDelete(null);
    setSessions((list) => list.filter((session) => !gone(session)));
    try {
      await run();
    } catch (e) {
      const text = errorMessage(e);
      if (text === RECORDING_SESSION_REFUSAL) setRefusedDelete({ failed, text, run, gone });
      else setActionError(`${failed}: ${text}`);
    }
    void load();
  };

  const stopProxyAndDelete = async () => {
    if (!refusedDelete) return;
    try {
      await api.stopProxy();
    } catch {
      /* stopped meanwhile: the deletion below says whether it can go on */
    }
    await remove(refusedDelete.failed, refusedDelete.run, refusedDelete.gone);
  };

  const create = async () => {
    const name = newName.trim();
    if (!name) return;
    if (await thenLoad('The session was not created', () => api.createSession(name))) setNewName('');
  };

  const chooseFile = (target: string | null) => {
    importTarget.current = target;
    fileRef.current?.click();
  };

  const importFile = async (file: File) => {
    const target = importTarget.current;
    try {
      const text = await file.text();
      const result = await api.importHar(text, target, harSessionName(file.name));
      setMessage(`Imported ${countText(result.imported_count, 'request')} into "${result.session.metadata.name}".`);
      void load();
    } catch (e) {
      setMessage(`Import failed: ${errorMessage(e)}`);
    } finally {
      importTarget.current = null;
    }
  };

  const actions: SessionRowActions = {
    onStartRename: (session) => {
      setEditingId(session.id);
      setEditText(session.metadata.name);
    },
    onRenameKey: (session, key) => {
      if (key === 'Escape') {
        setEditingId(null);
      } else if (key === 'Enter') {
        const name = editText.trim();
        if (!name) return;
        void thenLoad('The session was not renamed', () => api.renameSession(session.id, name)).then((done) => {
          if (done) setEditingId((current) => (current === session.id ? null : current));
        });
      }
    },
    onEndRename: () => setEditingId(null),
    onExport: (session, sanitized) => {
      setActionError(null);
      api
        .exportSessionHar(session.id, sanitized)
        .then((har) => downloadText(har, harExportFileName(session.metadata.name, sanitized), 'application/json'))
        .catch((e: unknown) => setActionError(`The session was not exported: ${errorMessage(e)}`));
    },
    onDuplicate: (session) => {
      const name = session.metadata.name;
      if (duplicating.has(session.id)) return;
      setStarted((ids) => new Set(ids).add(session.id));
      setActionError(null);
      void (async () => {
        try {
          const copy = await api.duplicateSession(session.id, copyName(name));
          setMessage(duplicatedMessage(name, copy.metadata.name));
          void load();
        } catch (e) {
          setActionError(`The session was not duplicated: ${errorMessage(e)}`);
        } finally {
          setStarted((ids) => {
            const left = new Set(ids);
            left.delete(session.id);
            return left;
          });
        }
      })();
    },
    onAnalyze: (session) => navigate('/diagnosis', { state: { sessionId: session.id } }),
    onImportInto: (session) => chooseFile(session.id),
    onDelete: (session) => setConfirming({ kind: 'one', session }),
  };

  const requestsOf = (list: NetworkSession[]) => list.reduce((sum, s) => sum + s.metadata.request_count, 0);
  const confirmation =
    confirming?.kind === 'one'
      ? {
          title: 'Delete session',
          message: `Delete "${confirming.session.metadata.name}" and its ${countText(confirming.session.metadata.request_count, 'request')}? This cannot be undone.`,
          confirmLabel: 'Delete',
          failure: 'The session was not deleted',
          run: () => api.deleteSession(confirming.session.id),
          gone: (session: NetworkSession) => session.id === confirming.session.id,
        }
      : confirming?.kind === 'all'
        ? {
            title: 'Delete all sessions',
            message: `Delete all ${countText(sessions.length, 'session')} and their ${countText(requestsOf(sessions), 'request')}? This cannot be undone.`,
            confirmLabel: 'Delete all',
            failure: 'The sessions were not cleared',
            run: () => api.clearSessions(),
            gone: () => true,
          }
        : null;

  return (
    <div className="flex h-full flex-col overflow-hidden">
      <PageHeader title="Sessions" subtitle="Save, open, and manage captures" />
      <div className="flex-1 overflow-auto">
        {loadError && (
          <div className="m-4 flex items-center gap-3 rounded-md border border-rose-200 bg-rose-50 px-4 py-2 text-sm text-rose-700" role="alert">
            <span className="flex-1">{loadError}</span>
            <button
              type="button"
              className="rounded bg-rose-600 px-2 py-1 text-xs font-medium text-white hover:bg-rose-700"
              onClick={() => void load()}
            >
              Retry
            </button>
          </div>
        )}
        {message && (
          <div className="mx-4 mt-4 rounded-md border border-slate-200 bg-slate-50 px-4 py-2 text-xs text-slate-600" role="status">
            {message}
          </div>
        )}
        {refusedDelete && (
          <div
            className="mx-4 mt-4 flex items-center gap-3 rounded-md border border-rose-200 bg-rose-50 px-4 py-2 text-sm text-rose-700"
            role="alert"
            data-testid="delete-refused"
          >
            <span className="flex-1">{refusedDelete.text}</span>
            <button
              type="button"
              className="rounded bg-rose-600 px-2 py-1 text-xs font-medium text-white hover:bg-rose-700"
              onClick={() => void stopProxyAndDelete()}
            >
              Stop proxy and delete
            </button>
            <button type="button" className="text-xs underline" onClick={() => setRefusedDelete(null)}>
              Dismiss
            </button>
          </div>
        )}
        <div className="flex flex-wrap items-center gap-2 p-4">
          <input
            className="w-64 rounded-md border border-slate-300 px-3 py-1.5 text-sm"
            placeholder="New session name"
            value={newName}
            onChange={(e) => setNewName(e.target.value)}
          />
          <button
            type="button"
            className="rounded-md bg-brand-500 px-3 py-1.5 text-sm font-medium text-white hover:bg-brand-600"
            onClick={() => void create()}
          >
            New Session
          </button>
          <button type="button" className={outlined} disabled={sessions.length === 0} onClick={() => setConfirming({ kind: 'all' })}>
            Clear All
          </button>
          <button type="button" className={outlined} onClick={() => chooseFile(null)}>
            Import HAR (new session)
          </button>
          <HarFileInput ref={fileRef} onFile={(file) => void importFile(file)} />
        </div>
        <ActionError message={actionError} className="mx-4 mb-2" />
        {sessions.length === 0 ? (
          <EmptyState title="No sessions yet" description="Create one above, or start the proxy from Home." />
        ) : (
          <div className="px-4 pb-4">
            <SessionsTable
              sessions={sessions}
              editingId={editingId}
              editText={editText}
              onEditText={setEditText}
              duplicating={duplicating}
              actions={actions}
            />
            <p className="mt-2 text-xs text-slate-500" data-testid="sanitized-export-note">
              {SANITIZED_EXPORT_NOTE}
            </p>
          </div>
        )}
      </div>
      {confirmation && (
        <ConfirmDialog
          title={confirmation.title}
          message={confirmation.message}
          confirmLabel={confirmation.confirmLabel}
          onCancel={() => setConfirming(null)}
          onConfirm={() => {
            setConfirming(null);
            void remove(confirmation.failure, confirmation.run, confirmation.gone);
          }}
        />
      )}
    </div>
  );
}
