// Early theme: a classic script in the head, so the page is marked before anything is
// drawn and a dark device never flashes light.
(function () {
  var mode = 'light';
  try { mode = localStorage.getItem('quorvanel_theme') || 'light'; } catch (e) {}
  var dark = mode === 'dark' ||
    (mode === 'system' && window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
  var theme = dark ? 'dark' : 'light';
  var root = document.documentElement;
  root.setAttribute('data-theme', theme);
  root.style.colorScheme = 'only ' + theme;
  var meta = document.querySelector('meta[name="color-scheme"]');
  if (meta) meta.setAttribute('content', 'only ' + theme);
})();
