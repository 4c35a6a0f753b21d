// One slot that carries a request from the Traffic page to the Composer page.
import type { ComposerRequest } from '../api/types';

let slot: ComposerRequest | null = null;

export function stashComposerRequest(request: ComposerRequest): void {
  slot = request;
}

export function takeComposerRequest(): ComposerRequest | null {
  const taken = slot;
  slot = null;
  return taken;
}
