function look(status: number): { glyph: string; label: string; className: string } {
  if (status >= 500) return { glyph: '×', label: 'Server error', className: 'bg-rose-50 text-rose-700 border-rose-200' };
  if (status >= 400) return { glyph: '!', label: 'Client error', className: 'bg-amber-50 text-amber-800 border-amber-200' };
  if (status >= 300) return { glyph: '→', label: 'Redirect', className: 'bg-sky-50 text-sky-700 border-sky-50' };
  if (status >= 200) return { glyph: '✓', label: 'Success', className: 'bg-brand-50 text-brand-700 border-brand-200' };
  return { glyph: '•', label: 'Informational', className: 'bg-slate-100 text-slate-600 border-slate-200' };
}

export function StatusBadge({ status }: { status: number | null }) {
  if (status == null) return <span className="text-slate-400">— in flight</span>;
  const { glyph, label, className } = look(status);
  return (
    <span className={`inline-flex items-center gap-1 rounded border px-1.5 font-mono text-xs leading-5 ${className}`}>
      <span aria-hidden="true">{glyph}</span>
      {status}
      <span className="sr-only">{label}</span>
    </span>
  );
}
