// Writes to the page that leave it alone when nothing would change. Each write
// to the DOM, even of an equal value, makes the web view redo style, layout and
// paint for what it touched; most refreshes change nothing, and the countdown
// only its own text.

/** Sets an element's text when it differs from what it shows. */
export function setText(element: HTMLElement, text: string): void {
  if (element.textContent !== text) element.textContent = text;
}

export function setHidden(element: HTMLElement, hidden: boolean): void {
  if (element.hidden !== hidden) element.hidden = hidden;
}

// The markup last written into each element. The parser normalises what it
// reads (entities, attribute quoting), so reading innerHTML back would not
// compare equal to what was written.
const written = new WeakMap<Element, string>();

/** Replaces an element's children with this markup, unless it is what they were built from. */
export function setMarkup(element: HTMLElement, html: string): void {
  if (written.get(element) === html) return;
  element.innerHTML = html;
  written.set(element, html);
}

/** Sets an attribute, or removes it for null, when that changes it. */
export function setAttribute(element: HTMLElement, name: string, value: string | null): void {
  if (element.getAttribute(name) === value) return;
  if (value === null) element.removeAttribute(name);
  else element.setAttribute(name, value);
}
