// The actions of a row in one compact menu, so that no button takes room from the name: a menu
// button per row (aria-haspopup="menu"); Enter, Space or the Down arrow open it, the arrows move
// through it, Enter runs an item, Escape or Tab close it and the focus goes back to the button.
//
// An action is { label, run(entry, trigger), shown(entry, rights) }: run is given the row's
// menu button (for a busy state and to give the focus back to); shown decides from the entry and
// what the key may do (rights.js's offered(), or {} while it is not known) whether it is listed.

export function createRowMenu(getRights) {
  const actions = [];
  let menu = null; // the one menu element, made on first use
  let openFor = null; // { button, entry } while the menu is open

  const listed = (entry) => actions.filter((a) => a.shown(entry, getRights() || {}));

  function element() {
    if (menu) return menu;
    menu = document.createElement("div");
    menu.id = "row-menu";
    menu.className = "row-menu";
    menu.setAttribute("role", "menu");
    menu.hidden = true;
    menu.addEventListener("keydown", menuKey);
    menu.addEventListener("focusout", (e) => {
      if (openFor && !menu.contains(e.relatedTarget) && e.relatedTarget !== openFor.button) close(false);
    });
    document.body.append(menu);
    document.addEventListener("pointerdown", (e) => {
      if (openFor && !menu.contains(e.target) && e.target !== openFor.button) close(false);
    });
    return menu;
  }

  // The menu button of a row, or null when no action is offered on entry.
  function buttonFor(entry, name) {
    if (listed(entry).length === 0) return null;
    const b = document.createElement("button");
    b.type = "button";
    b.className = "row-menu-button";
    b.tabIndex = -1; // the row is the list's Tab stop; the Right arrow key reaches this button
    b.setAttribute("aria-haspopup", "menu");
    b.setAttribute("aria-expanded", "false");
    b.setAttribute("aria-label", "Actions for " + name);
    b.title = "Actions";
    b.textContent = "⋯";
    b.addEventListener("click", () => (openFor && openFor.button === b ? close(true) : open(b, entry, 0)));
    b.addEventListener("keydown", (e) => {
      if (e.key === "ArrowDown" || e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        e.stopPropagation();
        open(b, entry, 0);
      } else if (e.key === "ArrowUp") {
        e.preventDefault();
        e.stopPropagation();
        open(b, entry, -1);
      }
    });
    return b;
  }

  // first: the item to focus, -1 for the last.
  function open(button, entry, first) {
    const m = element();
    if (openFor) close(false);
    const items = listed(entry).map((action) => {
      const item = document.createElement("button");
      item.type = "button";
      item.setAttribute("role", "menuitem");
      item.tabIndex = -1;
      item.textContent = action.label;
      item.addEventListener("click", () => {
        close(true);
        action.run(entry, button);
      });
      return item;
    });
    if (items.length === 0) return;
    m.replaceChildren(...items);
    m.setAttribute("aria-label", button.getAttribute("aria-label"));
    openFor = { button, entry };
    button.setAttribute("aria-expanded", "true");
    m.hidden = false;
    place(m, button);
    items.at(first).focus();
  }

  // Below the button, right-aligned with it; above it where the window has no room below.
  function place(m, button) {
    const r = button.getBoundingClientRect();
    const h = m.offsetHeight;
    const w = m.offsetWidth;
    const below = r.bottom + 2 + h <= window.innerHeight;
    m.style.top = Math.max(0, below ? r.bottom + 2 : r.top - 2 - h) + "px";
    m.style.left = Math.max(4, Math.min(window.innerWidth - w - 4, r.right - w)) + "px";
  }

  function close(focusBack) {
    if (!openFor) return;
    const { button } = openFor;
    openFor = null;
    button.setAttribute("aria-expanded", "false");
    const hadFocus = menu.contains(document.activeElement);
    menu.hidden = true;
    menu.replaceChildren();
    if ((focusBack || hadFocus) && document.contains(button)) button.focus();
  }

  function menuKey(e) {
    const items = Array.from(menu.querySelectorAll("[role=menuitem]"));
    const at = items.indexOf(document.activeElement);
    let to = null;
    if (e.key === "ArrowDown") to = (at + 1) % items.length;
    else if (e.key === "ArrowUp") to = (at - 1 + items.length) % items.length;
    else if (e.key === "Home") to = 0;
    else if (e.key === "End") to = items.length - 1;
    else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation(); // closes the menu, not the preview
      close(true);
      return;
    } else if (e.key === "Tab") {
      e.preventDefault();
      close(true);
      return;
    } else {
      return; // Enter and Space are the item's own
    }
    e.preventDefault();
    items[to].focus();
  }

  return {
    // Adds an action at the end of every row's menu.
    add(action) {
      actions.push(action);
    },
    buttonFor,
    close: () => close(false),
    get isOpen() {
      return openFor !== null;
    },
  };
}
