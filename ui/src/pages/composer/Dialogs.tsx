// The composer's dialogs and the snippets box: save, import, environments.
import { useEffect, useRef, useState } from 'react';
import { api, newExecutionId } from '../../api';
import { ActionError } from '../../components/ActionError';
import { CopyButton } from '../../components/CopyButton';
import { Modal } from '../../components/Modal';
import { errorMessage } from '../../lib/format';
import { orderedSaves } from '../../lib/orderedSaves';
import type { CodeSnippets, ComposerEnvironment, EditedRequest, EnvironmentVariable } from './model';

const button = 'rounded px-3 py-1 text-sm';
const field = 'rounded border border-slate-300 px-2 py-1 text-sm focus:border-brand-500 focus:outline-none';

export function SaveRequestDialog({
  name,
  error,
  onName,
  onSave,
  onCancel,
}: {
  name: string;
  error: string | null;
  onName: (name: string) => void;
  onSave: () => void;
  onCancel: () => void;
}) {
  return (
    <Modal title="Save Request" layer="z-50" onClose={onCancel}>
      <input
        autoFocus
        aria-label="Request name"
        className={`${field} w-72`}
        placeholder="e.g. Login API"
        value={name}
        onChange={(e) => onName(e.target.value)}
        onKeyDown={(e) => e.key === 'Enter' && onSave()}
      />
      <ActionError message={error} className="mt-2 w-72" />
      <div className="mt-3 flex justify-end gap-2">
        <button type="button" className={`${button} bg-slate-100`} onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className={`${button} bg-brand-500 text-white`} onClick={onSave}>
          Save
        </button>
      </div>
    </Modal>
  );
}

export function ImportRequestDialog({
  mode,
  onImported,
  onClose,
}: {
  mode: 'curl' | 'raw';
  onImported: (request: EditedRequest) => void;
  onClose: () => void;
}) {
  const [text, setText] = useState('');
  const [error, setError] = useState<string | null>(null);
  const run = async () => {
    setError(null);
    try {
      const imported = mode === 'curl' ? await api.importCurlCommand(text) : await api.importRawHttpRequest(text);
      onImported(imported as unknown as EditedRequest);
    } catch (e) {
      setError(errorMessage(e));
    }
  };
  return (
    <Modal title={mode === 'curl' ? 'Import cURL Command' : 'Import Raw HTTP Request'} layer="z-30" onClose={onClose}>
      <textarea
        autoFocus
        aria-label="Text to import"
        className={`${field} h-40 w-[32rem] font-mono`}
        placeholder={
          mode === 'curl'
            ? "curl https://api.example.com/users -H 'Accept: application/json'"
            : 'GET /users HTTP/1.1\nHost: api.example.com\n'
        }
        value={text}
        onChange={(e) => setText(e.target.value)}
      />
      {error && <p className="text-sm text-rose-600">{error}</p>}
      <p className="text-xs text-slate-400">This will not be sent automatically — review it in Composer first.</p>
      <div className="mt-3 flex justify-end gap-2">
        <button type="button" className={`${button} bg-slate-100`} onClick={onClose}>
          Cancel
        </button>
        <button type="button" className={`${button} bg-brand-500 text-white`} onClick={run}>
          Import
        </button>
      </div>
    </Modal>
  );
}

const SNIPPET_TABS: [keyof CodeSnippets, string][] = [
  ['curl_posix', 'cURL (bash/zsh)'],
  ['curl_powershell', 'cURL (PowerShell)'],
  ['fetch', 'fetch'],
  ['raw_http', 'Raw HTTP'],
];

export function SnippetsBox({ snippets, onClose }: { snippets: CodeSnippets; onClose: () => void }) {
  const [tab, setTab] = useState<keyof CodeSnippets>('curl_posix');
  return (
    <div className="mt-2 rounded bg-slate-100 p-2" data-testid="snippets-box">
      <div className="flex items-center gap-1 text-xs">
        {SNIPPET_TABS.map(([key, label]) => (
          <button
            key={key}
            type="button"
            className={`rounded px-2 py-0.5 ${tab === key ? 'bg-brand-500 text-white' : 'bg-white'}`}
            onClick={() => setTab(key)}
          >
            {label}
          </button>
        ))}
        <span className="flex-1" />
        <CopyButton label="Copy" text={snippets[tab]} className="rounded bg-white px-2 py-0.5" />
        <button type="button" className="rounded bg-white px-2 py-0.5" onClick={onClose}>
          Close
        </button>
      </div>
      <pre className="mt-2 max-h-40 overflow-auto whitespace-pre-wrap break-all font-mono text-xs" data-testid="snippet-text">
        {snippets[tab]}
      </pre>
    </div>
  );
}

// Every keystroke saves the environment: its saves go one after another, the last value typed winning,
// across openings of the dialog too.
const saveEnvironment = orderedSaves((environment: ComposerEnvironment) => api.saveComposerEnvironment(environment as never));

