// Installed in a page by the large-bodies benchmarks (in Chromium and in the desktop window):
// window.__bench.clickUntil(finds, selector) clicks each element `finds` gives, each as soon as it
// is there, then resolves with the ms from just before the first click to the frame drawn after
// `selector` matched; `row(path)` and `tab(name)` find a Traffic row by its path and an inspector
// tab by its label.
window.__bench = {
  tab: (name) => () => [...document.querySelectorAll('[role=tab]')].find((t) => t.textContent === name),
  row: (path) => () =>
    [...document.querySelectorAll('[data-testid=traffic-rows] [role=row]')].find((r) =>
      r.querySelector('[data-column=path]')?.textContent?.includes(path),
    ),
  clickUntil: (finds, selector) =>
    new Promise((done) => {
      const start = performance.now();
      let seen = false;
      const painted = () => {
        if (seen) return;
        seen = true;
        observer.disconnect();
        requestAnimationFrame(() => setTimeout(() => done(performance.now() - start), 0));
      };
      const observer = new MutationObserver(() => document.querySelector(selector) && painted());
      observer.observe(document.body, { childList: true, subtree: true });
      (async () => {
        for (const find of finds) {
          let element;
          while (!(element = find())) await new Promise((r) => setTimeout(r, 0));
          element.click();
        }
        if (document.querySelector(selector)) painted();
      })();
    }),
};
