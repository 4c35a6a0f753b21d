// The rule shapes the Rules page edits and the pure functions around them: defaults for new rules,
// conditions and actions, the editor's field changes, the summary sentences, the list's texts and
// the tester's header lines. The back end validates; nothing here refuses a value.
import { countText } from './format';

export type MatchScope = 'REQUEST' | 'RESPONSE' | 'BOTH';
export type MatchLogic = 'MATCH_ALL' | 'MATCH_ANY';
export type ConditionOperator =
  | 'EQUALS'
  | 'NOT_EQUALS'
  | 'CONTAINS'
  | 'NOT_CONTAINS'
  | 'STARTS_WITH'
  | 'ENDS_WITH'
  | 'REGEX';

export interface ConditionField {
  field: string;
  name?: string;
}
export interface RuleCondition {
  field: ConditionField;
  operator: ConditionOperator;
  value: string;
  case_insensitive: boolean;
}
export interface Header {
  name: string;
  value: string;
}
export interface HeaderOp {
  op: 'ADD' | 'REPLACE' | 'DELETE';
  name: string;
  value?: string;
}
export interface MockResponseSpec {
  status: number;
  headers: Header[];
  body: string;
  content_type: string | null;
}
export interface BodyReplacement {
  content: string;
  content_type: string | null;
}
export type RuleAction =
  | { type: 'BLOCK' }
  | { type: 'REDIRECT'; to: string }
  | { type: 'MOCK_RESPONSE'; spec: MockResponseSpec }
  | { type: 'MODIFY_REQUEST_HEADERS' | 'MODIFY_RESPONSE_HEADERS'; ops: HeaderOp[] }
  | { type: 'MODIFY_REQUEST_BODY' | 'MODIFY_RESPONSE_BODY'; replacement: BodyReplacement }
  | { type: 'DELAY'; ms: number }
  | { type: 'THROTTLE'; bytes_per_sec: number };
export type ActionType = RuleAction['type'];

export interface Rule {
  id: string;
  name: string;
  description: string | null;
  enabled: boolean;
  priority: number;
  match_scope: MatchScope;
  condition_group: { logic: MatchLogic; conditions: RuleCondition[] };
  actions: RuleAction[];
  created_at: string;
  updated_at: string;
  hit_count: number;
  last_matched_at: string | null;
  version: number;
}

export interface RuleTestSample {
  method: string;
  url: string;
  headers: Header[];
  query_params: Header[];
  body: string | null;
  status: number | null;
  response_headers: null;
  response_body: null;
}

export interface RuleTestResult {
  matched: boolean;
  condition_results: string[];
  disposition: string;
  rule_effects: string[];
}

export const CONDITION_FIELDS: { value: string; label: string; named: boolean }[] = [
  { value: 'URL', label: 'URL', named: false },
  { value: 'HOST', label: 'Host', named: false },
  { value: 'PATH', label: 'Path', named: false },
  { value: 'METHOD', label: 'Method', named: false },
  { value: 'SCHEME', label: 'Scheme', named: false },
  { value: 'PORT', label: 'Port', named: false },
  { value: 'STATUS', label: 'Status', named: false },
  { value: 'REQUEST_HEADER', label: 'Request header', named: true },
  { value: 'RESPONSE_HEADER', label: 'Response header', named: true },
  { value: 'QUERY_PARAMETER', label: 'Query parameter', named: true },
  { value: 'REQUEST_BODY', label: 'Request body', named: false },
  { value: 'RESPONSE_BODY', label: 'Response body', named: false },
  { value: 'CONTENT_TYPE', label: 'Content-Type', named: false },
];

export const CONDITION_OPERATORS: { value: ConditionOperator; label: string }[] = [
  { value: 'EQUALS', label: 'equals' },
  { value: 'NOT_EQUALS', label: 'does not equal' },
  { value: 'CONTAINS', label: 'contains' },
  { value: 'NOT_CONTAINS', label: 'does not contain' },
  { value: 'STARTS_WITH', label: 'starts with' },
  { value: 'ENDS_WITH', label: 'ends with' },
  { value: 'REGEX', label: 'matches regex' },
];

export const ACTION_TYPES: { value: ActionType; label: string }[] = [
  { value: 'BLOCK', label: 'Block' },
  { value: 'REDIRECT', label: 'Redirect' },
  { value: 'MOCK_RESPONSE', label: 'Mock response' },
  { value: 'MODIFY_REQUEST_HEADERS', label: 'Modify request headers' },
  { value: 'MODIFY_RESPONSE_HEADERS', label: 'Modify response headers' },
  { value: 'MODIFY_REQUEST_BODY', label: 'Modify request body' },
  { value: 'MODIFY_RESPONSE_BODY', label: 'Modify response body' },
  { value: 'DELAY', label: 'Delay' },
  { value: 'THROTTLE', label: 'Throttle' },
];

