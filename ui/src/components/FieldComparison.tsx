// Two events' fields side by side; a row whose values differ is tinted.

interface FieldComparisonProps {
  left: [string, string][];
  right: [string, string][];
  secondLabel: string;
  fieldWidthClass: string;
  className: string;
}

export function FieldComparison({ left, right, secondLabel, fieldWidthClass, className }: FieldComparisonProps) {
  return (
    <table className={`w-full table-fixed border-collapse text-xs ${className}`}>
      <thead>
        <tr className="text-left text-[11px] uppercase tracking-wide text-slate-400">
          <th className={`${fieldWidthClass} border border-slate-200 px-2 py-1`}>Field</th>
          <th className="border border-slate-200 px-2 py-1">Original</th>
          <th className="border border-slate-200 px-2 py-1">{secondLabel}</th>
        </tr>
      </thead>
      <tbody>
        {left.map(([field, a], i) => {
          const b = right[i]?.[1] ?? '';
          const tint = a !== b ? 'bg-rose-50' : '';
          return (
            <tr key={field}>
              <td className="border border-slate-200 px-2 py-1 text-slate-600">{field}</td>
              <td className={`whitespace-pre-wrap break-all border border-slate-200 px-2 py-1 font-mono ${tint}`}>{a || '—'}</td>
              <td className={`whitespace-pre-wrap break-all border border-slate-200 px-2 py-1 font-mono ${tint}`}>{b || '—'}</td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}
