// Small pieces the Settings sections share: block headings, boxes and a status line with its dot.
import type { ReactNode } from 'react';

export function Heading({ children }: { children: ReactNode }) {
  return <h2 className="mb-2 text-sm font-semibold text-slate-800">{children}</h2>;
}

export function Box({ children, className = '', testId }: { children: ReactNode; className?: string; testId?: string }) {
  return (
    <div className={`rounded-lg border border-slate-200 bg-white p-4 ${className}`} data-testid={testId}>
      {children}
    </div>
  );
}

export function StatusLine({ dot, label, testId }: { dot: string; label: string; testId?: string }) {
  return (
    <Box className="flex items-center gap-2 text-sm">
      <span className={`h-2.5 w-2.5 rounded-full ${dot}`} />
      <span data-testid={testId}>{label}</span>
    </Box>
  );
}

export const primaryButton =
  'rounded-md bg-brand-600 px-3 py-1.5 text-sm font-medium text-white hover:bg-brand-700 disabled:opacity-50';
export const plainButton = 'rounded-md border border-slate-300 bg-white px-3 py-1.5 text-sm hover:bg-slate-50';
export const dangerOutlineButton =
  'rounded-md border border-rose-300 bg-white px-3 py-1.5 text-sm text-rose-700 hover:bg-rose-50 disabled:opacity-50';
