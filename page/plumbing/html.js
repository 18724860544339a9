// HTML that comes from outside (the tracking guide, the website's error
// texts) is shown as formatted text only. The page holds the bridge to the
// credential store, so nothing from outside may run script in it: the markup
// is parsed into an inert template, and only text-formatting elements and
// harmless attributes survive. Links open in the system browser.

const ALLOWED_TAGS = new Set(
  (
    "a abbr b blockquote br caption code dd div dl dt em h1 h2 h3 h4 h5 h6 hr i li mark ol p pre q s " +
    "img section small span strong sub sup table tbody td tfoot th thead tr u ul article header footer aside"
  ).split(" "),
);
// Elements dropped together with everything inside them.
const DROP_WITH_CONTENT = new Set(
  "script style iframe object embed template noscript svg math link meta base form input button select textarea video audio source picture canvas frame frameset".split(
    " ",
  ),
);
// No `class`: it would let outside markup borrow the page's own looks, a link
// dressed as the "Agree & continue" button among them.
const ALLOWED_ATTRS = new Set(["href", "src", "alt", "title", "colspan", "rowspan", "width", "height"]);

// How much outside markup is laid out at most. Real guides are a small
// fraction of this; a hostile one of megabytes would take the page minutes
// and gigabytes to lay out.
export const HTML_MAX_CHARS = 200000;
export const HTML_MAX_ELEMENTS = 4000;

// What a link may hold: text and inline formatting, so that it is never
// larger than the text it belongs to (an image or a heading inside a link
// could turn a whole screen of the guide into one invisible click target).
const INLINE_IN_LINK = new Set("abbr b code em i mark q s small span strong sub sup u".split(" "));

// A link reduced to its words: images become their alt text, other elements
// their content; a link with no visible text is no link. Answers whether
// the link stays.
function tameLink(a, doc) {
  for (const el of [...a.querySelectorAll("*")]) {
    if (!el.isConnected) continue;
    if (el.localName === "img") el.replaceWith(doc.createTextNode(el.getAttribute("alt") || ""));
    else if (!INLINE_IN_LINK.has(el.localName)) el.replaceWith(...el.childNodes);
  }
  if (a.textContent.trim()) return true;
  a.replaceWith(...a.childNodes);
  return false;
}

// A mail link may name its address only: query parameters could attach
// files or fill in a message the member never wrote.
function safeUrl(name, v) {
  const u = String(v).trim();
  if (name === "href") return /^https?:/i.test(u) || /^mailto:[^?]*$/i.test(u);
  return /^(https?:|data:image\/)/i.test(u);
}

export { ERROR_TEXT_MAX } from "./text.js";

// `budget.left` elements may stay; past it every later node goes and
// `budget.cut` records that something did.
function clean(node, doc, budget) {
  for (const child of [...node.childNodes]) {
    if (budget.left <= 0) {
      child.remove();
      budget.cut = true;
      continue;
    }
    if (child.nodeType === 3) continue; // text
    if (child.nodeType !== 1) {
      child.remove(); // comments, processing instructions
      continue;
    }
    const tag = child.localName;
    if (DROP_WITH_CONTENT.has(tag)) {
      child.remove();
      continue;
    }
    budget.left--;
    clean(child, doc, budget);
    if (!ALLOWED_TAGS.has(tag)) {
      child.replaceWith(...child.childNodes); // keep the text, lose the element
      continue;
    }
    for (const attr of [...child.attributes]) {
      const name = attr.name.toLowerCase();
      if (!ALLOWED_ATTRS.has(name) || ((name === "href" || name === "src") && !safeUrl(name, attr.value))) child.removeAttribute(attr.name);
    }
    if (tag === "a") {
      if (!tameLink(child, doc)) continue;
      child.setAttribute("target", "_blank");
      child.setAttribute("rel", "noopener noreferrer");
    }
  }
}

// The markup reduced to formatting, at most `maxChars` of it parsed and
// `maxElements` elements kept; `cut` tells whether anything was left out.
// Plain text escaped when there is no document.
export function sanitizeHtmlCut(html, { maxChars = HTML_MAX_CHARS, maxElements = HTML_MAX_ELEMENTS } = {}) {
  const doc = globalThis.document;
  const full = html === null || html === undefined ? "" : String(html);
  const text = full.length > maxChars ? full.slice(0, maxChars) : full;
  const budget = { left: maxElements, cut: text.length < full.length };
  const t = doc ? doc.createElement("template") : null;
  // Without an inert template to parse into, show the markup as text.
  if (!t || !t.content) {
    return { html: text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;"), cut: budget.cut };
  }
  t.innerHTML = text;
  clean(t.content, doc, budget);
  const box = doc.createElement("div");
  box.appendChild(t.content);
  return { html: box.innerHTML, cut: budget.cut };
}

export function sanitizeHtml(html, limits) {
  return sanitizeHtmlCut(html, limits).html;
}
