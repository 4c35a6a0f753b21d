// The edited rule as two sentences: WHEN its conditions (joined by AND or OR), THEN its actions.
import { Fragment } from 'react';
import { actionSummary, conditionFieldLabel, operatorLabel, type Rule } from '../../lib/rules';

export function RuleSummary({ rule }: { rule: Rule }) {
  const { logic, conditions } = rule.condition_group;
  return (
    <div className="space-y-1 rounded border border-slate-200 bg-slate-50 px-3 py-2 text-xs text-slate-600" data-testid="rule-summary">
      <div data-testid="rule-summary-when">
        <span className="font-bold">WHEN </span>
        {conditions.length === 0 ? (
          <span className="italic text-slate-400">no conditions yet</span>
        ) : (
          conditions.map((c, i) => (
            <Fragment key={i}>
              {i > 0 && <span className="font-semibold">{logic === 'MATCH_ANY' ? ' OR ' : ' AND '}</span>}
              {conditionFieldLabel(c.field)} {operatorLabel(c.operator)}{' '}
              <code className="rounded bg-white px-1">{c.value === '' ? '…' : c.value}</code>
            </Fragment>
          ))
        )}
      </div>
      <div data-testid="rule-summary-then">
        <span className="font-bold">THEN </span>
        {rule.actions.length === 0 ? (
          <span className="italic text-slate-400">no actions yet</span>
        ) : (
          rule.actions.map(actionSummary).join(' + ')
        )}
      </div>
    </div>
  );
}
