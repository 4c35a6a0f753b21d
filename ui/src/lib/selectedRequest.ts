// The traffic event last selected on the Traffic page, held in memory for the AI Assistant,
// which explains the request the user actually selected, never a guess.

export interface SelectedRequest {
  id: string;
  method: string;
  url: string;
}

let lastSelected: SelectedRequest | null = null;

export function rememberSelectedRequest(request: SelectedRequest | null): void {
  lastSelected = request ? { id: request.id, method: request.method, url: request.url } : null;
}

export function lastSelectedRequest(): SelectedRequest | null {
  return lastSelected;
}
