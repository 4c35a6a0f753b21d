// The notice line over the footer: the newest announcement, shown for a few seconds.
import { useEffect, useRef, useState } from 'react';
import { NOTICE_EVENT, WINDOW_DOWNLOAD_EVENT, windowDownloadText, type WindowDownload } from '../lib/notices';

const SHOWN_MS = 6000;

export function Notices() {
  const [text, setText] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => {
    const show = (next: string) => {
      setText(next);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setText(null), SHOWN_MS);
    };
    const onNotice = (e: Event) => show((e as CustomEvent<string>).detail);
    const onDownload = (e: Event) => show(windowDownloadText((e as CustomEvent<WindowDownload>).detail));
    window.addEventListener(NOTICE_EVENT, onNotice);
    window.addEventListener(WINDOW_DOWNLOAD_EVENT, onDownload);
    return () => {
      window.removeEventListener(NOTICE_EVENT, onNotice);
      window.removeEventListener(WINDOW_DOWNLOAD_EVENT, onDownload);
      clearTimeout(timer.current);
    };
  }, []);
  return (
    <div role="status" aria-live="polite" data-testid="notice" className={text ? 'shrink-0 border-t border-brand-200 bg-brand-50 px-4 py-1.5 text-xs text-brand-800' : 'sr-only'}>
      {text}
    </div>
  );
}
