// The page of an address that names no page: says so and links to every page.
import { Link, useLocation } from 'react-router-dom';
import { NAV_ITEMS } from './navigation';

export function NotFoundPage() {
  const { pathname } = useLocation();
  return (
    <div className="flex h-full flex-col items-center justify-center gap-3 p-8 text-center">
      <h1 className="text-lg font-semibold text-slate-900">Page not found</h1>
      <p className="text-sm text-slate-500">
        There is no page at <span className="font-mono">{pathname}</span>. Choose one of these:
      </p>
      <ul className="flex flex-wrap justify-center gap-2">
        {NAV_ITEMS.map((item) => (
          <li key={item.to}>
            <Link to={item.to} className="rounded-md border border-slate-300 px-3 py-1.5 text-sm text-brand-700 hover:bg-slate-50">
              {item.label}
            </Link>
          </li>
        ))}
      </ul>
    </div>
  );
}
