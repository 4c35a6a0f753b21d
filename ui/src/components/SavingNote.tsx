// Said beside a list or a switch while a save of it waits (another program may hold the database).
export function SavingNote({ saving, className = '' }: { saving: boolean; className?: string }) {
  if (!saving) return null;
  return (
    <span role="status" className={`text-xs font-normal normal-case tracking-normal text-slate-400 ${className}`}>
      Saving…
    </span>
  );
}
