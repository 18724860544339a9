// The tracker's GNOME Shell extension outside the Shell: both builds parse as
// what their Shell loads (a script for 43–44, an ES module for 45+), name
// the Shell versions they are for, and the classic build's reporter, run
// against stand-ins for the Shell's objects, tells the focused window's app
// id, announces each change once, offers nothing but that, and leaves no
// trace when disabled. The real Shell runs it in the GNOME layer.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, test } from "node:test";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const out = mkdtempSync(join(tmpdir(), "kelvane-extension-"));
after(() => rmSync(out, { recursive: true, force: true }));
const CLASSIC = "kelvane-tracker-classic@kelvane.com";
const MODULES = "kelvane-tracker@kelvane.com";
for (const format of ["classic", "modules"]) execFileSync(join(ROOT, "desktop/gnome-shell/build-extension"), [format, out]);
const built = (uuid, file) => join(out, uuid, file);

test("each build names its own UUID and only the Shell versions of its format", () => {
  const classic = JSON.parse(readFileSync(built(CLASSIC, "metadata.json"), "utf8"));
  const modules = JSON.parse(readFileSync(built(MODULES, "metadata.json"), "utf8"));
  assert.equal(classic.uuid, CLASSIC);
  assert.equal(modules.uuid, MODULES);
  assert.deepEqual(classic["shell-version"], ["43", "44"]);
  assert.ok(modules["shell-version"].every((v) => Number(v) >= 45), modules["shell-version"].join());
  // Parsed as the Shell parses them: a plain script, and a module.
  execFileSync(process.execPath, ["--check", built(CLASSIC, "extension.js")]);
  const asModule = join(out, "modules-extension.mjs");
  copyFileSync(built(MODULES, "extension.js"), asModule);
  execFileSync(process.execPath, ["--check", asModule]);
  assert.match(readFileSync(asModule, "utf8"), /^export default class \w+ extends Extension \{$/m);
});

// Stand-ins for what the extension touches of the Shell: the display with
// its focus window and notify::focus-window, the window tracker, and Gio's
// D-Bus export.
function shell() {
  const handlers = new Map();
  let nextHandler = 1;
  const display = {
    focus_window: null,
    connect(signal, fn) {
      handlers.set(nextHandler, { signal, fn });
      return nextHandler++;
    },
    disconnect(id) {
      handlers.delete(id);
    },
    focus(window) {
      this.focus_window = window;
      for (const { signal, fn } of handlers.values()) if (signal === "notify::focus-window") fn();
    },
  };
  const exported = { objects: [], signals: [] };
  const Gio = {
    DBus: { session: "session-bus" },
    DBusExportedObject: {
      wrapJSObject(xml, target) {
        const object = {
          xml,
          target,
          path: null,
          export(bus, path) {
            this.path = path;
            this.bus = bus;
          },
          unexport() {
            this.path = null;
          },
          emit_signal(name, variant) {
            // The value comes from the extension's own realm.
            exported.signals.push([name, [...variant.value]]);
          },
        };
        exported.objects.push(object);
        return object;
      },
    },
  };
  const GLib = {
    Variant: class {
      constructor(type, value) {
        this.type = type;
        this.value = value;
      }
    },
  };
  const apps = new Map();
  const tracker = { get_window_app: (window) => apps.get(window) ?? null };
  const Shell = { WindowTracker: { get_default: () => tracker } };
  const source = readFileSync(built(CLASSIC, "extension.js"), "utf8");
  const context = vm.createContext({ imports: { gi: { Gio, GLib, Shell } }, global: { display } });
  vm.runInContext(source, context);
  return { extension: vm.runInContext("init()", context), display, apps, exported, handlers };
}

const window = ({ gtk = null, sandboxed = null, wmClass = null, title = "secret title" } = {}) => ({
  get_gtk_application_id: () => gtk,
  get_sandboxed_app_id: () => sandboxed,
  get_wm_class: () => wmClass,
  get_title: () => title,
});
const app = (id, windowBacked = false) => ({ get_id: () => id, is_window_backed: () => windowBacked });

test("the focused window's app id: the desktop entry where the Shell knows it, else the window's own", () => {
  const s = shell();
  s.extension.enable();
  const [object] = s.exported.objects;
  assert.equal(object.path, "/com/kelvane/tracker/Focus");
  assert.equal(object.bus, "session-bus");
  const focused = () => object.target.FocusedApp();
  const cases = [
    ["no window", null, undefined, ""],
    ["matched app", window({ gtk: "org.gnome.TextEditor" }), app("org.gnome.TextEditor.desktop"), "org.gnome.TextEditor.desktop"],
    ["window-backed app", window({ gtk: "org.example.Bare" }), app("window:12", true), "org.example.Bare"],
    ["no app, sandboxed id", window({ sandboxed: "org.example.Flat" }), undefined, "org.example.Flat"],
    ["no app, class only", window({ wmClass: "xterm" }), undefined, "xterm"],
    ["nothing known", window(), undefined, ""],
  ];
  for (const [what, win, knownApp, expected] of cases) {
    if (win && knownApp) s.apps.set(win, knownApp);
    s.display.focus_window = win;
    assert.equal(focused(), expected, what);
  }
});

test("a change of focus is announced once, with the id only; the interface offers nothing else", () => {
  const s = shell();
  const editor = window({ gtk: "org.gnome.TextEditor" });
  const terminal = window({ wmClass: "xterm" });
  s.apps.set(editor, app("org.gnome.TextEditor.desktop"));
  s.display.focus_window = editor;
  s.extension.enable();
  s.display.focus(editor); // the same app again: nothing new
  s.display.focus(terminal);
  s.display.focus(terminal);
  s.display.focus(null);
  assert.deepEqual(s.exported.signals, [
    ["FocusChanged", ["xterm"]],
    ["FocusChanged", [""]],
  ]);
  const xml = s.exported.objects[0].xml;
  assert.deepEqual([...xml.matchAll(/<(method|signal|property) name="(\w+)"/g)].map((m) => `${m[1]} ${m[2]}`), [
    "method FocusedApp",
    "signal FocusChanged",
  ]);
  assert.doesNotMatch(JSON.stringify(s.exported.signals), /secret title/);
});

test("disabled, it leaves no handler and no object behind, and can be enabled again", () => {
  const s = shell();
  s.extension.enable();
  assert.equal(s.handlers.size, 1);
  s.extension.disable();
  assert.equal(s.handlers.size, 0);
  assert.equal(s.exported.objects[0].path, null);
  s.display.focus(window({ wmClass: "xterm" }));
  assert.deepEqual(s.exported.signals, []);
  s.extension.enable();
  assert.equal(s.handlers.size, 1);
  assert.equal(s.exported.objects[1].path, "/com/kelvane/tracker/Focus");
});
