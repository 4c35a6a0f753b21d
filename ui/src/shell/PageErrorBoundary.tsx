// Keeps a page that fails while drawing from blanking the whole window: the sidebar stays, and the
// page's place shows the error with a way out (reset the stored layouts, or reload).
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { api } from '../api';
import { defaultColumns } from '../lib/columns';

/** The stored layouts a page reads while drawing, with the values they start from. */
const DEFAULT_LAYOUTS: [string, string][] = [
  ['traffic_table_columns', JSON.stringify(defaultColumns())],
  ['traffic_panel_widths', '[220,640]'],
  ['composer_panel_widths', '[220,620]'],
];

interface State {
  error: Error | null;
  resetFailed: string | null;
}

export class PageErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, resetFailed: null };

  static getDerivedStateFromError(error: Error): Partial<State> {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    console.warn('A page failed to draw:', error, info.componentStack);
  }

  private resetLayout = async () => {
    try {
      for (const [key, value] of DEFAULT_LAYOUTS) await api.setUiLayout(key, value);
      this.setState({ error: null, resetFailed: null });
    } catch (e) {
      this.setState({ resetFailed: e instanceof Error ? e.message : String(e) });
    }
  };

  render() {
    const { error, resetFailed } = this.state;
    if (!error) return this.props.children;
    const button = 'rounded-md border border-slate-300 px-3 py-1.5 text-sm text-slate-700 hover:bg-slate-50';
    return (
      <div className="flex h-full flex-col items-center justify-center gap-3 p-8 text-center" role="alert">
        <h1 className="text-lg font-semibold text-slate-900">This page could not be shown</h1>
        <p className="max-w-xl break-words font-mono text-sm text-rose-700">{error.message || String(error)}</p>
        <p className="max-w-xl text-sm text-slate-500">
          A stored layout that does not fit may cause this. Resetting the layouts keeps all captured data.
        </p>
        <div className="flex gap-2">
          <button type="button" className={button} onClick={() => void this.resetLayout()}>
            Reset layout
          </button>
          <button type="button" className={button} onClick={() => window.location.reload()}>
            Reload
          </button>
        </div>
        {resetFailed && <p className="text-sm text-rose-700">The layout could not be reset: {resetFailed}</p>}
      </div>
    );
  }
}
