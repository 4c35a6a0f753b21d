import { useState, type ReactNode } from 'react';
import { SearchBox } from './SearchBox';

export function PageHeader({ title, subtitle, actions }: { title: string; subtitle?: string; actions?: ReactNode }) {
  // The header's search text belongs to the header alone; nothing reads it.
  const [search, setSearch] = useState('');
  return (
    <header className="flex shrink-0 items-center justify-between gap-4 border-b border-slate-200 px-6 py-3">
      <div className="min-w-0 flex-1">
        <h1 className="text-lg font-semibold text-slate-900">{title}</h1>
        {subtitle && <p className="mt-0.5 text-sm text-slate-500">{subtitle}</p>}
      </div>
      {/* The actions keep their size (no label wraps or is cut); the search box gives way first. */}
      <div className="flex shrink-0 items-center gap-3 whitespace-nowrap">
        <div className="w-40 xl:w-64">
          <SearchBox value={search} onChange={setSearch} placeholder="Search Norvanta…" />
        </div>
        {actions}
      </div>
    </header>
  );
}
