export function SearchBox({
  value,
  onChange,
  placeholder = 'Search…',
  shortcutHint = 'Ctrl/⌘ K',
}: {
  value: string;
  onChange: (text: string) => void;
  placeholder?: string;
  shortcutHint?: string;
}) {
  return (
    <div className="flex items-center gap-2 rounded-md border border-slate-300 bg-white px-2.5 py-1.5">
      <svg className="h-4 w-4 shrink-0 text-slate-400" viewBox="0 0 16 16" fill="none" aria-hidden="true">
        <circle cx="7" cy="7" r="4.5" stroke="currentColor" strokeWidth="1.5" />
        <path d="M10.5 10.5L14 14" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" />
      </svg>
      <input
        className="min-w-0 flex-1 border-0 bg-transparent text-sm text-slate-800 outline-none placeholder:text-slate-400"
        value={value}
        placeholder={placeholder}
        onChange={(e) => onChange(e.target.value)}
      />
      <span className="rounded border border-slate-200 px-1.5 py-0.5 text-[10px] text-slate-400">{shortcutHint}</span>
    </div>
  );
}
