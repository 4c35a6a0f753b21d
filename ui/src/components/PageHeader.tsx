import { useState, type ReactNode } from 'react';
import { SearchBox } from './SearchBox';

export function PageHeader({ title, subtitle, actions }: { title: string; subtitle?: string; actions?: ReactNode }) {
  // The header's search text belongs to the header alone; nothing reads it.
  const [search, setSearch] = useState('');
  return (
    <header className="flex shrink-0 items-center justify-between gap-4 border-b border-slate-200 px-6 py-3">
      <div className="min-w-0">
        <h1 className="text-lg font-semibold text-slate-900">{title}</h1>
        {subtitle && <p className="mt-0.5 text-sm text-slate-500">{subtitle}</p>}
      </div>
      <div className="flex items-center gap-3">
        <div className="w-64">
          <SearchBox value={search} onChange={setSearch} placeholder="Search Norvanta…" />
        </div>
        {actions}
      </div>
    </header>
  );
}
