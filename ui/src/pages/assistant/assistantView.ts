// The AI Assistant page's fixed texts and its small derivations.
import type { AssistantAnswer } from '../../api/types';
import { countText } from '../../lib/format';

export const HISTORY_LIMIT = 20;
export const QUICK_ACTIONS = ['Find performance bottlenecks', 'Find suspicious requests', 'Summarize this session'];

export interface HistoryEntry {
  question: string;
  answer: AssistantAnswer;
}

// The new entry first, then the older ones, cut to `limit`.
export function pushHistory(entries: HistoryEntry[], entry: HistoryEntry, limit: number): HistoryEntry[] {
  return [entry, ...entries].slice(0, limit);
}

export function evidenceHeading(count: number): string {
  return `Evidence (${countText(count, 'finding')})`;
}

export function intentTag(intent: string): string {
  return `matched: ${intent.replace(/_/g, ' ')}`;
}
