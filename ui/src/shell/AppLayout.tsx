import { NavLink, Outlet } from 'react-router-dom';
import { NAV_ITEMS } from './navigation';
import { Notices } from './Notices';
import { ProxySafetyBanner } from './ProxySafetyBanner';
import { StatusFooter } from './StatusFooter';

function Sidebar() {
  return (
    <nav className="flex w-52 shrink-0 flex-col border-r border-slate-200 bg-white" aria-label="Main">
      <div className="flex items-center gap-2 px-4 py-4">
        <span className="h-2.5 w-2.5 rounded-full bg-brand-500" />
        <span className="text-sm font-semibold tracking-wide text-slate-900">Norvanta</span>
      </div>
      <ul className="flex flex-col gap-0.5 px-2">
        {NAV_ITEMS.map((item) => (
          <li key={item.to}>
            <NavLink
              to={item.to}
              end={item.end}
              className={({ isActive }) =>
                `block rounded-md px-3 py-1.5 text-sm transition-colors ${
                  isActive ? 'bg-brand-50 font-medium text-brand-700' : 'text-slate-600 hover:bg-slate-100'
                }`
              }
            >
              {item.label}
            </NavLink>
          </li>
        ))}
      </ul>
    </nav>
  );
}

export function AppLayout() {
  return (
    <div className="flex h-full w-full overflow-hidden">
      <Sidebar />
      <div className="flex min-w-0 flex-1 flex-col">
        <ProxySafetyBanner />
        <main className="min-h-0 flex-1 overflow-hidden">
          <Outlet />
        </main>
        <Notices />
        <StatusFooter />
      </div>
    </div>
  );
}
