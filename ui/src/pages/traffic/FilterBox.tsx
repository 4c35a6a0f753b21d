import { useState, type RefObject } from 'react';
import { filterTokenProblem, parseFilterTokens, removeFilterToken } from '../../lib/filterTokens';

const EXAMPLE_HOST = 'host:api.example.com';
const EXAMPLE_TOKENS = [
  'status:500',
  'method:POST',
  EXAMPLE_HOST,
  'type:json',
  'protocol:http2',
  'scheme:https',
  'slow:1000',
  'size:1mb',
  'error:true',
  'bookmark:true',
];

export function FilterBox({
  value,
  onChange,
  inputRef,
}: {
  value: string;
  onChange: (text: string) => void;
  inputRef?: RefObject<HTMLInputElement>;
}) {
  const [focused, setFocused] = useState(false);
  const tokens = parseFilterTokens(value);
  return (
    <div className="flex flex-col gap-1.5">
      <input
        ref={inputRef}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        onFocus={() => setFocused(true)}
        onBlur={() => setFocused(false)}
        placeholder={`Filter… e.g. status:500 method:POST ${EXAMPLE_HOST}`}
        aria-label="Filter traffic"
        className="w-full rounded-md border border-slate-300 px-2.5 py-1.5 font-mono text-xs outline-none focus:border-brand-400 focus:ring-2 focus:ring-brand-100"
      />
      {tokens.length > 0 ? (
        <div className="flex min-h-5 flex-wrap items-center gap-1" data-testid="filter-chips">
          {tokens.map((token, i) => {
            const problem = filterTokenProblem(token);
            return (
              <span
                key={`${i}-${token.key}`}
                data-invalid={problem !== null}
                title={problem ? `Not applied: ${problem}` : undefined}
                className={`inline-flex items-center gap-1 rounded px-1.5 py-0.5 font-mono text-[11px] ${
                  problem ? 'bg-rose-50 text-rose-700 line-through decoration-rose-400' : 'bg-brand-50 text-brand-700'
                }`}
              >
                {problem && <span aria-hidden="true">⚠</span>}
                {token.key}:{token.value}
                <button
                  type="button"
                  aria-label={`Remove ${token.key} filter`}
                  onClick={() => onChange(removeFilterToken(value, i))}
                  className={problem ? 'text-rose-600 hover:text-rose-800' : 'text-brand-600 hover:text-brand-800'}
                >
                  ×
                </button>
              </span>
            );
          })}
          {tokens.map((token, i) => {
            const problem = filterTokenProblem(token);
            return problem ? (
              <span key={`problem-${i}`} className="text-[11px] text-rose-700" data-testid="filter-problem">
                {token.key}:{token.value} is not applied: {problem}.
              </span>
            ) : null;
          })}
        </div>
      ) : (
        // The examples' line is always there, empty without the focus: a click that takes the focus
        // away must not move what lies under the pointer before the click lands.
        <div className="flex h-5 items-center gap-1.5 overflow-hidden whitespace-nowrap font-mono text-[11px] text-slate-400" data-testid="filter-examples">
          {focused && EXAMPLE_TOKENS.map((t) => <span key={t}>{t}</span>)}
        </div>
      )}
    </div>
  );
}
