'use strict';
// A minimal page until the full interface lands: it draws one heading and
// listens to the native events.
(function () {
  const api = window.__KIV__;
  const bar = new URLSearchParams(location.search).has('bar');
  const root = document.getElementById('app');
  if (bar) document.body.classList.add('bar');
  const heading = document.createElement('h1');
  heading.textContent = bar ? 'Kiv' : 'Kiv';
  root.appendChild(heading);
  if (!api) return;
  for (const name of ['session-updated', 'result-ready', 'shortcut-captured']) {
    api.listen(name, () => {});
  }
})();
