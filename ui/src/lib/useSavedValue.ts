// A value the page saves as the user acts (a request's tags, a list of patterns, a switch). The page
// shows what the user did at once and builds each change from its own latest value, never from the
// last one stored, so that a change made while an earlier save waits (another program holding the
// database's lock) keeps the earlier one. Saves of one record go one after another, the last action
// winning (see orderedSaves). While a save waits the page can say so; when the last one fails the
// value shown goes back to what is stored, and the failure is told.
import { useEffect, useRef, useState } from 'react';
import { errorMessage } from './format';
import type { OrderedSave } from './orderedSaves';

export interface SavedValue<T> {
  /** What the page shows: the user's latest change, or what is stored. */
  value: T;
  /** A save of this value is on its way. */
  saving: boolean;
  change: (update: (current: T) => T) => void;
}

export interface SavedValueOptions<T> {
  /** Begins the failure's message ("The tags were not saved"), which goes on with the reason. */
  notSaved: string;
  /** The record's last save was stored (also after the component is gone). */
  onStored?: (value: T) => void;
  /** The record's last save failed: `stored` is shown again. */
  onFailed?: (message: string, stored: T, error: unknown) => void;
}

/**
 * `save` is shared by every view of this kind of record (made once, at module level); `key` names
 * the record; `stored` is what the page last read of it, taken whenever no save of it is on its way.
 */
export function useSavedValue<T>(save: OrderedSave<T>, key: string, stored: T, options: SavedValueOptions<T>): SavedValue<T> {
  const [shown, setShown] = useState(stored);
  const [saving, setSaving] = useState(false);
  const latest = useRef(stored);
  const lastStored = useRef(stored);
  const waiting = useRef(0);
  const shownKey = useRef(key);
  const optionsRef = useRef(options);
  optionsRef.current = options;

  useEffect(() => {
    // Another record starts afresh; the saves of the one before go on without changing this view.
    if (shownKey.current !== key) {
      shownKey.current = key;
      waiting.current = 0;
      setSaving(false);
    } else if (waiting.current > 0) return;
    latest.current = stored;
    lastStored.current = stored;
    setShown(stored);
  }, [key, stored]);

  const change = (update: (current: T) => T) => {
    const record = key;
    const next = update(latest.current);
    latest.current = next;
    setShown(next);
    waiting.current += 1;
    setSaving(true);
    const mine = () => shownKey.current === record;
    const answered = () => {
      if (!mine()) return false;
      waiting.current -= 1;
      if (waiting.current === 0) setSaving(false);
      return true;
    };
    save(record, next).then(
      (answer) => {
        if (answered() && answer.stored) lastStored.current = next;
        if (answer.latest) optionsRef.current.onStored?.(next);
      },
      (error: unknown) => {
        if (!answered()) return;
        latest.current = lastStored.current;
        setShown(lastStored.current);
        optionsRef.current.onFailed?.(`${optionsRef.current.notSaved}: ${errorMessage(error)}`, lastStored.current, error);
      },
    );
  };

  return { value: shown, saving, change };
}
