// One modal dialog for the writes' questions: a name to give, a folder to move to, a delete to
// confirm. The browser's own <dialog> keeps the focus inside and closes on Escape; focus goes
// back where it was.

let box = null;

function build() {
  const d = document.createElement("dialog");
  d.id = "ask-dialog";
  d.className = "ask-dialog";
  d.setAttribute("aria-labelledby", "ask-title");
  d.setAttribute("aria-describedby", "ask-text");
  const form = document.createElement("form");
  form.method = "dialog";
  const title = document.createElement("h2");
  title.id = "ask-title";
  const text = document.createElement("p");
  text.id = "ask-text";
  text.className = "ask-text";
  const label = document.createElement("label");
  label.htmlFor = "ask-input";
  label.id = "ask-label";
  const input = document.createElement("input");
  input.id = "ask-input";
  input.type = "text";
  input.spellcheck = false;
  input.autocomplete = "off";
  input.setAttribute("autocapitalize", "off");
  const error = document.createElement("p");
  error.id = "ask-error";
  error.className = "message error";
  error.setAttribute("role", "alert");
  const actions = document.createElement("div");
  actions.className = "ask-actions";
  const cancel = document.createElement("button");
  cancel.type = "button";
  cancel.className = "secondary";
  cancel.id = "ask-cancel";
  cancel.textContent = "Cancel";
  const ok = document.createElement("button");
  ok.type = "submit";
  ok.id = "ask-ok";
  actions.append(cancel, ok);
  form.append(title, text, label, input, error, actions);
  d.append(form);
  document.body.append(d);
  return d;
}

// Asks: title, text (a sentence, or ""), field ({ label, value } for a text to give, or null for
// a yes/no), ok (the button's words), danger (the button in the colour of a loss). check(value)
// returns why a value cannot be used, or "". Resolves with the value (true for a yes), or null.
export function ask({ title, text = "", field = null, ok, danger = false, check = () => "" }) {
  box ??= build();
  const back = document.activeElement;
  const $ = (id) => box.querySelector("#" + id);
  const input = $("ask-input");
  $("ask-title").textContent = title;
  $("ask-text").textContent = text;
  $("ask-text").hidden = !text;
  $("ask-error").textContent = "";
  $("ask-label").hidden = input.hidden = field === null;
  if (field) {
    $("ask-label").textContent = field.label;
    input.value = field.value || "";
  }
  $("ask-ok").textContent = ok;
  $("ask-ok").classList.toggle("danger", danger);
  return new Promise((resolve) => {
    const form = box.querySelector("form");
    const done = (value) => {
      form.removeEventListener("submit", submit);
      $("ask-cancel").removeEventListener("click", cancel);
      box.removeEventListener("close", closed);
      if (box.open) box.close();
      if (back && document.contains(back) && typeof back.focus === "function") back.focus();
      resolve(value);
    };
    const submit = (e) => {
      e.preventDefault();
      if (field === null) return done(true);
      const value = input.value.trim();
      const why = value ? check(value) : "Enter a name.";
      if (why) {
        $("ask-error").textContent = why;
        input.focus();
        return;
      }
      done(value);
    };
    const cancel = () => done(null);
    const closed = () => done(null); // Escape
    form.addEventListener("submit", submit);
    $("ask-cancel").addEventListener("click", cancel);
    box.addEventListener("close", closed);
    box.showModal();
    if (field) {
      input.focus();
      // A rename selects the name without its extension, as file managers do.
      const dot = input.value.lastIndexOf(".");
      input.setSelectionRange(0, field.selectStem && dot > 0 ? dot : input.value.length);
    } else {
      $(danger ? "ask-cancel" : "ask-ok").focus();
    }
  });
}

// Why a name cannot be one entry's name, or "".
export function nameProblem(name) {
  if (name === "." || name === "..") return "“" + name + "” cannot be a name.";
  if (name.includes("/")) return "A name cannot hold “/”.";
  if (name.includes("\u0000")) return "A name cannot hold a NUL character.";
  return "";
}
