// The command client carries rules as plain JSON objects; the page works on the typed shapes of
// lib/rules. These two casts are the only place the two meet.
import type { Rule as RuleRecord } from '../../api/types';
import type { Rule } from '../../lib/rules';

export const toRecord = (rule: Rule): RuleRecord => rule as unknown as RuleRecord;
export const fromRecord = (record: RuleRecord): Rule => record as unknown as Rule;
