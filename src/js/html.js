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
const ALLOWED_ATTRS = new Set(["href", "src", "alt", "title", "class", "colspan", "rowspan", "width", "height"]);

function safeUrl(name, v) {
  const u = String(v).trim();
  return name === "href" ? /^(https?:|mailto:)/i.test(u) : /^(https?:|data:image\/)/i.test(u);
}

function clean(node, doc) {
  for (const child of [...node.childNodes]) {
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
    clean(child, doc);
    if (!ALLOWED_TAGS.has(tag)) {
      child.replaceWith(...child.childNodes); // keep the text, lose the element
      continue;
    }
    for (const attr of [...child.attributes]) {
      const name = attr.name.toLowerCase();
      if (!ALLOWED_ATTRS.has(name) || ((name === "href" || name === "src") && !safeUrl(name, attr.value))) child.removeAttribute(attr.name);
    }
    if (tag === "a") {
      child.setAttribute("target", "_blank");
      child.setAttribute("rel", "noopener noreferrer");
    }
  }
}

// The markup reduced to formatting; plain text escaped when there is no document.
export function sanitizeHtml(html) {
  const doc = globalThis.document;
  const text = html === null || html === undefined ? "" : String(html);
  const t = doc ? doc.createElement("template") : null;
  // Without an inert template to parse into, show the markup as text.
  if (!t || !t.content) return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  t.innerHTML = text;
  clean(t.content, doc);
  const box = doc.createElement("div");
  box.appendChild(t.content);
  return box.innerHTML;
}
