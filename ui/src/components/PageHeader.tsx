import { useState, type ReactNode } from 'react';
import { SearchBox } from './SearchBox';

export function PageHeader({
  title,
  subtitle,
  actions,
  context,
}: {
  title: string;
  subtitle?: string;
  actions?: ReactNode;
  /** What the page shows, beside the title (the Traffic page's session). */
  context?: ReactNode;
}) {
  // The header's search text belongs to the header alone; nothing reads it.
  const [search, setSearch] = useState('');
  return (
    <header className="flex shrink-0 flex-wrap items-center justify-between gap-x-4 gap-y-2 border-b border-slate-200 px-6 py-3">
      <div className="min-w-[16rem] flex-1">
        <div className="flex min-w-0 items-baseline gap-3">
          <h1 className="text-lg font-semibold text-slate-900">{title}</h1>
          {context}
        </div>
        {subtitle && <p className="mt-0.5 text-sm text-slate-500">{subtitle}</p>}
      </div>
      {/* The actions keep their size (no label wraps or is cut); when they do not fit beside the
          title they move, whole, to a line of their own. */}
      <div className="flex shrink-0 items-center gap-3 whitespace-nowrap">
        <div className="w-64">
          <SearchBox value={search} onChange={setSearch} placeholder="Search Norvanta…" />
        </div>
        {actions}
      </div>
    </header>
  );
}
