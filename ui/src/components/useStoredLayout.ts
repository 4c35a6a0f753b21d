// Saving a layout (column widths and order, panel widths) through the layout store as the user
// changes it. The layout on screen is only ever one that was stored: when the latest save fails,
// the last stored layout comes back and the failure is said.
import { useRef, useState } from 'react';
import { api } from '../api';
import { errorMessage } from '../lib/format';

export interface LayoutSaving<T> {
  error: string | null;
  /** Stores `layout` (already shown); puts back the last stored one if this is the latest save and it fails. */
  save: (layout: T) => void;
  /** Tells what was read from the store, the layout to come back to. */
  loaded: (layout: T) => void;
  /** Says that the stored layout could not be read. */
  unreadable: (error: unknown) => void;
}

/**
 * `initial` is the layout shown while nothing is stored; `messages` begin the two failures'
 * texts ("The panel widths were not saved"), which go on with the reason.
 */
export function useStoredLayout<T>(
  key: string | undefined,
  initial: T,
  messages: { notSaved: string; notRead: string },
  show: (layout: T) => void,
): LayoutSaving<T> {
  const stored = useRef<T>(initial);
  const latest = useRef(0);
  const [error, setError] = useState<string | null>(null);
  const save = (layout: T) => {
    if (!key) return;
    const serial = ++latest.current;
    api.setUiLayout(key, JSON.stringify(layout)).then(
      () => {
        stored.current = layout;
        if (serial === latest.current) setError(null);
      },
      (e: unknown) => {
        if (serial !== latest.current) return;
        show(stored.current);
        setError(`${messages.notSaved}: ${errorMessage(e)}`);
      },
    );
  };
  return {
    error,
    save,
    loaded: (layout: T) => {
      stored.current = layout;
    },
    unreadable: (e: unknown) => setError(`${messages.notRead}: ${errorMessage(e)}`),
  };
}