export const MOCK_STATUS_CHOICES = [200, 201, 204, 400, 401, 403, 404, 500, 502, 503];

/** A new rule under `id` (create_rule gives it a fresh one anyway). */
export function newRule(id: string, now: Date = new Date()): Rule {
  const time = now.toISOString();
  return {
    id,
    name: 'New Rule',
    description: null,
    enabled: true,
    priority: 0,
    match_scope: 'REQUEST',
    condition_group: { logic: 'MATCH_ALL', conditions: [] },
    actions: [],
    created_at: time,
    updated_at: time,
    hit_count: 0,
    last_matched_at: null,
    version: 1,
  };
}

export function newCondition(): RuleCondition {
  return { field: { field: 'HOST' }, operator: 'EQUALS', value: '', case_insensitive: false };
}

export function defaultAction(type: ActionType): RuleAction {
  switch (type) {
    case 'BLOCK':
      return { type };
    case 'REDIRECT':
      return { type, to: '' };
    case 'MOCK_RESPONSE':
      return { type, spec: { status: 200, headers: [], body: '{}', content_type: 'application/json' } };
    case 'MODIFY_REQUEST_HEADERS':
    case 'MODIFY_RESPONSE_HEADERS':
      return { type, ops: [] };
    case 'MODIFY_REQUEST_BODY':
    case 'MODIFY_RESPONSE_BODY':
      return { type, replacement: { content: '', content_type: null } };
    case 'DELAY':
      return { type, ms: 500 };
    case 'THROTTLE':
      return { type, bytes_per_sec: 262144 };
  }
}

export function fieldNeedsName(field: string): boolean {
  return CONDITION_FIELDS.some((f) => f.value === field && f.named);
}

/** A field change: a named field keeps the previous name (or gets an empty one); others drop it. */
export function changeConditionField(previous: ConditionField, field: string): ConditionField {
  return fieldNeedsName(field) ? { field, name: previous.name ?? '' } : { field };
}

/** An op change: DELETE drops the value; ADD and REPLACE keep it, or start empty. */
export function changeHeaderOp(previous: HeaderOp, op: HeaderOp['op']): HeaderOp {
  if (op === 'DELETE') return { op, name: previous.name };
  return { op, name: previous.name, value: previous.value ?? '' };
}

/** The summary label of a condition's field: named fields carry their name in double quotes. */
export function conditionFieldLabel(field: ConditionField): string {
  const entry = CONDITION_FIELDS.find((f) => f.value === field.field);
  if (!entry) return field.field;
  return entry.named ? `${entry.label} "${field.name ?? ''}"` : entry.label;
}

export function operatorLabel(operator: string): string {
  return CONDITION_OPERATORS.find((o) => o.value === operator)?.label ?? operator;
}

export function actionSummary(action: RuleAction): string {
  switch (action.type) {
    case 'BLOCK':
      return 'Block the request';
    case 'REDIRECT':
      return `Redirect to ${action.to || '…'}`;
    case 'MOCK_RESPONSE':
      return `Return a mock ${action.spec.status} response`;
    case 'MODIFY_REQUEST_HEADERS':
      return `Modify request headers (${action.ops.length})`;
    case 'MODIFY_RESPONSE_HEADERS':
      return `Modify response headers (${action.ops.length})`;
    case 'MODIFY_REQUEST_BODY':
      return 'Replace request body';
    case 'MODIFY_RESPONSE_BODY':
      return 'Replace response body';
    case 'DELAY':
      return `Delay ${action.ms}ms`;
    case 'THROTTLE':
      return `Throttle to ${countText(action.bytes_per_sec, 'byte')}/sec`;
  }
}

/** "1 rule", "0 rules", "2 rules". */
export function ruleCountText(count: number): string {
  return countText(count, 'rule');
}

/** The list's second line: the first action's type in words, or "no action". */
export function firstActionLabel(rule: Rule): string {
  const first = rule.actions[0];
  return first ? first.type.replaceAll('_', ' ').toLowerCase() : 'no action';
}

/** The tester's headers text: one "Name: Value" per line, trimmed, blank lines dropped. */
export function parseHeaderLines(text: string): Header[] {
  return text
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '')
    .map((line) => {
      const colon = line.indexOf(':');
      if (colon < 0) return { name: line, value: '' };
      return { name: line.slice(0, colon).trim(), value: line.slice(colon + 1).trim() };
    });
}

/** Moves the item at `from` to `to`; the items in between shift by one. */
export function moveItem<T>(items: T[], from: number, to: number): T[] {
  const next = items.slice();
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved);
  return next;
}

/** A number field's value: the typed number, 0 when emptied. */
export function numberFromField(text: string): number {
  const value = Number(text);
  return text.trim() === '' || Number.isNaN(value) ? 0 : value;
}