export function EnvironmentsDialog({
  environments,
  onReload,
  onClose,
}: {
  environments: ComposerEnvironment[];
  onReload: () => void;
  onClose: () => void;
}) {
  const [selectedId, setSelectedId] = useState<string | null>(environments[0]?.id ?? null);
  const [revealed, setRevealed] = useState<Set<number>>(new Set());
  const [draft, setDraft] = useState<ComposerEnvironment | null>(null);
  const [error, setError] = useState<string | null>(null);
  const selected = environments.find((e) => e.id === selectedId) ?? null;
  const shownId = useRef<string | null>(null);
  useEffect(() => {
    // The edited copy follows the selection; while one is edited, its own keystrokes win over reloads.
    if (!selected) setDraft(null);
    else if (shownId.current !== selected.id) setDraft(structuredClone(selected));
    shownId.current = selected?.id ?? null;
  }, [selected]);
  // A change that was not stored stays in the fields, marked by the message, until one is stored. Only
  // the answer of an environment's last save shows: the fields keep what was typed after the others.
  const save = async (environment: ComposerEnvironment) => {
    try {
      if (!(await saveEnvironment(environment.id, environment)).latest) return true;
      setError(null);
      onReload();
      return true;
    } catch (e) {
      setError(`The environment was not saved: ${errorMessage(e)}`);
      return false;
    }
  };
  // Every change is stored at once: there is no Save button.
  const change = (environment: ComposerEnvironment) => {
    setDraft(environment);
    void save(environment);
  };
  const create = async () => {
    const environment = { id: newExecutionId(), name: 'New Environment', variables: [] };
    if (!(await save(environment))) return;
    setRevealed(new Set());
    setSelectedId(environment.id);
  };
  const updateVariable = (index: number, patch: Partial<EnvironmentVariable>) =>
    draft && change({ ...draft, variables: draft.variables.map((v, i) => (i === index ? { ...v, ...patch } : v)) });
  return (
    <Modal title="Manage Environments" layer="z-40" onClose={onClose}>
      <div className="flex h-[28rem] w-[36rem] gap-3">
        <div className="flex w-40 flex-col gap-1 border-r border-slate-200 pr-2">
          <button type="button" className="text-left text-sm text-brand-600" onClick={create}>
            + New
          </button>
          {environments.map((e) => (
            <button
              key={e.id}
              type="button"
              className={`truncate text-left text-sm ${e.id === selectedId ? 'text-brand-600' : ''}`}
              onClick={() => {
                setSelectedId(e.id);
                setRevealed(new Set());
              }}
            >
              {e.name}
            </button>
          ))}
        </div>
        <div className="flex-1 overflow-auto">
          <div className="mb-2 flex items-center justify-between">
            <h3 className="font-medium">Environments</h3>
            <button type="button" className={`${button} bg-slate-100`} onClick={onClose}>
              Close
            </button>
          </div>
          <ActionError message={error} className="mb-2" />
          {!draft ? (
            <p className="text-sm text-slate-400">Select or create an environment.</p>
          ) : (
            <div className="space-y-2">
              <input
                aria-label="Environment name"
                className={`${field} w-full`}
                value={draft.name}
                onChange={(e) => change({ ...draft, name: e.target.value })}
              />
              <table className="w-full text-sm">
                <thead>
                  <tr className="text-left text-xs text-slate-400">
                    <th>Name</th>
                    <th>Value</th>
                    <th>Secret</th>
                    <th />
                  </tr>
                </thead>
                <tbody>
                  {draft.variables.map((v, i) => (
                    <tr key={i}>
                      <td>
                        <input
                          aria-label="Variable name"
                          className={`${field} w-full`}
                          placeholder="baseUrl"
                          value={v.name}
                          onChange={(e) => updateVariable(i, { name: e.target.value })}
                        />
                      </td>
                      <td>
                        <input
                          aria-label="Variable value"
                          type={v.secret && !revealed.has(i) ? 'password' : 'text'}
                          className={`${field} w-full font-mono`}
                          value={v.value}
                          onChange={(e) => updateVariable(i, { value: e.target.value })}
                        />
                      </td>
                      <td className="whitespace-nowrap">
                        <input
                          type="checkbox"
                          aria-label="Secret"
                          checked={v.secret}
                          onChange={(e) => updateVariable(i, { secret: e.target.checked })}
                        />
                        {v.secret && (
                          <button type="button" title="Reveal" onClick={() => setRevealed(new Set(revealed).add(i))}>
                            👁
                          </button>
                        )}
                      </td>
                      <td>
                        <button
                          type="button"
                          aria-label="Remove variable"
                          onClick={() => change({ ...draft, variables: draft.variables.filter((_, j) => j !== i) })}
                        >
                          ×
                        </button>
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
              <button
                type="button"
                className="text-xs text-brand-600"
                onClick={() => change({ ...draft, variables: [...draft.variables, { name: '', value: '', secret: false }] })}
              >
                + Add variable
              </button>
              <div className="flex justify-end">
                <button
                  type="button"
                  className="text-sm text-rose-600 underline"
                  onClick={async () => {
                    setError(null);
                    try {
                      await api.deleteComposerEnvironment(draft.id);
                    } catch (e) {
                      setError(`The environment was not deleted: ${errorMessage(e)}`);
                      return;
                    }
                    setSelectedId(null);
                    onReload();
                  }}
                >
                  Delete environment
                </button>
              </div>
            </div>
          )}
        </div>
      </div>
    </Modal>
  );
}
