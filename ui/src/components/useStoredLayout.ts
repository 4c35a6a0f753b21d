// Saving a layout (column widths and order, panel widths) through the layout store as the user
// changes it. The layout on screen is only ever one that was stored: when the latest save fails,
// the last stored layout comes back and the failure is said.
import { useRef, useState } from 'react';
import { api } from '../api';
import { errorMessage } from '../lib/format';
import { orderedSaves } from '../lib/orderedSaves';

// A layout's saves go one after another, so that an older one never lands after a newer one.
const saveLayout = orderedSaves((value: string, key: string) => api.setUiLayout(key, value));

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
  const [error, setError] = useState<string | null>(null);
  const save = (layout: T) => {
    if (!key) return;
    saveLayout(key, JSON.stringify(layout)).then(
      (answer) => {
        if (answer.stored) stored.current = layout;
        if (answer.latest) setError(null);
      },
      (e: unknown) => {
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
