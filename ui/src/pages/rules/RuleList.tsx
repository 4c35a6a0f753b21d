// The Rules page's left column: the count with "Enable all" / "Disable all" and their confirmation
// strip, then one row per rule in the engine's order, each with its toggle, priority, name, first
// action and hits. Rows can be dragged onto one another to reorder.
import { useState } from 'react';
import { api } from '../../api';
import { EmptyState } from '../../components/EmptyState';
import { SavingNote } from '../../components/SavingNote';
import { countText } from '../../lib/format';
import { orderedSaves } from '../../lib/orderedSaves';
import { firstActionLabel, ruleCountText, type Rule } from '../../lib/rules';
import { useSavedValue } from '../../lib/useSavedValue';

interface Props {
  rules: Rule[];
  loading: boolean;
  selectedId: string | null;
  onSelect: (rule: Rule) => void;
  /** A switch's last click was stored. */
  onSwitched: () => void;
  /** A switch's last click was not stored: the switch shows what is stored. */
  onSwitchFailed: (error: unknown) => void;
  onSetAll: (enabled: boolean) => void;
  onMove: (from: number, to: number) => void;
}

export function RuleList({ rules, loading, selectedId, onSelect, onSwitched, onSwitchFailed, onSetAll, onMove }: Props) {
  const [bulk, setBulk] = useState<'enable' | 'disable' | null>(null);
  const [dragIndex, setDragIndex] = useState<number | null>(null);

  return (
    <div className="flex w-80 shrink-0 flex-col border-r border-slate-200 bg-white" data-testid="rule-list">
      <div className="flex items-center justify-between border-b border-slate-200 px-3 py-2 text-sm">
        <span className="font-medium text-slate-700" data-testid="rule-count">
          {ruleCountText(rules.length)}
        </span>
        <div className="flex gap-1">
          <button className="rounded border border-slate-200 px-2 py-0.5 text-xs" onClick={() => setBulk('enable')}>
            Enable all
          </button>
          <button className="rounded border border-slate-200 px-2 py-0.5 text-xs" onClick={() => setBulk('disable')}>
            Disable all
          </button>
        </div>
      </div>
      {bulk && (
        <div className="flex items-center justify-between bg-amber-50 px-3 py-2 text-xs text-amber-800" data-testid="bulk-confirm">
          <span>
            {bulk === 'enable' ? 'Enable' : 'Disable'} all {ruleCountText(rules.length)}?
          </span>
          <div className="flex gap-1">
            <button className="rounded border border-amber-300 px-2 py-0.5" onClick={() => setBulk(null)}>
              Cancel
            </button>
            <button
              className="rounded bg-amber-600 px-2 py-0.5 text-white"
              onClick={() => {
                const enabled = bulk === 'enable';
                setBulk(null);
                onSetAll(enabled);
              }}
            >
              Confirm
            </button>
          </div>
        </div>
      )}
      <div className="flex-1 overflow-auto" data-testid="rule-rows">
        {loading ? (
          <div className="px-3 py-4 text-sm text-slate-400">Loading rules…</div>
        ) : rules.length === 0 ? (
          <EmptyState
            title="No rules yet"
            description="Create a rule to block, redirect, mock, modify, delay, or throttle matching traffic."
          />
        ) : (
          rules.map((rule, index) => (
            <div
              key={rule.id}
              data-testid="rule-row"
              draggable
              onDragStart={() => setDragIndex(index)}
              onDragOver={(e) => e.preventDefault()}
              onDrop={(e) => {
                e.preventDefault();
                if (dragIndex !== null && dragIndex !== index) onMove(dragIndex, index);
                setDragIndex(null);
              }}
              onClick={() => onSelect(rule)}
              className={`cursor-pointer border-b border-slate-100 px-3 py-2 text-sm ${
                rule.id === selectedId ? 'bg-brand-50' : 'hover:bg-slate-50'
              }`}
            >
              <div className="flex items-center gap-2">
                <RuleSwitch rule={rule} onStored={onSwitched} onFailed={onSwitchFailed} />
                <span className="w-8 shrink-0 font-mono text-xs text-slate-400">{rule.priority}</span>
                <span className="truncate font-semibold text-slate-800">{rule.name}</span>
              </div>
              <div className="flex justify-between pl-6 text-xs text-slate-500">
                <span data-testid="rule-first-action">{firstActionLabel(rule)}</span>
                <span data-testid="rule-hits">{countText(rule.hit_count, 'hit')}</span>
              </div>
            </div>
          ))
        )}
      </div>
    </div>
  );
}

// A rule's switch saves as it is clicked, one save after another per rule, so that clicks made while
// a save waits (another program holding the database's lock) end as clicked.
const saveRuleEnabled = orderedSaves((enabled: boolean, id: string) => api.setRuleEnabled(id, enabled));

function RuleSwitch({ rule, onStored, onFailed }: { rule: Rule; onStored: () => void; onFailed: (error: unknown) => void }) {
  const enabled = useSavedValue(saveRuleEnabled, rule.id, rule.enabled, {
    notSaved: 'The rule was not switched',
    onStored,
    onFailed: (_message, _stored, error) => onFailed(error),
  });
  return (
    <>
      <button
        aria-label={enabled.value ? 'Disable rule' : 'Enable rule'}
        className={enabled.value ? 'text-green-600' : 'text-slate-300'}
        onClick={(e) => {
          e.stopPropagation();
          enabled.change((on) => !on);
        }}
      >
        {enabled.value ? '✓' : '○'}
      </button>
      <SavingNote saving={enabled.saving} className="order-last ml-auto shrink-0" />
    </>
  );
}
