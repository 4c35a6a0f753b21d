// The failure of something the user just did, shown where they did it, until they act again.
export function ActionError({ message, className = '' }: { message: string | null; className?: string }) {
  if (!message) return null;
  return (
    <p role="alert" data-testid="action-error" className={`rounded-md border border-rose-200 bg-rose-50 px-3 py-1.5 text-xs text-rose-700 ${className}`}>
      {message}
    </p>
  );
}
