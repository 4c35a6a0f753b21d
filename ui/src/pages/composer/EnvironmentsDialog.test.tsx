// @vitest-environment jsdom
// The environments editor saves on every keystroke: typed quickly while the first save is held up
// (another program holding the database's lock), the back end still ends with the last value typed,
// and the field keeps showing it.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ComposerEnvironment } from './model';

const backEnd = vi.hoisted(() => ({ saved: [] as string[], releaseFirst: () => undefined as void }));

vi.mock('../../api', () => ({
  newExecutionId: () => 'new-id',
  api: {
    saveComposerEnvironment: (environment: ComposerEnvironment) => {
      backEnd.saved.push(environment.variables[0].value);
      if (backEnd.saved.length > 1) return Promise.resolve(null);
      return new Promise((resolve) => (backEnd.releaseFirst = () => resolve(null)));
    },
    deleteComposerEnvironment: () => Promise.resolve(null),
  },
}));

const { EnvironmentsDialog } = await import('./Dialogs');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Types `text` into an input as a browser does: the new value, then the input event React listens to.
function type(input: HTMLInputElement, text: string) {
  const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  setValue.call(input, text);
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

describe('EnvironmentsDialog', () => {
  let container: HTMLDivElement;
  beforeEach(() => {
    container = document.createElement('div');
    document.body.appendChild(container);
    backEnd.saved = [];
  });
  afterEach(() => container.remove());

  it('ends with the last value typed, in the back end and in the field, when the first save is slow', async () => {
    const environment: ComposerEnvironment = {
      id: 'env-1',
      name: 'Staging',
      variables: [{ name: 'user', value: '', secret: false }],
    };
    const onReload = vi.fn();
    const root = createRoot(container);
    await act(async () => root.render(<EnvironmentsDialog environments={[environment]} onReload={onReload} onClose={() => undefined} />));
    const field = container.querySelector<HTMLInputElement>('input[aria-label="Variable value"]')!;
    await act(async () => {
      for (const text of ['A', 'An', 'Ann']) type(field, text);
    });
    expect(backEnd.saved).toEqual(['A']);
    await act(async () => backEnd.releaseFirst());
    expect(backEnd.saved.at(-1)).toBe('Ann');
    expect(backEnd.saved).not.toContain('An');
    expect(field.value).toBe('Ann');
    // Only the last save's answer reloads the list, which then holds "Ann".
    expect(onReload).toHaveBeenCalledTimes(1);
    await act(async () => root.unmount());
  });
});
