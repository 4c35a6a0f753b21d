// The right column: tries the edited rule, unsaved changes included, against a sample request with
// `test_rule`. Nothing is sent over the network; the back end only evaluates.
import { useState } from 'react';
import { api } from '../../api';
import type { RuleTestSample as SampleRecord } from '../../api/types';
import { parseHeaderLines, type Rule, type RuleTestResult, type RuleTestSample } from '../../lib/rules';
import { toRecord } from './records';
import { RefusalText, refusalOf, type Refusal } from './Refusal';

const METHODS = ['GET', 'POST', 'PUT', 'PATCH', 'DELETE', 'HEAD', 'OPTIONS'];

const defaultTestSample: RuleTestSample = {
  method: 'GET',
  url: 'https://api.example.com/payment',
  headers: [],
  query_params: [],
  body: null,
  status: null,
  response_headers: null,
  response_body: null,
};

const field = 'w-full rounded border border-slate-200 px-2 py-1 text-xs';

export function RuleTester({ rule }: { rule: Rule }) {
  const [sample, setSample] = useState<RuleTestSample>(defaultTestSample);
  const [headersText, setHeadersText] = useState('');
  const [result, setResult] = useState<RuleTestResult | null>(null);
  const [error, setError] = useState<Refusal | null>(null);
  const [testing, setTesting] = useState(false);

  const runTest = async () => {
    setTesting(true);
    setError(null);
    try {
      const sent = { ...sample, headers: parseHeaderLines(headersText) };
      const tested = await api.testRule(toRecord(rule), sent as unknown as SampleRecord);
      setResult(tested as unknown as RuleTestResult);
    } catch (e) {
      setError(refusalOf(e));
      setResult(null);
    } finally {
      setTesting(false);
    }
  };

  const canTest = !testing && rule.condition_group.conditions.length > 0 && rule.actions.length > 0;
  return (
    <div className="h-full space-y-3 overflow-auto p-4 text-xs" data-testid="rule-tester">
      <div>
        <h3 className="text-sm font-semibold text-slate-800">Rule Tester</h3>
        <p className="text-slate-400">Evaluates rules only — never sends a real request.</p>
      </div>
      <label className="block space-y-1">
        <span>Method</span>
        <select className={field} value={sample.method} onChange={(e) => setSample({ ...sample, method: e.target.value })}>
          {METHODS.map((m) => (
            <option key={m}>{m}</option>
          ))}
        </select>
      </label>
      <label className="block space-y-1">
        <span>URL</span>
        <input className={field} value={sample.url} onChange={(e) => setSample({ ...sample, url: e.target.value })} />
      </label>
      <label className="block space-y-1">
        <span>Headers (one per line, "Name: Value")</span>
        <textarea
          rows={3}
          className={`${field} font-mono`}
          placeholder="Content-Type: application/json"
          value={headersText}
          onChange={(e) => setHeadersText(e.target.value)}
        />
      </label>
      <label className="block space-y-1">
        <span>Body</span>
        <textarea
          rows={3}
          className={field}
          value={sample.body ?? ''}
          onChange={(e) => setSample({ ...sample, body: e.target.value === '' ? null : e.target.value })}
        />
      </label>
      <label className="block space-y-1">
        <span>Response status (optional, for response-scoped rules)</span>
        <input
          type="number"
          className={field}
          value={sample.status ?? ''}
          onChange={(e) => setSample({ ...sample, status: e.target.value === '' ? null : Number(e.target.value) })}
        />
      </label>
      <button
        className="rounded bg-brand-500 px-3 py-1.5 font-medium text-white hover:bg-brand-600 disabled:opacity-50"
        disabled={!canTest}
        onClick={runTest}
      >
        {testing ? 'Testing…' : 'Test Rule'}
      </button>
      {error && (
        <div className="flex flex-col gap-1 rounded border border-red-200 bg-red-50 p-2 text-red-700" data-testid="tester-error">
          <RefusalText refusal={error} testId="tester-error-reason" />
        </div>
      )}
      {result && (
        <div className="space-y-2 rounded bg-slate-50 p-2" data-testid="tester-result">
          <div>
            Matched: <span className="font-semibold">{result.matched ? '✓ Yes' : '✕ No'}</span>
          </div>
          <div>
            Final outcome: <span className="font-semibold">{result.disposition}</span>
          </div>
          <div>
            Conditions:
            <ul className="list-disc pl-5">
              {result.condition_results.map((text, i) => (
                <li key={i}>{text}</li>
              ))}
            </ul>
          </div>
          {result.rule_effects.length > 0 && (
            <div>
              Actions:
              <ul className="list-disc pl-5">
                {result.rule_effects.map((text, i) => (
                  <li key={i}>{text}</li>
                ))}
              </ul>
            </div>
          )}
        </div>
      )}
    </div>
  );
}
