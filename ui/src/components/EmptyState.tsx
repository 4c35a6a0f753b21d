import type { ReactNode } from 'react';

export function EmptyState({ title, description, action }: { title: string; description?: string; action?: ReactNode }) {
  return (
    <div className="flex flex-col items-center gap-2 px-14 py-6 text-center">
      <div className="h-8 w-8 rounded-full border-2 border-dashed border-slate-300" />
      <div className="text-sm font-medium text-slate-600">{title}</div>
      {description && <div className="max-w-sm text-sm text-slate-400">{description}</div>}
      {action}
    </div>
  );
}
