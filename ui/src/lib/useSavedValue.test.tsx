// @vitest-environment jsdom
// A value saved as the user acts: changes made while a save waits build on what the user did, go one
// after another, and a last save that fails shows what is stored.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { orderedSaves } from './orderedSaves';
import { useSavedValue, type SavedValue } from './useSavedValue';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// A back end whose saves answer only when the test says so.
function heldBackEnd() {
  const sent: string[][] = [];
  const held: { answer: () => void; fail: (e: Error) => void }[] = [];
  const store = (tags: string[]) =>
    new Promise<void>((answer, fail) => {
      sent.push(tags);
      held.push({ answer, fail });
    });
  return { sent, held, save: orderedSaves(store) };
}

let container: HTMLDivElement;
let root: Root;
beforeEach(() => {
  container = document.createElement('div');
  root = createRoot(container);
});
afterEach(async () => {
  await act(async () => root.unmount());
});

async function render(save: ReturnType<typeof heldBackEnd>['save'], failures: string[], stored: string[] = []) {
  const view: { current: SavedValue<string[]> | null } = { current: null };
  function Tags() {
    view.current = useSavedValue(save, 'request-1', stored, {
      notSaved: 'The tags were not saved',
      onFailed: (message) => failures.push(message),
    });
    return null;
  }
  await act(async () => root.render(<Tags />));
  return view;
}

describe('useSavedValue', () => {
  it('builds a change made while a save waits on the change before it, and sends it after', async () => {
    const back = heldBackEnd();
    const view = await render(back.save, []);
    await act(async () => {
      view.current!.change((tags) => [...tags, 'alpha']);
      view.current!.change((tags) => [...tags, 'beta']);
    });
    expect(view.current!.value).toEqual(['alpha', 'beta']);
    expect(view.current!.saving).toBe(true);
    expect(back.sent).toEqual([['alpha']]);
    await act(async () => back.held[0].answer());
    expect(back.sent).toEqual([['alpha'], ['alpha', 'beta']]);
    await act(async () => back.held[1].answer());
    expect(view.current!.saving).toBe(false);
    expect(view.current!.value).toEqual(['alpha', 'beta']);
  });

  it('shows what is stored and says why when the last save fails', async () => {
    const back = heldBackEnd();
    const failures: string[] = [];
    const view = await render(back.save, failures, ['kept']);
    await act(async () => {
      view.current!.change((tags) => [...tags, 'alpha']);
      view.current!.change((tags) => [...tags, 'beta']);
    });
    await act(async () => back.held[0].answer()); // "alpha" is stored
    await act(async () => back.held[1].fail(new Error('database is locked')));
    expect(view.current!.value).toEqual(['kept', 'alpha']);
    expect(view.current!.saving).toBe(false);
    expect(failures).toEqual(['The tags were not saved: database is locked']);
  });
});
