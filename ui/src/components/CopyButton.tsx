export function writeClipboard(text: string): void {
  navigator.clipboard?.writeText(text).catch(() => undefined);
}

export function CopyButton({ label, text, small = false }: { label: string; text: string; small?: boolean }) {
  return (
    <button
      type="button"
      onClick={() => writeClipboard(text)}
      className={`rounded border border-slate-300 text-slate-600 hover:bg-slate-50 ${
        small ? 'px-1.5 py-0 text-[11px]' : 'px-2 py-1 text-xs'
      }`}
    >
      {label}
    </button>
  );
}
