// A page opened as a file cannot load its module or the WebAssembly beside
// it, and would sit there without a word: say so, and how to serve it. A
// classic script, since a module is what such a page cannot load.
if (location.protocol === 'file:') {
  const notice = document.getElementById('served');
  // The page is web/index.html; the folder to serve is the one above web/.
  const folder = decodeURIComponent(location.pathname.replace(/\/web\/[^/]*$/, '') || '/');
  document.getElementById('serve-command').textContent = `cd '${folder.replace(/'/g, "'\\''")}' && python3 -m http.server`;
  notice.hidden = false;
  document.getElementById('run').disabled = true;
  document.getElementById('status').textContent = 'Not served over HTTP: see above.';
}
