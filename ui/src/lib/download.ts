// Downloads made in the page, and the UTC time stamp of downloaded file names.
import { announce } from './notices';

// "2026-12-13T04-40-05": the ISO 8601 form in UTC cut after the seconds, colons as "-".
export function utcFileStamp(date: Date): string {
  return date.toISOString().slice(0, 19).replace(/:/g, '-');
}

// Offers `text` as a file through a temporary object URL, released after the click. The desktop
// window saves it to the download folder and says where; a browser has its own downloads list.
export function downloadText(text: string, name: string, type: string): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  URL.revokeObjectURL(url);
  if (!window.__NORVANTA__) announce(`Downloaded ${name} — see your browser's downloads.`);
}
