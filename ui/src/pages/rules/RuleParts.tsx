// The editor's repeated parts: one condition row, one action box with its kind's fields, and the
// header-operation lines of the two header actions. Each reports a whole new value.
import {
  ACTION_TYPES,
  CONDITION_FIELDS,
  CONDITION_OPERATORS,
  MOCK_STATUS_CHOICES,
  changeConditionField,
  changeHeaderOp,
  defaultAction,
  fieldNeedsName,
  numberFromField,
  type ActionType,
  type ConditionOperator,
  type HeaderOp,
  type RuleAction,
  type RuleCondition,
} from '../../lib/rules';

const input = 'rounded border border-slate-200 bg-white px-2 py-1 text-xs';
const monoArea = `${input} w-full font-mono`;

export function ConditionRow({
  condition,
  onChange,
  onRemove,
}: {
  condition: RuleCondition;
  onChange: (c: RuleCondition) => void;
  onRemove: () => void;
}) {
  const known = CONDITION_FIELDS.some((f) => f.value === condition.field.field);
  const field = known ? condition.field.field : 'URL';
  return (
    <div className="flex flex-wrap items-center gap-2 rounded bg-slate-50 p-2" data-testid="condition-row">
      <select
        aria-label="Condition field"
        className={input}
        value={field}
        onChange={(e) => onChange({ ...condition, field: changeConditionField(condition.field, e.target.value) })}
      >
        {CONDITION_FIELDS.map((f) => (
          <option key={f.value} value={f.value}>
            {f.label}
          </option>
        ))}
      </select>
      {known && fieldNeedsName(field) && (
        <input
          className={`${input} w-36`}
          placeholder="header/param name"
          value={condition.field.name ?? ''}
          onChange={(e) => onChange({ ...condition, field: { field, name: e.target.value } })}
        />
      )}
      <select
        aria-label="Condition operator"
        className={input}
        value={condition.operator}
        onChange={(e) => onChange({ ...condition, operator: e.target.value as ConditionOperator })}
      >
        {CONDITION_OPERATORS.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
      <input
        className={`${input} min-w-40 flex-1`}
        placeholder={condition.operator === 'REGEX' ? 'regex pattern' : 'value'}
        value={condition.value}
        onChange={(e) => onChange({ ...condition, value: e.target.value })}
      />
      <label className="flex items-center gap-1 text-xs text-slate-500">
        <input
          type="checkbox"
          checked={condition.case_insensitive}
          onChange={(e) => onChange({ ...condition, case_insensitive: e.target.checked })}
        />
        Aa
      </label>
      <button aria-label="Remove condition" className="text-slate-400 hover:text-red-600" onClick={onRemove}>
        ✕
      </button>
    </div>
  );
}

function HeaderOpsEditor({ ops, onChange }: { ops: HeaderOp[]; onChange: (ops: HeaderOp[]) => void }) {
  const replace = (i: number, op: HeaderOp) => onChange(ops.map((o, j) => (j === i ? op : o)));
  return (
    <div className="space-y-1">
      {ops.map((op, i) => (
        <div key={i} className="flex items-center gap-2" data-testid="header-op">
          <select
            aria-label="Header operation"
            className={input}
            value={op.op}
            onChange={(e) => replace(i, changeHeaderOp(op, e.target.value as HeaderOp['op']))}
          >
            <option value="ADD">Add</option>
            <option value="REPLACE">Replace</option>
            <option value="DELETE">Delete</option>
          </select>
          <input
            className={`${input} w-32`}
            placeholder="Header name"
            value={op.name}
            onChange={(e) => replace(i, { ...op, name: e.target.value })}
          />
          {op.op !== 'DELETE' && (
            <input
              className={`${input} flex-1`}
              placeholder="Value"
              value={op.value ?? ''}
              onChange={(e) => replace(i, { ...op, value: e.target.value })}
            />
          )}
          <button
            aria-label="Remove header operation"
            className="text-slate-400 hover:text-red-600"
            onClick={() => onChange(ops.filter((_, j) => j !== i))}
          >
            ✕
          </button>
        </div>
      ))}
      <button className="text-xs text-brand-600 hover:underline" onClick={() => onChange([...ops, { op: 'ADD', name: '', value: '' }])}>
        + Add header operation
      </button>
    </div>
  );
}

function Presets({ values, label, onPick }: { values: number[]; label: (v: number) => string; onPick: (v: number) => void }) {
  return (
    <>
      {values.map((v) => (
        <button key={v} className="rounded border border-slate-200 px-2 py-0.5 text-xs" onClick={() => onPick(v)}>
          {label(v)}
        </button>
      ))}
    </>
  );
}

function ActionFields({ action, onChange }: { action: RuleAction; onChange: (a: RuleAction) => void }) {
  switch (action.type) {
    case 'BLOCK':
      return null;
    case 'REDIRECT':
      return (
        <input
          className={`${input} w-full`}
          placeholder="https://staging.example.com/api"
          value={action.to}
          onChange={(e) => onChange({ ...action, to: e.target.value })}
        />
      );
    case 'MOCK_RESPONSE': {
      const spec = action.spec;
      const setSpec = (changes: Partial<typeof spec>) => onChange({ ...action, spec: { ...spec, ...changes } });
      return (
        <div className="space-y-2">
          <div className="flex flex-wrap items-center gap-2 text-xs">
            <span>Status</span>
            <select
              aria-label="Mock status choice"
              className={input}
              value={MOCK_STATUS_CHOICES.includes(spec.status) ? spec.status : ''}
              onChange={(e) => setSpec({ status: Number(e.target.value) })}
            >
              {!MOCK_STATUS_CHOICES.includes(spec.status) && <option value="">{spec.status}</option>}
              {MOCK_STATUS_CHOICES.map((s) => (
                <option key={s} value={s}>
                  {s}
                </option>
              ))}
            </select>
            <input
              aria-label="Mock status"
              type="number"
              min={100}
              max={599}
              className={`${input} w-20`}
              value={spec.status}
              onChange={(e) => setSpec({ status: numberFromField(e.target.value) })}
            />
            <span>Content-Type</span>
            <input
              className={`${input} flex-1`}
              placeholder="application/json"
              value={spec.content_type ?? ''}
              onChange={(e) => setSpec({ content_type: e.target.value === '' ? null : e.target.value })}
            />
          </div>
          <textarea
            rows={4}
            className={monoArea}
            placeholder='{"success": true, "source": "Norvanta Mock"}'
            value={spec.body}
            onChange={(e) => setSpec({ body: e.target.value })}
          />
        </div>
      );
    }
    case 'MODIFY_REQUEST_HEADERS':
    case 'MODIFY_RESPONSE_HEADERS':
      return <HeaderOpsEditor ops={action.ops} onChange={(ops) => onChange({ ...action, ops })} />;
    case 'MODIFY_REQUEST_BODY':
    case 'MODIFY_RESPONSE_BODY': {
      const replacement = action.replacement;
      return (
        <div className="space-y-2">
          <input
            className={`${input} w-full`}
            placeholder="Content-Type (optional)"
            value={replacement.content_type ?? ''}
            onChange={(e) =>
              onChange({ ...action, replacement: { ...replacement, content_type: e.target.value === '' ? null : e.target.value } })
            }
          />
          <textarea
            rows={4}
            className={monoArea}
            placeholder="Replacement body — text/JSON only, binary bodies are never touched"
            value={replacement.content}
            onChange={(e) => onChange({ ...action, replacement: { ...replacement, content: e.target.value } })}
          />
        </div>
      );
    }
    case 'DELAY':
      return (
        <div className="flex flex-wrap items-center gap-2 text-xs">
          <input
            aria-label="Delay milliseconds"
            type="number"
            min={0}
            className={`${input} w-28`}
            value={action.ms}
            onChange={(e) => onChange({ ...action, ms: numberFromField(e.target.value) })}
          />
          <span>ms</span>
          <Presets values={[100, 500, 1000, 5000]} label={(v) => `${v}ms`} onPick={(ms) => onChange({ ...action, ms })} />
        </div>
      );
    case 'THROTTLE':
      return (
        <div className="flex flex-wrap items-center gap-2 text-xs">
          <input
            aria-label="Throttle bytes per second"
            type="number"
            min={1}
            className={`${input} w-32`}
            value={action.bytes_per_sec}
            onChange={(e) => onChange({ ...action, bytes_per_sec: numberFromField(e.target.value) })}
          />
          <span>bytes/sec</span>
          <Presets
            values={[262144, 1048576]}
            label={(v) => (v === 262144 ? '256 KB/s' : '1 MB/s')}
            onPick={(bytes_per_sec) => onChange({ ...action, bytes_per_sec })}
          />
        </div>
      );
  }
}

export function ActionEditor({
  action,
  onChange,
  onRemove,
}: {
  action: RuleAction;
  onChange: (a: RuleAction) => void;
  onRemove: () => void;
}) {
  return (
    <div className="space-y-2 rounded bg-slate-50 p-2" data-testid="action-editor">
      <div className="flex items-center justify-between">
        <select
          aria-label="Action type"
          className={input}
          value={action.type}
          onChange={(e) => onChange(defaultAction(e.target.value as ActionType))}
        >
          {ACTION_TYPES.map((t) => (
            <option key={t.value} value={t.value}>
              {t.label}
            </option>
          ))}
        </select>
        <button aria-label="Remove action" className="text-xs text-slate-400 hover:text-red-600" onClick={onRemove}>
          ✕ Remove
        </button>
      </div>
      <ActionFields action={action} onChange={onChange} />
    </div>
  );
}
