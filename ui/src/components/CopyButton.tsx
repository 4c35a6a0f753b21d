// Copying to the clipboard, and the button that says "Copied" once it has.
import { useEffect, useRef, useState } from 'react';

/** Writes `text` to the clipboard; true once it is there. */
export async function writeClipboard(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // falls back to the selection copy below
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  try {
    return document.execCommand('copy');
  } catch {
    return false;
  } finally {
    area.remove();
  }
}

const FEEDBACK_MS = 1500;

/** The label a copy button shows: its own, or for a moment "Copied" / "Copy failed". */
export function useCopyFeedback() {
  const [outcome, setOutcome] = useState<'Copied' | 'Copy failed' | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = async (text: string) => {
    const done = await writeClipboard(text);
    setOutcome(done ? 'Copied' : 'Copy failed');
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setOutcome(null), FEEDBACK_MS);
  };
  return { outcome, copy };
}

export function CopyButton({
  label,
  text,
  small = false,
  className,
}: {
  label: string;
  text: string | (() => string);
  small?: boolean;
  className?: string;
}) {
  const { outcome, copy } = useCopyFeedback();
  return (
    <button
      type="button"
      onClick={() => void copy(typeof text === 'function' ? text() : text)}
      aria-live="polite"
      className={
        className ??
        `rounded border border-slate-300 text-slate-600 hover:bg-slate-50 ${small ? 'px-1.5 py-0 text-[11px]' : 'px-2 py-1 text-xs'}`
      }
    >
      {outcome ?? label}
    </button>
  );
}
