// The parts of the page's skeleton that the flows under test paint into.
import { fakeDom } from "./fake-dom.mjs";

export function pageDom() {
  const doc = fakeDom();
  for (const id of ["s-login", "s-consent", "s-workspaces", "s-tracker"]) doc.add("section", { id, cls: "screen" });
  doc.getElementById("s-login").classList.add("on");
  const add = (tag, id, opts = {}) => doc.add(tag, { id, ...opts });

  add("div", "connPill", { cls: "conn", hidden: true });
  add("span", "connText", { parent: "connPill" });
  add("div", "offlineNote", { parent: "s-tracker" });
  add("div", "menu", { cls: "menu", hidden: true });
  add("div", "menuMe", { parent: "menu" });
  add("div", "toast", { cls: "toast" });

  add("input", "tag", { parent: "s-login" });
  add("input", "pw", { parent: "s-login" }).type = "password";
  add("button", "eyeBtn", { parent: "s-login" });
  add("div", "loginErr", { parent: "s-login" });
  const login = add("button", "loginBtn", { cls: "btn dark block", parent: "s-login" });
  login.innerHTML = 'Sign in <svg class="ic"><use href="#i-arrow"></use></svg>';

  add("div", "consentHint", { parent: "s-consent" });
  add("div", "pbar", { parent: "s-consent" });
  add("div", "policy", { parent: "s-consent" });
  add("input", "ck1", { parent: "s-consent" });
  add("input", "ck2", { parent: "s-consent" });
  const agree = add("button", "agreeBtn", { parent: "s-consent" });
  agree.innerHTML = "Agree &amp; continue";
  agree.disabled = true;

  add("div", "hello", { parent: "s-workspaces" }).textContent = "Welcome";
  add("button", "meBtn", { parent: "s-workspaces" });
  add("div", "meAv", { cls: "av sm", parent: "meBtn" }).textContent = "?";
  add("div", "wsSearchWrap", { parent: "s-workspaces", hidden: true });
  add("input", "wsSearch", { parent: "wsSearchWrap" });
  add("div", "wsList", { parent: "s-workspaces" });

  for (const id of ["tkName", "tkRole", "tkAv", "wsclock", "elapsed", "tcard", "tToday", "tWeek", "tMonth"]) {
    add("div", id, { parent: "s-tracker" });
  }
  add("input", "focusIn", { parent: "s-tracker" });
  add("div", "projBox", { parent: "s-tracker", hidden: true });
  add("button", "projBtn", { parent: "projBox" });
  add("span", "projDot", { parent: "projBtn", cls: "pj-dot none" });
  add("span", "projName", { parent: "projBtn" });
  add("span", "projClient", { parent: "projBtn" });
  add("div", "projMenu", { parent: "projBox", hidden: true });

  add("div", "ask", { hidden: true });
  add("h3", "askTitle", { parent: "ask" });
  add("div", "askText", { parent: "ask" });
  const foot = doc.add("div", { cls: "ask-foot", parent: "ask" });
  const no = doc.createElement("button");
  no.id = "askNo";
  no.textContent = "Cancel";
  const ok = doc.createElement("button");
  ok.id = "askOk";
  ok.textContent = "OK";
  foot.append(no, ok);
  return doc;
}

export function screenOn(doc) {
  return doc
    .querySelectorAll(".screen")
    .filter((s) => s.classList.contains("on"))
    .map((s) => s.id);
}
