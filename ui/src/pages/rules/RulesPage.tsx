// The Rules page: the rule list in the engine's order, the editor of one rule (a copy of a stored
// rule or a new one) and its tester, with save, delete, enabling, reordering by dragging, and
// export and import of the whole rule set as a JSON file.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../../api';
import type { RuleSetExport } from '../../api/types';
import { newExecutionId } from '../../api';
import { EmptyState } from '../../components/EmptyState';
import { PageHeader } from '../../components/PageHeader';
import { moveItem, newRule, type Rule } from '../../lib/rules';
import { RuleEditor } from './RuleEditor';
import { RuleList } from './RuleList';
import { RefusalText, refusalOf, type Refusal } from './Refusal';
import { RuleTester } from './RuleTester';
import { fromRecord, toRecord } from './records';
import { downloadText } from '../../lib/download';

export function RulesPage() {
  const [rules, setRules] = useState<Rule[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [edited, setEdited] = useState<Rule | null>(null);
  const [dirty, setDirty] = useState(false);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<Refusal | null>(null);
  const [saving, setSaving] = useState(false);
  const fileInput = useRef<HTMLInputElement>(null);

  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      setRules((await api.listRules()).map(fromRecord));
    } catch (e) {
      setError(refusalOf(e));
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const select = (rule: Rule) => {
    setSelectedId(rule.id);
    setEdited(structuredClone(rule));
    setDirty(false);
  };

  // A toggle or a reorder changes the stored rule behind the editor's copy: the copy takes the
  // stored enabled flag and priority, so that a later Save does not put the old values back.
  const refreshEditedCopy = (stored: Rule[]) => {
    setEdited((current) => {
      if (!current) return current;
      const match = stored.find((r) => r.id === current.id);
      return match ? { ...current, enabled: match.enabled, priority: match.priority } : current;
    });
  };

  const reloadAfterChange = async () => {
    setLoading(true);
    setError(null);
    try {
      const stored = (await api.listRules()).map(fromRecord);
      setRules(stored);
      refreshEditedCopy(stored);
    } catch (e) {
      setError(refusalOf(e));
    } finally {
      setLoading(false);
    }
  };

  const run = async (action: () => Promise<unknown>, reload: () => Promise<void> = load) => {
    try {
      await action();
    } catch (e) {
      setError(refusalOf(e));
      return;
    }
    await reload();
  };

  const save = async () => {
    if (!edited) return;
    setSaving(true);
    setError(null);
    try {
      const saved = fromRecord(selectedId ? await api.updateRule(toRecord(edited)) : await api.createRule(toRecord(edited)));
      await load();
      select(saved);
    } catch (e) {
      setError(refusalOf(e));
    } finally {
      setSaving(false);
    }
  };

  const remove = async () => {
    const id = selectedId;
    if (!id) return;
    await run(async () => {
      await api.deleteRule(id);
      setSelectedId((current) => (current === id ? null : current));
      setEdited((current) => (current && current.id === id ? null : current));
    });
  };

  const move = (from: number, to: number) => {
    const moved = moveItem(rules, from, to);
    setRules(moved);
    void run(() => api.reorderRules(moved.map((r) => r.id)), reloadAfterChange);
  };

  const exportRules = () =>
    run(async () => {
      const exported = await api.exportRules();
      downloadText(JSON.stringify(exported, null, 2), 'norvanta-rules.json', 'application/json');
    }, async () => {});

  const importFile = async (file: File) => {
    let parsed: unknown;
    try {
      parsed = JSON.parse(await file.text());
    } catch (e) {
      setError(refusalOf(e));
      return;
    }
    await run(() => api.importRules(parsed as RuleSetExport));
  };

  return (
    <div className="flex h-full flex-col overflow-hidden">
      <PageHeader
        title="Rules"
        subtitle="Traffic rules engine — block, redirect, mock, modify, delay, and throttle live requests."
        actions={
          <>
            <button
              className="whitespace-nowrap rounded-md bg-brand-500 px-3 py-1.5 text-xs font-medium text-white hover:bg-brand-600"
              onClick={() => {
                setSelectedId(null);
                setEdited(newRule(newExecutionId()));
                setDirty(true);
              }}
            >
              + New Rule
            </button>
            <button className="rounded-md border border-slate-200 px-3 py-1.5 text-xs" onClick={() => void exportRules()}>
              Export
            </button>
            <button className="rounded-md border border-slate-200 px-3 py-1.5 text-xs" onClick={() => fileInput.current?.click()}>
              Import
            </button>
            <input
              ref={fileInput}
              type="file"
              accept="application/json"
              className="hidden"
              tabIndex={-1}
              data-testid="rules-import"
              onChange={(e) => {
                const file = e.target.files?.[0];
                e.target.value = '';
                if (file) void importFile(file);
              }}
            />
          </>
        }
      />
      {error && (
        <div className="flex items-center gap-3 bg-red-50 px-6 py-2 text-sm text-red-700" data-testid="rules-error">
          <RefusalText refusal={error} testId="rules-error-reason" />
          <button className="underline" onClick={() => void load()}>
            Retry
          </button>
        </div>
      )}
      <div className="flex min-h-0 flex-1">
        <RuleList
          rules={rules}
          loading={loading}
          selectedId={selectedId}
          onSelect={select}
          onSwitched={() => void reloadAfterChange()}
          onSwitchFailed={(e) => setError(refusalOf(e))}
          onSetAll={(enabled) => void run(() => api.setAllRulesEnabled(enabled), reloadAfterChange)}
          onMove={move}
        />
        <div className="min-w-0 flex-1 overflow-auto p-4">
          {edited ? (
            <RuleEditor
              rule={edited}
              stored={selectedId !== null}
              dirty={dirty}
              saving={saving}
              onChange={(changes) => {
                setEdited((current) => (current ? { ...current, ...changes } : current));
                setDirty(true);
              }}
              onSave={() => void save()}
              onDelete={() => void remove()}
            />
          ) : (
            <EmptyState title="Select a rule" description="Choose a rule from the list, or create a new one." />
          )}
        </div>
        <div className="w-96 shrink-0 border-l border-slate-200 bg-white">
          {edited ? (
            <RuleTester rule={edited} />
          ) : (
            <EmptyState title="No rule selected" description="Select or create a rule to test it." />
          )}
        </div>
      </div>
    </div>
  );
}
