// Small layout pieces shared by the inspectors of the Traffic page.
import type { ReactNode } from 'react';

export const dash = (v: string | number | null | undefined) => (v == null || v === '' ? '—' : String(v));

export function Definitions({ items }: { items: [string, ReactNode][] }) {
  return (
    <dl className="grid grid-cols-[8rem_1fr] gap-x-3 gap-y-1 text-xs">
      {items.map(([k, v]) => (
        <div key={k} className="contents">
          <dt className="text-slate-400">{k}</dt>
          <dd className="break-all text-slate-800">{v}</dd>
        </div>
      ))}
    </dl>
  );
}

export function Heading({ children }: { children: ReactNode }) {
  return <h3 className="mb-1 mt-3 text-[11px] font-semibold uppercase tracking-wide text-slate-400 first:mt-0">{children}</h3>;
}
