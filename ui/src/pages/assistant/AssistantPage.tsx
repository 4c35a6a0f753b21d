// AI Assistant: questions about the captured traffic answered by the local, rule-based
// assistant, with the findings behind each answer and the last 20 questions kept in memory.
// Questions about "this request" are about the event last selected on the Traffic page.
import { useState, type KeyboardEvent } from 'react';
import { useNavigate } from 'react-router-dom';
import { api } from '../../api';
import type { AssistantAnswer } from '../../api/types';
import { ActionError } from '../../components/ActionError';
import { EmptyState } from '../../components/EmptyState';
import { FindingCard } from '../../components/FindingCard';
import { PageHeader } from '../../components/PageHeader';
import { useCallScope } from '../../lib/callScope';
import { errorMessage } from '../../lib/format';
import { lastSelectedRequest } from '../../lib/selectedRequest';
import { useSessionList } from '../../lib/useSessionList';
import { openTrafficEvent } from '../../shell/navigation';
import { evidenceHeading, HISTORY_LIMIT, intentTag, pushHistory, QUICK_ACTIONS, type HistoryEntry } from './assistantView';

export function AssistantPage() {
  const navigate = useNavigate();
  const [sessionId, setSessionId] = useState<string | null>(null);
  const { sessions, error: sessionsError } = useSessionList((list) =>
    setSessionId((current) => current ?? list[0]?.id ?? null),
  );
  const [question, setQuestion] = useState('');
  const [asking, setAsking] = useState(false);
  const [answer, setAnswer] = useState<AssistantAnswer | null>(null);
  const [error, setError] = useState<string | null>(null);
  const calls = useCallScope();
  const [history, setHistory] = useState<HistoryEntry[]>([]);
  const selected = lastSelectedRequest();

  const ask = async (text: string) => {
    if (text.trim() === '') return;
    setAsking(true);
    setError(null);
    try {
      const result = await api.askAiAssistant(text, sessionId, selected?.id ?? null, calls.lifetime());
      setAnswer(result);
      setHistory((entries) => pushHistory(entries, { question: text, answer: result }, HISTORY_LIMIT));
    } catch (e) {
      setError(errorMessage(e));
    } finally {
      setAsking(false);
    }
  };

  const askTyped = () => {
    const text = question;
    setQuestion('');
    void ask(text);
  };
  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') askTyped();
  };

  return (
    <div className="flex h-full flex-col overflow-hidden">
      <PageHeader title="AI Assistant" subtitle="Local, rule-based analysis over captured traffic — never sent anywhere" />
      <div className="flex min-h-0 flex-1">
        <div className="flex min-w-0 flex-1 flex-col gap-3 overflow-auto p-6">
          <div className="flex items-center gap-3">
            <select
              aria-label="Session"
              value={sessionId ?? ''}
              onChange={(e) => setSessionId(e.target.value === '' ? null : e.target.value)}
              className="rounded border border-slate-300 px-2 py-1 text-sm"
            >
              <option value="">All sessions</option>
              {sessions.map((s) => (
                <option key={s.id} value={s.id}>
                  {s.metadata.name}
                </option>
              ))}
            </select>
            <span className="rounded-full bg-brand-50 px-2 py-0.5 text-xs text-brand-700">🔒 Local Only — nothing captured is ever sent anywhere</span>
          </div>
          <ActionError message={sessionsError} />
          <p className="text-xs text-slate-500" data-testid="selected-request">
            {selected
              ? `Selected request (from Traffic): ${selected.method} ${selected.url}`
              : 'No request selected in Traffic — questions about a request need one.'}
          </p>
          <div className="flex flex-wrap gap-2">
            {QUICK_ACTIONS.map((action) => (
              <button
                key={action}
                type="button"
                disabled={asking}
                onClick={() => void ask(action)}
                className="rounded-full border border-slate-300 px-3 py-1 text-sm text-slate-700 hover:bg-slate-50 disabled:opacity-50"
              >
                {action}
              </button>
            ))}
          </div>
          <div className="flex gap-2">
            <input
              value={question}
              onChange={(e) => setQuestion(e.target.value)}
              onKeyDown={onKey}
              placeholder='Ask e.g. "Why is this API slow?" or "Summarize this session"'
              className="flex-1 rounded border border-slate-300 px-2 py-1 text-sm"
            />
            <button
              type="button"
              onClick={askTyped}
              disabled={asking || question.trim() === ''}
              className="rounded bg-brand-600 px-3 py-1.5 text-sm font-medium text-white hover:bg-brand-700 disabled:opacity-50"
            >
              {asking ? 'Analyzing…' : 'Ask'}
            </button>
          </div>
          {error && <p className="text-sm text-rose-600">{error}</p>}
          {!answer && !asking && (
            <EmptyState
              title="Ask a question about your captured traffic"
              description='Try a Quick Action above, or ask something like "Explain this 401 error" after selecting a request in Traffic.'
            />
          )}
          {answer && (
            <>
              <section className="rounded-lg border border-slate-200 bg-white p-4" data-testid="assistant-answer">
                <div className="flex items-center justify-between">
                  <h2 className="text-sm font-semibold text-slate-800">Summary</h2>
                  <span className="rounded bg-slate-100 px-1.5 text-[11px] uppercase text-slate-500">{intentTag(answer.matched_intent)}</span>
                </div>
                <p className="mt-1 text-sm text-slate-700">{answer.summary}</p>
                {answer.suggested_actions.length > 0 && (
                  <div className="mt-2 flex flex-wrap gap-1">
                    {answer.suggested_actions.map((a) => (
                      <span key={a} className="rounded-full bg-slate-100 px-2 py-0.5 text-xs text-slate-600">
                        {a}
                      </span>
                    ))}
                  </div>
                )}
              </section>
              {answer.findings.length > 0 && (
                <section className="flex flex-col gap-2">
                  <h3 className="text-sm font-semibold text-slate-700">{evidenceHeading(answer.findings.length)}</h3>
                  {answer.findings.map((f) => (
                    <FindingCard key={f.id} finding={f} onOpenRequest={(id) => openTrafficEvent(navigate, id)} />
                  ))}
                </section>
              )}
            </>
          )}
        </div>
        <aside className="flex w-72 shrink-0 flex-col gap-2 overflow-auto border-l border-slate-200 bg-white p-4">
          <div className="flex items-center justify-between">
            <h2 className="text-sm font-semibold text-slate-800">Recent Questions</h2>
            {history.length > 0 && (
              <button
                type="button"
                onClick={() => {
                  setHistory([]);
                  setAnswer(null);
                }}
                className="rounded bg-slate-100 px-2 py-0.5 text-xs text-slate-600"
              >
                Clear
              </button>
            )}
          </div>
          {history.length === 0 ? (
            <p className="text-xs text-slate-400">Nothing asked yet this session.</p>
          ) : (
            history.map((entry, i) => (
              <button
                key={i}
                type="button"
                data-testid="history-entry"
                onClick={() => setAnswer(entry.answer)}
                className="w-full rounded px-2 py-1 text-left text-sm text-slate-700 hover:bg-slate-50"
              >
                {entry.question}
              </button>
            ))
          )}
        </aside>
      </div>
    </div>
  );
}
