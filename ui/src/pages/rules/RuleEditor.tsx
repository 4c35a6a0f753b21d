// The middle column: the form over every field of the edited rule, its summary, the conditions
// and actions, and the Save / Delete footer. It keeps no state; every change goes to the page.
import {
  defaultAction,
  newCondition,
  numberFromField,
  type MatchLogic,
  type MatchScope,
  type Rule,
} from '../../lib/rules';
import { countText } from '../../lib/format';
import { ActionEditor, ConditionRow } from './RuleParts';
import { RuleSummary } from './RuleSummary';

interface Props {
  rule: Rule;
  stored: boolean;
  dirty: boolean;
  saving: boolean;
  onChange: (changes: Partial<Rule>) => void;
  onSave: () => void;
  onDelete: () => void;
}

const heading = 'text-xs font-semibold uppercase tracking-wide text-slate-500';
const link = 'text-xs text-brand-600 hover:underline';

export function RuleEditor({ rule, stored, dirty, saving, onChange, onSave, onDelete }: Props) {
  const group = rule.condition_group;
  const setConditions = (conditions: Rule['condition_group']['conditions']) =>
    onChange({ condition_group: { ...group, conditions } });
  const setActions = (actions: Rule['actions']) => onChange({ actions });

  return (
    <div className="space-y-4" data-testid="rule-editor">
      <div className="flex items-center gap-3">
        <input
          aria-label="Rule name"
          className="flex-1 rounded border border-slate-200 px-2 py-1 font-semibold"
          placeholder="Rule name"
          value={rule.name}
          onChange={(e) => onChange({ name: e.target.value })}
        />
        <label className="flex items-center gap-1 text-sm">
          <input type="checkbox" checked={rule.enabled} onChange={(e) => onChange({ enabled: e.target.checked })} />
          Enabled
        </label>
      </div>
      <textarea
        rows={2}
        className="w-full rounded border border-slate-200 px-2 py-1 text-sm"
        placeholder="Description (optional)"
        value={rule.description ?? ''}
        onChange={(e) => onChange({ description: e.target.value === '' ? null : e.target.value })}
      />
      <div className="flex items-center gap-3 text-sm">
        <span>Priority</span>
        <input
          aria-label="Priority"
          type="number"
          className="w-20 rounded border border-slate-200 px-2 py-1"
          value={rule.priority}
          onChange={(e) => onChange({ priority: numberFromField(e.target.value) })}
        />
        <span>Match</span>
        <select
          aria-label="Match scope"
          className="rounded border border-slate-200 px-2 py-1"
          value={rule.match_scope}
          onChange={(e) => onChange({ match_scope: e.target.value as MatchScope })}
        >
          <option value="REQUEST">Request</option>
          <option value="RESPONSE">Response</option>
          <option value="BOTH">Both</option>
        </select>
      </div>
      <RuleSummary rule={rule} />

      <section className="space-y-2">
        <div className="flex items-center justify-between">
          <h3 className={heading}>Conditions</h3>
          <select
            aria-label="Condition logic"
            className="rounded border border-slate-200 px-2 py-0.5 text-xs"
            value={group.logic}
            onChange={(e) => onChange({ condition_group: { ...group, logic: e.target.value as MatchLogic } })}
          >
            <option value="MATCH_ALL">Match ALL</option>
            <option value="MATCH_ANY">Match ANY</option>
          </select>
        </div>
        {group.conditions.map((condition, i) => (
          <ConditionRow
            key={i}
            condition={condition}
            onChange={(c) => setConditions(group.conditions.map((old, j) => (j === i ? c : old)))}
            onRemove={() => setConditions(group.conditions.filter((_, j) => j !== i))}
          />
        ))}
        <button className={link} onClick={() => setConditions([...group.conditions, newCondition()])}>
          + Add condition
        </button>
      </section>

      <section className="space-y-2">
        <h3 className={heading}>Actions</h3>
        {rule.actions.map((action, i) => (
          <ActionEditor
            key={i}
            action={action}
            onChange={(a) => setActions(rule.actions.map((old, j) => (j === i ? a : old)))}
            onRemove={() => setActions(rule.actions.filter((_, j) => j !== i))}
          />
        ))}
        <button className={link} onClick={() => setActions([...rule.actions, defaultAction('BLOCK')])}>
          + Add action
        </button>
      </section>

      <div className="flex items-center gap-3 border-t border-slate-200 pt-3">
        <button
          className="rounded bg-brand-500 px-3 py-1.5 text-sm font-medium text-white hover:bg-brand-600 disabled:opacity-50"
          disabled={saving || !dirty}
          onClick={onSave}
        >
          {saving ? 'Saving…' : 'Save'}
        </button>
        {stored && (
          <>
            <button className="rounded border border-red-300 px-3 py-1.5 text-sm text-red-600" onClick={onDelete}>
              Delete
            </button>
            <span className="ml-auto text-xs text-slate-400" data-testid="editor-hits">
              {countText(rule.hit_count, 'hit')}
              {rule.last_matched_at && ` · last matched ${new Date(rule.last_matched_at).toLocaleString()}`}
            </span>
          </>
        )}
      </div>
    </div>
  );
}
