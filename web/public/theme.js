// Chosen before the first paint so the page never flashes the wrong theme.
// A file of its own, not inline in the page: the console's content security
// policy runs scripts from the console's own files only.
(function () {
  var saved = null;
  try { saved = localStorage.getItem('theme'); } catch (e) {}
  var dark = saved === 'dark' || (saved !== 'light' && window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
  document.documentElement.dataset.theme = dark ? 'dark' : 'light';
})();
