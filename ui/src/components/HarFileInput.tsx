import { forwardRef } from 'react';

/** The hidden file picker for HAR files; a page opens it with `ref.current.click()` and gets the chosen file. */
export const HarFileInput = forwardRef<HTMLInputElement, { onFile: (file: File) => void }>(function HarFileInput(
  { onFile },
  ref,
) {
  return (
    <input
      ref={ref}
      type="file"
      accept=".har,application/json"
      className="hidden"
      onChange={(e) => {
        const file = e.target.files?.[0];
        e.target.value = ''; // the same file can be chosen again
        if (file) onFile(file);
      }}
    />
  );
});
