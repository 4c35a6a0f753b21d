import { describe, expect, it } from 'vitest';
import {
  actionSummary,
  changeConditionField,
  changeHeaderOp,
  conditionFieldLabel,
  defaultAction,
  firstActionLabel,
  moveItem,
  newRule,
  numberFromField,
  parseHeaderLines,
  ruleCountText,
  type RuleAction,
} from './rules';

describe('rule texts', () => {
  it.each([
    [0, '0 rules'],
    [1, '1 rule'],
    [2, '2 rules'],
  ])('counts %i as %s', (count, text) => expect(ruleCountText(count)).toBe(text));

  it.each<[RuleAction, string]>([
    [{ type: 'BLOCK' }, 'Block the request'],
    [{ type: 'REDIRECT', to: '' }, 'Redirect to …'],
    [{ type: 'REDIRECT', to: 'https://x.test/' }, 'Redirect to https://x.test/'],
    [defaultAction('MOCK_RESPONSE'), 'Return a mock 200 response'],
    [{ type: 'MODIFY_REQUEST_HEADERS', ops: [{ op: 'ADD', name: 'a', value: '' }] }, 'Modify request headers (1)'],
    [defaultAction('MODIFY_RESPONSE_HEADERS'), 'Modify response headers (0)'],
    [defaultAction('MODIFY_REQUEST_BODY'), 'Replace request body'],
    [defaultAction('MODIFY_RESPONSE_BODY'), 'Replace response body'],
    [defaultAction('DELAY'), 'Delay 500ms'],
    [defaultAction('THROTTLE'), 'Throttle to 262,144 bytes/sec'],
    [{ type: 'THROTTLE', bytes_per_sec: 1 }, 'Throttle to 1 byte/sec'],
    [{ type: 'THROTTLE', bytes_per_sec: 0 }, 'Throttle to 0 bytes/sec'],
  ])('summarises %j', (action, text) => expect(actionSummary(action)).toBe(text));

  it.each([
    [{ field: 'HOST' }, 'Host'],
    [{ field: 'REQUEST_HEADER', name: 'X-Trace' }, 'Request header "X-Trace"'],
    [{ field: 'QUERY_PARAMETER', name: 'q' }, 'Query parameter "q"'],
    [{ field: 'CONTENT_TYPE' }, 'Content-Type'],
  ])('labels %j', (field, text) => expect(conditionFieldLabel(field)).toBe(text));

  it('names the first action of a rule', () => {
    const rule = newRule('r');
    expect(firstActionLabel(rule)).toBe('no action');
    rule.actions = [defaultAction('MOCK_RESPONSE'), defaultAction('BLOCK')];
    expect(firstActionLabel(rule)).toBe('mock response');
  });
});

describe('editor changes', () => {
  it.each([
    [{ field: 'REQUEST_HEADER', name: 'X-Trace' }, 'QUERY_PARAMETER', { field: 'QUERY_PARAMETER', name: 'X-Trace' }],
    [{ field: 'REQUEST_HEADER', name: 'X-Trace' }, 'HOST', { field: 'HOST' }],
    [{ field: 'HOST' }, 'RESPONSE_HEADER', { field: 'RESPONSE_HEADER', name: '' }],
  ])('field %j to %s', (before, field, after) => expect(changeConditionField(before, field)).toEqual(after));

  it('drops a header value on DELETE and starts empty again', () => {
    const deleted = changeHeaderOp({ op: 'REPLACE', name: 'A', value: 'v' }, 'DELETE');
    expect(deleted).toEqual({ op: 'DELETE', name: 'A' });
    expect(changeHeaderOp(deleted, 'REPLACE')).toEqual({ op: 'REPLACE', name: 'A', value: '' });
    expect(changeHeaderOp({ op: 'ADD', name: 'A', value: 'v' }, 'REPLACE')).toEqual({ op: 'REPLACE', name: 'A', value: 'v' });
  });

  it('gives a fresh default action, nothing carried over', () => {
    expect(defaultAction('DELAY')).toEqual({ type: 'DELAY', ms: 500 });
  });

  it.each([
    ['12', 12],
    ['', 0],
    ['  ', 0],
    ['abc', 0],
  ])('reads number field %j as %i', (text, value) => expect(numberFromField(text)).toBe(value));

  it.each([
    [['a', 'b', 'c'], 2, 0, ['c', 'a', 'b']],
    [['a', 'b', 'c'], 0, 2, ['b', 'c', 'a']],
    [['a', 'b', 'c'], 1, 1, ['a', 'b', 'c']],
  ])('moves %j from %i to %i', (items, from, to, after) => expect(moveItem(items, from, to)).toEqual(after));
});

describe('tester headers', () => {
  it.each([
    ['X-A: b: c', [{ name: 'X-A', value: 'b: c' }]],
    ['NoColon', [{ name: 'NoColon', value: '' }]],
    ['\n  A :  1  \n\n B:2', [{ name: 'A', value: '1' }, { name: 'B', value: '2' }]],
    ['', []],
  ])('parses %j', (text, headers) => expect(parseHeaderLines(text)).toEqual(headers));
});

describe('new rule', () => {
  it('has the defaults the page saves as is', () => {
    const rule = newRule('6f1c2b1e-0b7e-4a55-9d3c-2f1e8d9a7b10', new Date('2025-03-01T08:30:00Z'));
    expect(rule).toMatchObject({
      name: 'New Rule',
      description: null,
      enabled: true,
      priority: 0,
      match_scope: 'REQUEST',
      condition_group: { logic: 'MATCH_ALL', conditions: [] },
      actions: [],
      created_at: '2025-03-01T08:30:00.000Z',
      hit_count: 0,
      last_matched_at: null,
      version: 1,
    });
  });
});
