// A refusal on the Rules page: the command's sentence and, under it, the reason it gives (which
// field of which rule, or which check failed), so that the user can mend the rule or the file.
import { errorMessage, errorReason } from '../../lib/format';

export interface Refusal {
  message: string;
  reason: string | null;
}

export function refusalOf(error: unknown): Refusal {
  return { message: errorMessage(error, { detailShown: true }), reason: errorReason(error) };
}

export function RefusalText({ refusal, testId }: { refusal: Refusal; testId: string }) {
  return (
    <>
      <span>{refusal.message}</span>
      {refusal.reason && (
        <code className="break-all text-xs text-red-600" data-testid={testId}>
          {refusal.reason}
        </code>
      )}
    </>
  );
}
