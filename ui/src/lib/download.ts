// Saving a text the back end produced as a file, from inside the page.

/** Downloads `text` under `name`: a blob of `type`, a temporary object URL on a link clicked once, then released. */
export function downloadText(text: string, name: string, type: string): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const anchor = document.createElement('a');
  anchor.href = url;
  anchor.download = name;
  anchor.click();
  URL.revokeObjectURL(url);
}
