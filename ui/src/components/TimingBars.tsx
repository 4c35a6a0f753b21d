import type { Timing } from '../api/types';
import { formatMs } from '../lib/format';

const PHASES: [keyof Timing, string][] = [
  ['dns_ms', 'DNS'],
  ['connect_ms', 'TCP'],
  ['tls_ms', 'TLS'],
  ['request_ms', 'Request'],
  ['waiting_ms', 'TTFB'],
  ['response_ms', 'Download'],
];

/** Scale of the bars: the total when known, else the sum of the phases that are present. */
export function timingScale(timing: Timing): number {
  if (timing.total_ms != null) return timing.total_ms;
  return PHASES.reduce((sum, [key]) => sum + (timing[key] ?? 0), 0);
}

export function TimingBars({ timing }: { timing: Timing }) {
  const scale = timingScale(timing);
  return (
    <div className="flex flex-col gap-1.5 text-xs" data-testid="timing-bars">
      {PHASES.map(([key, label]) => {
        const value = timing[key];
        const fraction = value == null || scale === 0 ? 0 : value / scale;
        return (
          <div key={key} className="flex items-center gap-2">
            <span className="w-16 shrink-0 text-slate-500">{label}</span>
            <div className="relative h-2.5 flex-1 rounded bg-slate-100">
              {value != null && (
                <div
                  className="absolute inset-y-0 left-0 rounded bg-brand-500"
                  style={{ width: `${Math.min(100, fraction * 100)}%` }}
                  data-phase={label}
                />
              )}
            </div>
            <span className="w-16 shrink-0 text-right font-mono text-slate-700">{formatMs(value, '—')}</span>
          </div>
        );
      })}
      <div className="flex items-center gap-2 border-t border-slate-100 pt-1.5 font-medium">
        <span className="w-16 shrink-0 text-slate-700">Total</span>
        <span className="flex-1" />
        <span className="w-16 shrink-0 text-right font-mono text-slate-900">{formatMs(timing.total_ms, '—')}</span>
      </div>
    </div>
  );
}
