const TONES = { default: 'text-slate-900', danger: 'text-rose-600', warning: 'text-amber-600' } as const;

export function StatCard({
  label,
  value,
  tone = 'default',
  note,
}: {
  label: string;
  value: string | number;
  tone?: keyof typeof TONES;
  /** A short line under the label that qualifies the value. */
  note?: string;
}) {
  return (
    <div className="rounded-lg border border-slate-200 bg-white p-4">
      <div className={`text-2xl font-semibold ${TONES[tone]}`}>{value}</div>
      <div className="mt-1 text-xs text-slate-500">{label}</div>
      {note && <div className="text-xs text-slate-400">{note}</div>}
    </div>
  );
}
