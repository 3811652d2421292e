// The page's shared pieces of DOM: lookups, the sheet state, the toast.

export const $ = (id) => document.getElementById(id);

// From this width on the preview sits beside the list; below it, it is a sheet over the page.
let wideQuery = null;
export function wide() {
  wideQuery ??= window.matchMedia("(min-width: 1000px)");
  return wideQuery;
}

export const keyDialogOpen = () => !$("key-section").hidden;

// Narrow: the open preview is a sheet over the page, and the page under it takes no focus.
export function updateSheet() {
  const sheet = !wide().matches && !$("preview").hidden && !$("workspace").hidden;
  document.body.classList.toggle("sheet-open", sheet);
  for (const id of ["browser", "test-section"]) $(id).inert = sheet;
  document.querySelector("header.top").inert = sheet;
}

// A short message at the bottom of the window, read out by screen readers. A failure stays
// longer; stay: until the next message (a step under way, such as preparing an archive).
let toastTimer = 0;
export function toast(message, isError, stay) {
  const el = $("toast");
  el.textContent = message;
  el.classList.toggle("error", Boolean(isError));
  clearTimeout(toastTimer);
  if (message && !stay) toastTimer = setTimeout(() => { el.textContent = ""; }, isError ? 10000 : 4000);
}
