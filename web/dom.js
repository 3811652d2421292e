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

// A short message at the bottom of the window, read out by screen readers; a failure stays
// longer, for its reason to be read.
let toastTimer = 0;
export function toast(message, isError) {
  const el = $("toast");
  el.textContent = message;
  el.classList.toggle("error", Boolean(isError));
  clearTimeout(toastTimer);
  if (message) toastTimer = setTimeout(() => { el.textContent = ""; }, isError ? 12000 : 4000);
}
