export function TabBar({ tabs, active, onChange }: { tabs: string[]; active: string; onChange: (tab: string) => void }) {
  return (
    <div role="tablist" className="flex shrink-0 gap-1 overflow-x-auto border-b border-slate-200 px-2">
      {tabs.map((tab) => (
        <button
          key={tab}
          type="button"
          role="tab"
          aria-selected={tab === active}
          onClick={() => onChange(tab)}
          className={`-mb-px whitespace-nowrap rounded-t border-b-2 px-2.5 py-1.5 text-xs transition-colors ${
            tab === active
              ? 'border-brand-500 bg-brand-50 font-medium text-brand-700'
              : 'border-transparent text-slate-500 hover:text-slate-700'
          }`}
        >
          {tab}
        </button>
      ))}
    </div>
  );
}
