// The tabs wrap onto a second line rather than scroll: a scroll bar drawn over the labels (as the
// desktop window's overlay scroll bars are) would take the clicks meant for the tabs.
export function TabBar({ tabs, active, onChange }: { tabs: string[]; active: string; onChange: (tab: string) => void }) {
  return (
    <div role="tablist" className="flex shrink-0 flex-wrap gap-1 border-b border-slate-200 px-2">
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
