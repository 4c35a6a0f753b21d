// Bodies sent with a content coding (gzip, deflate, br): the back end decodes them, and the viewers
// show the decoded bytes with a line naming the coding and the size on the wire; a body that does
// not decode is shown as captured, with the reason.
import type { Body } from '../api/types';
import { formatSize } from './format';

/** The body the viewers show: the decoded one when there is one, else the body as captured. */
export function shownBody(body: Body): Body {
  if (body.kind !== 'LOADED' || !body.decoded || !('bytes' in body.decoded)) return body;
  return { kind: 'LOADED', bytes: body.decoded.bytes, size_bytes: body.decoded.size_bytes };
}

/** The line over a coded body, or null for a body sent without a coding. */
export function decodingNote(body: Body): { text: string; failed: boolean } | null {
  if (body.kind !== 'LOADED' || !body.decoded) return null;
  const decoded = body.decoded;
  if ('bytes' in decoded) {
    return { text: `Decoded from ${decoded.encoding} · ${formatSize(body.size_bytes)} on the wire`, failed: false };
  }
  return { text: `Shown as captured (${decoded.encoding}, ${formatSize(body.size_bytes)}): ${decoded.error}`, failed: true };
}
