// What the Diagnosis page derives from its findings: the visible ones, the severity groups, the
// summary of the active ones, and what an analysis of the session reads.
import type { Finding, FindingSeverity } from '../../api/types';
import { FINDING_SEVERITIES } from '../../components/FindingCard';
import { countText } from '../../lib/format';

/** How many of a session's newest requests the back end's session analysis checks one by one. */
export const SESSION_ANALYSIS_LIMIT = 500;

export interface SeverityGroup {
  severity: FindingSeverity;
  label: string;
  findings: Finding[];
}

export function visibleFindings(findings: Finding[], showDismissed: boolean): Finding[] {
  return showDismissed ? findings : findings.filter((f) => !f.dismissed);
}

// Non-empty groups in the order CRITICAL, HIGH, MEDIUM, LOW, INFO, each in list order.
export function severityGroups(visible: Finding[]): SeverityGroup[] {
  return FINDING_SEVERITIES.map((s) => ({ severity: s.id, label: s.label, findings: visible.filter((f) => f.severity === s.id) })).filter(
    (g) => g.findings.length > 0,
  );
}

export interface FindingSummary {
  total: number;
  byCategory: { category: string; count: number }[];  // in order of first occurrence
}

// Active findings: neither dismissed nor marked as not an issue, whatever is shown.
export function activeSummary(findings: Finding[]): FindingSummary {
  const byCategory: { category: string; count: number }[] = [];
  let total = 0;
  for (const f of findings) {
    if (f.dismissed || f.marked_not_an_issue) continue;
    total += 1;
    const entry = byCategory.find((c) => c.category === f.category);
    if (entry) entry.count += 1;
    else byCategory.push({ category: f.category, count: 1 });
  }
  return { total, byCategory };
}

export function activeFindingsText(total: number): string {
  return countText(total, 'active finding');
}

/** Said when an analysis cannot read the whole session; null when it can. */
export function analysisScopeText(sessionRequests: number): string | null {
  if (sessionRequests <= SESSION_ANALYSIS_LIMIT) return null;
  return `Analyze Session checks only the newest ${SESSION_ANALYSIS_LIMIT} of this session's ${sessionRequests.toLocaleString()} requests one by one.`;
}
