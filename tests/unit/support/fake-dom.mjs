// A very small stand-in for the document, enough for the painters under
// test: elements with ids, classes, attributes, text, children, click
// handlers and listeners. innerHTML is kept as a string (never parsed);
// textContent of such an element is that string without its tags.

class ClassList {
  constructor(el) {
    this.el = el;
  }
  get set() {
    return new Set(this.el.className.split(/\s+/).filter(Boolean));
  }
  write(s) {
    this.el.className = [...s].join(" ");
  }
  add(...cs) {
    const s = this.set;
    cs.forEach((c) => s.add(c));
    this.write(s);
  }
  remove(...cs) {
    const s = this.set;
    cs.forEach((c) => s.delete(c));
    this.write(s);
  }
  toggle(c, force) {
    const on = force === undefined ? !this.set.has(c) : !!force;
    if (on) this.add(c);
    else this.remove(c);
    return on;
  }
  contains(c) {
    return this.set.has(c);
  }
}

function matches(el, sel) {
  if (sel.startsWith("#")) return el.id === sel.slice(1);
  if (sel.startsWith(".")) return sel.slice(1).split(".").every((c) => el.classList.contains(c));
  return el.tagName === sel.toUpperCase();
}

export class FakeElement {
  constructor(doc, tag, { id = "", cls = "" } = {}) {
    this.ownerDocument = doc;
    this.tagName = tag.toUpperCase();
    this.id = id;
    this.className = cls;
    this.classList = new ClassList(this);
    this.children = [];
    this.parentNode = null;
    this.hidden = false;
    this.disabled = false;
    this.checked = false;
    this.value = "";
    this.type = "";
    this.title = "";
    this.style = {};
    this.dataset = {};
    this.attrs = {};
    this.listeners = {};
    this.onclick = null;
    this.ownText = "";
    this.ownHtml = null;
  }
  get childNodes() {
    return this.children;
  }
  get textContent() {
    if (this.ownHtml !== null) return this.ownHtml.replace(/<[^>]*>/g, "");
    return this.ownText + this.children.map((c) => c.textContent).join("");
  }
  set textContent(v) {
    this.children = [];
    this.ownHtml = null;
    this.ownText = String(v);
  }
  get innerHTML() {
    return this.ownHtml !== null ? this.ownHtml : this.ownText + this.children.map((c) => c.innerHTML).join("");
  }
  set innerHTML(v) {
    this.children = [];
    this.ownText = "";
    this.ownHtml = String(v);
  }
  appendChild(c) {
    if (c.parentNode) c.remove();
    c.parentNode = this;
    this.children.push(c);
    return c;
  }
  append(...cs) {
    cs.forEach((c) => this.appendChild(c));
  }
  replaceChildren(...cs) {
    this.children.forEach((c) => (c.parentNode = null));
    this.children = [];
    this.ownText = "";
    this.ownHtml = null;
    this.append(...cs);
  }
  remove() {
    if (!this.parentNode) return;
    this.parentNode.children = this.parentNode.children.filter((c) => c !== this);
    this.parentNode = null;
  }
  replaceWith(other) {
    const p = this.parentNode;
    if (!p) return;
    const i = p.children.indexOf(this);
    if (other.parentNode) other.remove();
    p.children.splice(i, 1, other);
    other.parentNode = p;
    this.parentNode = null;
  }
  insertAdjacentHTML(_where, html) {
    const el = new FakeElement(this.ownerDocument, "span");
    el.innerHTML = html;
    this.appendChild(el);
  }
  contains(el) {
    for (let e = el; e; e = e.parentNode) if (e === this) return true;
    return false;
  }
  closest(sel) {
    for (let e = this; e; e = e.parentNode) if (e instanceof FakeElement && matches(e, sel)) return e;
    return null;
  }
  querySelectorAll(sel) {
    const out = [];
    const walk = (e) => {
      for (const c of e.children) {
        if (matches(c, sel)) out.push(c);
        walk(c);
      }
    };
    walk(this);
    return out;
  }
  querySelector(sel) {
    return this.querySelectorAll(sel)[0] || null;
  }
  setAttribute(k, v) {
    this.attrs[k] = String(v);
  }
  getAttribute(k) {
    return k in this.attrs ? this.attrs[k] : null;
  }
  removeAttribute(k) {
    delete this.attrs[k];
  }
  addEventListener(type, fn) {
    (this.listeners[type] ||= []).push(fn);
  }
  removeEventListener(type, fn) {
    this.listeners[type] = (this.listeners[type] || []).filter((f) => f !== fn);
  }
  dispatch(type, ev = {}) {
    const event = { target: this, currentTarget: this, stopPropagation() {}, preventDefault() {}, ...ev };
    if (type === "click" && this.onclick) this.onclick(event);
    for (const fn of this.listeners[type] || []) fn(event);
  }
  click() {
    this.dispatch("click");
  }
}

export class FakeDocument {
  constructor() {
    this.documentElement = new FakeElement(this, "html");
    this.body = new FakeElement(this, "body");
    this.documentElement.appendChild(this.body);
    this.listeners = {};
  }
  createElement(tag) {
    return new FakeElement(this, tag);
  }
  getElementById(id) {
    const walk = (e) => {
      for (const c of e.children) {
        if (c.id === id) return c;
        const f = walk(c);
        if (f) return f;
      }
      return null;
    };
    return walk(this.documentElement);
  }
  querySelectorAll(sel) {
    return this.documentElement.querySelectorAll(sel);
  }
  addEventListener(type, fn) {
    (this.listeners[type] ||= []).push(fn);
  }
  removeEventListener(type, fn) {
    this.listeners[type] = (this.listeners[type] || []).filter((f) => f !== fn);
  }
  // Adds an element under `parent` (an id, or the body).
  add(tag, { id = "", cls = "", parent = null, hidden = false } = {}) {
    const el = this.createElement(tag);
    el.id = id;
    el.className = cls;
    el.hidden = hidden;
    (parent ? this.getElementById(parent) : this.body).appendChild(el);
    return el;
  }
}

// Installs a fresh fake document as the page's document.
export function fakeDom() {
  const doc = new FakeDocument();
  globalThis.document = doc;
  return doc;
}

export function removeDom() {
  delete globalThis.document;
}
