import { describe, expect, it } from 'vitest';
import type { AssistantAnswer } from '../../api/types';
import { evidenceHeading, intentTag, pushHistory, type HistoryEntry } from './assistantView';

const answer: AssistantAnswer = { matched_intent: 'unrecognized', summary: '', findings: [], suggested_actions: [] };

describe('assistant view', () => {
  it.each([[1, 'Evidence (1 finding)'], [3, 'Evidence (3 findings)']])('%i findings: %s', (n, text) => {
    expect(evidenceHeading(n)).toBe(text);
  });
  it.each([['summarize_session', 'matched: summarize session'], ['privacy_security', 'matched: privacy security']])(
    '%s shows as %s',
    (intent, tag) => expect(intentTag(intent)).toBe(tag),
  );
  it('keeps the 20 newest questions, repeats included', () => {
    let history: HistoryEntry[] = [];
    for (let i = 1; i <= 21; i += 1) history = pushHistory(history, { question: `q${i === 21 ? 20 : i}`, answer }, 20);
    expect(history).toHaveLength(20);
    expect(history[0].question).toBe('q20');
    expect(history[1].question).toBe('q20');
    expect(history.at(-1)?.question).toBe('q2');
  });
});
