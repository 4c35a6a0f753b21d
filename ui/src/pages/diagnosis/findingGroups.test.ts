import { describe, expect, it } from 'vitest';
import type { Finding, FindingSeverity } from '../../api/types';
import { activeFindingsText, activeSummary, analysisScopeText, severityGroups, visibleFindings } from './findingGroups';

function finding(id: string, severity: FindingSeverity, category: string, dismissed = false, notAnIssue = false): Finding {
  return {
    id, severity, category, title: id, summary: '', facts: [], inferences: [], recommendations: [], confidence: null,
    related_request_ids: [], occurrence_count: 1, dismissed, marked_not_an_issue: notAnIssue,
  };
}

const list = [
  finding('a', 'LOW', 'PERFORMANCE'),
  finding('b', 'CRITICAL', 'SECURITY', true),
  finding('c', 'LOW', 'AUTH', false, true),
  finding('d', 'INFO', 'PERFORMANCE'),
  finding('e', 'HIGH', 'AUTH'),
];

describe('diagnosis derivations', () => {
  it.each([
    [false, [['HIGH', 'e'], ['LOW', 'a,c'], ['INFO', 'd']]],
    [true, [['CRITICAL', 'b'], ['HIGH', 'e'], ['LOW', 'a,c'], ['INFO', 'd']]],
  ])('groups with show dismissed %s', (show, expected) => {
    const groups = severityGroups(visibleFindings(list, show as boolean));
    expect(groups.map((g) => [g.severity, g.findings.map((f) => f.id).join(',')])).toEqual(expected);
  });

  it('summarises the active findings by category in first-seen order', () => {
    expect(activeSummary(list)).toEqual({ total: 3, byCategory: [{ category: 'PERFORMANCE', count: 2 }, { category: 'AUTH', count: 1 }] });
    expect(activeSummary([list[1]])).toEqual({ total: 0, byCategory: [] });
  });

  it.each([[0, '0 active findings'], [1, '1 active finding'], [2, '2 active findings']])('%i reads %s', (n, text) => {
    expect(activeFindingsText(n)).toBe(text);
  });

  it.each([
    [0, null],
    [500, null],
    [501, "Analyze Session checks only the newest 500 of this session's 501 requests one by one."],
    [3920, "Analyze Session checks only the newest 500 of this session's 3,920 requests one by one."],
  ])('a session of %i requests: %s', (n, text) => {
    expect(analysisScopeText(n)).toBe(text);
  });
});
