// The Composer page: saved requests and history, the request being edited, and the response of
// the last send. Sending, substitution, snippets and imports happen in the back end.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api, newExecutionId } from '../../api';
import type { ComposerRequest, ComposerResponse } from '../../api/types';
import { ActionError } from '../../components/ActionError';
import { takeComposerRequest } from '../../components/composerHandover';
import { PageHeader } from '../../components/PageHeader';
import { ResizablePanels } from '../../components/ResizablePanels';
import { TabBar } from '../../components/TabBar';
import { errorMessage } from '../../lib/format';
import { latestAnswerOnly } from '../../lib/orderedSaves';
import { EnvironmentsDialog, ImportRequestDialog, SaveRequestDialog, SnippetsBox } from './Dialogs';
import {
  COMPOSER_METHODS,
  HEADER_NAME_SUGGESTIONS,
  REQUEST_TABS,
  bodyNotCapturedNotice,
  newComposerRequest,
  type CodeSnippets,
  type ComposerEnvironment,
  type EditedRequest,
  type HistoryEntry,
  type SavedComposerRequest,
} from './model';
import { AuthEditor, BodyEditor, KeyValueTable, OptionsRow, UrlField } from './RequestEditors';
import { ResponsePanel } from './ResponsePanel';
import { SavedHistoryPanel, SendButton } from './SavedHistoryPanel';

const headerButton = 'rounded border border-slate-300 bg-white px-2.5 py-1 text-sm hover:bg-slate-50';
const asRecord = (request: EditedRequest) => request as unknown as ComposerRequest;

// The response panel needs room for its six tabs and its status line; at 1280 × 800 the request
// editor gives way down to its own minimum first.
const COMPOSER_PANEL_MINIMUMS = { 1: 420, 2: 400 };

