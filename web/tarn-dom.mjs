// Small DOM helpers shared by the page's parts. Everything that came from the
// agent goes in as text (text nodes, textContent), never as markup.

const MAX_CELL_CHARS = 300;

export const $ = (id) => document.getElementById(id);

export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (name === "className")
      node.className = value;
    else
      node.setAttribute(name, value);
  }
  for (const child of children) {
    if (child === null || child === undefined)
      continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

export function shorten(text, limit = MAX_CELL_CHARS) {
  const value = String(text);
  if (value.length <= limit)
    return value;
  const count = value.split(",").length;
  return value.substring(0, limit) + "\u2026 (" + value.length + " characters" + (count > 1 ? ", " + count + " values" : "") + ")";
}

// A result value for a table: the agent's "none" values read as such.
export function shown(value) {
  if (value === undefined)
    return "";
  if (value === "-1" || value === "error")
    return "not available";
  return shorten(value);
}

export function table(className, headers, rows) {
  const head = el("tr", {}, ...headers.map((h) => el("th", { scope: "col" }, h)));
  const body = rows.map((row) => el("tr", {}, ...row.map((cell, i) => (i === 0 ? el("th", { scope: "row" }, cell) : el("td", {}, cell)))));
  return el("table", { className }, el("thead", {}, head), el("tbody", {}, ...body));
}

export function setState(node, className, text) {
  node.classList.remove("ok", "fail", "warn", "busy");
  node.classList.add("state");
  if (className)
    node.classList.add(className);
  node.textContent = text;
}

export function download(name, type, text) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = el("a", { href: url, download: name });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}
