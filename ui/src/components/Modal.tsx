// A dialog over the page: Escape or the dialog's own Cancel closes it; the focus moves into it when
// it opens (unless a field of its own took it) and back where it was when it closes.
import { useEffect, useRef, type ReactNode } from 'react';

export function Modal({
  title,
  children,
  onClose,
  layer = 'z-40',
}: {
  title: string;
  children: ReactNode;
  onClose: () => void;
  layer?: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    if (box.current && !box.current.contains(document.activeElement)) box.current.focus();
    return () => before?.focus?.();
  }, []);
  return (
    <div className={`fixed inset-0 ${layer} flex items-center justify-center bg-black/40`}>
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
        className="max-w-[90vw] rounded-lg bg-white p-4 shadow-xl focus:outline-none"
        onKeyDown={(e) => {
          if (e.key !== 'Escape') return;
          // Only the dialog closes; the page under it does not also take the key.
          e.stopPropagation();
          e.nativeEvent.stopImmediatePropagation();
          onClose();
        }}
      >
        <h2 className="mb-3 text-base font-semibold">{title}</h2>
        {children}
      </div>
    </div>
  );
}

/** A question before an action that cannot be undone: Cancel (or Escape) keeps everything. */
export function ConfirmDialog({
  title,
  message,
  confirmLabel,
  onConfirm,
  onCancel,
}: {
  title: string;
  message: ReactNode;
  confirmLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  return (
    <Modal title={title} onClose={onCancel} layer="z-50">
      <div className="max-w-md text-sm text-slate-600">{message}</div>
      <div className="mt-4 flex justify-end gap-2">
        <button type="button" autoFocus className="rounded bg-slate-100 px-3 py-1 text-sm" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="rounded bg-rose-600 px-3 py-1 text-sm font-medium text-white hover:bg-rose-700" onClick={onConfirm}>
          {confirmLabel}
        </button>
      </div>
    </Modal>
  );
}