export function ComposerPage() {
  const [request, setRequest] = useState<EditedRequest>(
    () => (takeComposerRequest() as unknown as EditedRequest | null) ?? newComposerRequest(),
  );
  const [requestTab, setRequestTab] = useState('Params');
  const [response, setResponse] = useState<ComposerResponse | null>(null);
  const [responseSerial, setResponseSerial] = useState(0); // a new response opens on Overview
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const executionId = useRef<string | null>(null);
  const [environments, setEnvironments] = useState<ComposerEnvironment[]>([]);
  const [environmentId, setEnvironmentId] = useState<string | null>(null);
  const [saved, setSaved] = useState<SavedComposerRequest[]>([]);
  const [history, setHistory] = useState<HistoryEntry[]>([]);
  const [saveOpen, setSaveOpen] = useState(false);
  const [environmentsOpen, setEnvironmentsOpen] = useState(false);
  const [importMode, setImportMode] = useState<'curl' | 'raw' | null>(null);
  const [saveName, setSaveName] = useState('');
  const [snippets, setSnippets] = useState<CodeSnippets | null>(null);
  const [snippetsError, setSnippetsError] = useState<string | null>(null);
  // The failure of a load or of an action on the saved requests, the history or the environments.
  const [listsError, setListsError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const urlRef = useRef<HTMLInputElement>(null);

  const environment = environments.find((e) => e.id === environmentId) ?? null;
  const notCaptured = bodyNotCapturedNotice(request);
  const failed = useCallback(
    (what: string) => (e: unknown) => setListsError(`${what}: ${errorMessage(e)}`),
    [],
  );
  const loadSaved = useCallback(() => {
    api
      .listSavedComposerRequests()
      .then((list) => setSaved(list as unknown as SavedComposerRequest[]), failed('The saved requests could not be loaded'));
  }, [failed]);
  const loadHistory = useCallback(() => {
    api
      .listComposerHistory()
      .then((list) => setHistory(list as unknown as HistoryEntry[]), failed('The history could not be loaded'));
  }, [failed]);
  // Reloads after saves may answer out of order: the last one asked for holds the last value saved.
  const [environmentsAnswer] = useState(latestAnswerOnly);
  const loadEnvironments = useCallback(() => {
    environmentsAnswer(api.listComposerEnvironments()).then(({ latest, value }) => {
      if (latest) setEnvironments(value as unknown as ComposerEnvironment[]);
    }, failed('The environments could not be loaded'));
  }, [failed, environmentsAnswer]);
  // An action on the lists: its failure is shown above them until the next action.
  const listAction = (what: string, action: () => Promise<unknown>) => {
    setListsError(null);
    action().catch(failed(what));
  };
  useEffect(() => {
    loadSaved();
    loadHistory();
    loadEnvironments();
  }, [loadSaved, loadHistory, loadEnvironments]);

  // The latest values for the window-wide shortcuts.
  const latest = useRef({ request, environment, sending });
  latest.current = { request, environment, sending };

  const send = useCallback(async () => {
    const { request: current, environment: chosen } = latest.current;
    const id = newExecutionId();
    executionId.current = id;
    setSending(true);
    setError(null);
    setSnippets(null);
    try {
      const result = await api.sendComposerRequest(asRecord(current), (chosen as never) ?? null, id);
      if (result.response) {
        setResponse(result.response);
        setResponseSerial((n) => n + 1);
      } else {
        setResponse(null);
        setError(result.error ?? 'The request failed.');
      }
    } catch (e) {
      setResponse(null);
      setError(errorMessage(e));
    } finally {
      executionId.current = null;
      setSending(false);
      loadHistory();
    }
  }, [loadHistory]);

  const cancel = useCallback(() => {
    if (!executionId.current) return;
    api.cancelComposerSend(executionId.current).catch((e: unknown) => setError(`The request was not cancelled: ${errorMessage(e)}`));
  }, []);

  const saveRequest = async () => {
    const name = saveName.trim();
    if (!name) return;
    setSaveError(null);
    try {
      await api.saveComposerRequest(name, null, [], asRecord(latest.current.request));
      setSaveOpen(false);
      setSaveName('');
      loadSaved();
    } catch (e) {
      // The dialog stays open with the name typed.
      setSaveError(`The request was not saved: ${errorMessage(e)}`);
    }
  };

  const copyAs = async () => {
    setSnippetsError(null);
    try {
      setSnippets((await api.exportComposerRequestSnippets(asRecord(request), (environment as never) ?? null)) as unknown as CodeSnippets);
    } catch (e) {
      setSnippetsError(errorMessage(e));
    }
  };

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const mod = event.ctrlKey || event.metaKey;
      const key = event.key.toLowerCase();
      if (mod && key === 'enter') {
        event.preventDefault();
        void send();
      } else if (mod && key === 's') {
        event.preventDefault();
        setSaveOpen(true);
      } else if (mod && key === 'd') {
        event.preventDefault();
        api.duplicateComposerRequest(asRecord(latest.current.request)).then(
          (copy) => setRequest(copy as unknown as EditedRequest),
          (e: unknown) => setError(`The request was not duplicated: ${errorMessage(e)}`),
        );
      } else if (mod && key === 'l') {
        event.preventDefault();
        urlRef.current?.focus();
      } else if (key === 'escape' && latest.current.sending) {
        cancel();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [send, cancel]);

  const requestPanel = (
    <div className="flex h-full flex-col bg-slate-50">
      <div className="space-y-2 border-b border-slate-200 bg-white p-3">
        <div className="flex items-start gap-2">
          <input
            aria-label="Method"
            title="Choose a standard method or type a custom one"
            list="composer-methods"
            className="w-28 rounded border border-slate-300 px-2 py-1 text-sm font-medium"
            value={request.method}
            onChange={(e) => setRequest({ ...request, method: e.target.value.toUpperCase() })}
          />
          <datalist id="composer-methods">
            {COMPOSER_METHODS.map((m) => (
              <option key={m} value={m} />
            ))}
          </datalist>
          <UrlField ref={urlRef} url={request.url} onChange={(url) => setRequest({ ...request, url })} />
        </div>
        <div className="flex flex-wrap items-center gap-2">
          <OptionsRow request={request} onChange={setRequest} />
          <span className="flex-1" />
          <button type="button" className={headerButton} onClick={() => setSaveOpen(true)}>
            Save
          </button>
          <button type="button" className={headerButton} onClick={copyAs}>
            Copy as…
          </button>
          {sending ? (
            <button type="button" className="rounded bg-rose-600 px-3 py-1 text-sm text-white" onClick={cancel}>
              Cancel Request
            </button>
          ) : (
            <SendButton method={request.method} onSend={() => void send()} />
          )}
        </div>
        {notCaptured && (
          <p data-testid="composer-body-not-captured" className="rounded border border-amber-200 bg-amber-50 px-2 py-1 text-sm text-amber-800">
            {notCaptured}
          </p>
        )}
        {snippets && <SnippetsBox snippets={snippets} onClose={() => setSnippets(null)} />}
        {snippetsError && <p className="text-sm text-rose-600">{snippetsError}</p>}
      </div>
      <TabBar tabs={REQUEST_TABS} active={requestTab} onChange={setRequestTab} />
      <div className="flex-1 overflow-auto bg-white">
        {requestTab === 'Params' && (
          <KeyValueTable rows={request.query_params} onChange={(query_params) => setRequest({ ...request, query_params })} />
        )}
        {requestTab === 'Authorization' && <AuthEditor auth={request.auth} onChange={(auth) => setRequest({ ...request, auth })} />}
        {requestTab === 'Headers' && (
          <KeyValueTable
            rows={request.headers}
            suggestions={HEADER_NAME_SUGGESTIONS}
            onChange={(headers) => setRequest({ ...request, headers })}
          />
        )}
        {requestTab === 'Cookies' && (
          <KeyValueTable rows={request.cookies} namePlaceholder="Cookie name" onChange={(cookies) => setRequest({ ...request, cookies })} />
        )}
        {requestTab === 'Body' && (
          // A body typed here replaces the one that was not captured: the notice has done its work.
          <BodyEditor body={request.body} onChange={(body) => setRequest({ ...request, body, body_not_captured: null })} />
        )}
      </div>
    </div>
  );

  return (
    <div className="flex h-full flex-col overflow-hidden">
      <PageHeader
        title="Composer"
        subtitle="Build, send, and replay API requests"
        actions={
          <div className="flex items-center gap-2">
            <select
              aria-label="Environment"
              className="rounded border border-slate-300 px-2 py-1 text-sm"
              value={environmentId ?? ''}
              onChange={(e) => setEnvironmentId(e.target.value || null)}
            >
              <option value="">No environment</option>
              {environments.map((e) => (
                <option key={e.id} value={e.id}>
                  {e.name}
                </option>
              ))}
            </select>
            <button type="button" className={headerButton} onClick={() => setEnvironmentsOpen(true)}>
              Manage Environments
            </button>
            <button type="button" className={headerButton} onClick={() => setImportMode('curl')}>
              Import cURL
            </button>
            <button type="button" className={headerButton} onClick={() => setImportMode('raw')}>
              Import Raw HTTP
            </button>
            <button type="button" className={headerButton} onClick={() => setRequest(newComposerRequest())}>
              New Request
            </button>
          </div>
        }
      />
      <div className="flex min-h-0 flex-1 flex-col">
        <ResizablePanels
          persistKey="composer_panel_widths"
          initialWidths={[220, 620]}
          minWidths={COMPOSER_PANEL_MINIMUMS}
          panels={[
            <div key="lists" className="flex h-full flex-col">
              <ActionError message={listsError} className="m-2 shrink-0" />
              <div className="min-h-0 flex-1">
                <SavedHistoryPanel
                  saved={saved}
                  history={history}
                  onOpen={setRequest}
                  onDuplicate={(r) =>
                    listAction('The request was not duplicated', () =>
                      api.duplicateComposerRequest(asRecord(r)).then((copy) => setRequest(copy as unknown as EditedRequest)),
                    )
                  }
                  onDeleteSaved={(id) =>
                    listAction('The saved request was not deleted', () => api.deleteSavedComposerRequest(id).then(loadSaved))
                  }
                  onDeleteHistory={(id) =>
                    listAction('The history entry was not deleted', () => api.deleteComposerHistoryEntry(id).then(loadHistory))
                  }
                  onClearHistory={() => listAction('The history was not cleared', () => api.clearComposerHistory().then(loadHistory))}
                />
              </div>
            </div>,
            <div key="request" className="h-full">
              {requestPanel}
            </div>,
            <ResponsePanel key={responseSerial} response={response} error={error} />,
          ]}
        />
      </div>
      {importMode && (
        <ImportRequestDialog
          mode={importMode}
          onClose={() => setImportMode(null)}
          onImported={(imported) => {
            setRequest(imported);
            setImportMode(null);
          }}
        />
      )}
      {environmentsOpen && (
        <EnvironmentsDialog environments={environments} onReload={loadEnvironments} onClose={() => setEnvironmentsOpen(false)} />
      )}
      {saveOpen && (
        <SaveRequestDialog
          name={saveName}
          error={saveError}
          onName={setSaveName}
          onSave={saveRequest}
          onCancel={() => {
            setSaveOpen(false);
            setSaveError(null);
          }}
        />
      )}
    </div>
  );
}
