// The tracker on the desktop's accessibility bus, as a screen reader meets
// it: the real app in a test desktop whose session bus carries AT-SPI, and
// a small client on the GObject introspection bindings of libatspi
// (atspi-probe.py) that lists the window's controls by role and name and
// presses one of them.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { launchApp, startSession } from "./lib/app.mjs";
import { WORLD, agreeToConsent, enterWorkspace, page, seedWorld, signInThroughForm, startBackend } from "./lib/page.mjs";

const PROBE = join(dirname(fileURLToPath(import.meta.url)), "atspi-probe.py");

function probe(session, ...args) {
  // Debian's interpreter, whose gi module the packages install.
  return execFileSync("/usr/bin/python3", [PROBE, ...args], { env: session.env, encoding: "utf8", timeout: 40000 });
}

const named = (objects, role) => objects.filter((o) => o.role === role).map((o) => o.name);

test("the page's controls are on the accessibility bus by their names, and work from there", async () => {
  const session = await startSession({ a11y: true });
  let devstack;
  let app;
  try {
    devstack = await startBackend();
    await seedWorld(devstack.admin);
    // Without NO_AT_BRIDGE GTK and the web process join the accessibility bus.
    app = await launchApp(session, { env: { NO_AT_BRIDGE: undefined } });
    const p = page(app);
    await p.waitScreen("s-login");

    const signIn = JSON.parse(probe(session, "list"));
    assert.ok(signIn.apps.includes("kelvane-tracker"), `the tracker is on the bus: ${signIn.apps}`);
    assert.deepEqual(named(signIn.objects, "frame"), ["Kelvane Tracker"]);
    for (const name of ["Minimize", "Close", "Show password", "Sign in", "Create an account", "Forgot password?"]) {
      assert.ok(named(signIn.objects, "button").includes(name), `button “${name}” in ${JSON.stringify(signIn.objects)}`);
    }
    assert.deepEqual(named(signIn.objects, "heading"), ["Sign in to start tracking"]);
    assert.ok(named(signIn.objects, "entry").includes("Your tag"));
    assert.ok(named(signIn.objects, "password").includes("Password"));

    // A screen reader's press reaches the page's own handler.
    probe(session, "press", "Show password");
    await p.waitFor("return document.getElementById('pw').type === 'text'", "the password shown");
    await p.waitFor(
      "return document.getElementById('eyeBtn').getAttribute('aria-label') === 'Hide password'",
      "the button renamed",
    );

    // The tracker screen: its buttons, and the tracking state as a live status.
    await signInThroughForm(p, "alice", WORLD.password);
    await agreeToConsent(p);
    await p.waitScreen("s-workspaces");
    await p.waitFor("return document.querySelectorAll('#wsList .wsrow').length === 2", "the rows");
    const workspaces = JSON.parse(probe(session, "list")).objects;
    // The account button says that it opens a menu.
    assert.deepEqual(named(workspaces, "popup button"), ["Account menu"]);
    // A row is read by the workspace's name first (its emoji is left out),
    // then its role, as drawn (upper case).
    const rows = named(workspaces, "button");
    for (const start of ["Alice Studio OWNER", "Bob Team MEMBER"]) {
      assert.ok(rows.some((b) => b.startsWith(start)), `a row read as ${start}…: ${rows}`);
    }
    await enterWorkspace(app, "Alice Studio");
    await p.waitTracker();
    const tracker = JSON.parse(probe(session, "list"));
    for (const name of ["All workspaces", "Start tracking", "Minimize", "Close"]) {
      assert.ok(named(tracker.objects, "button").includes(name), `button “${name}” in ${JSON.stringify(tracker.objects)}`);
    }
    // The project button, named by the project it shows.
    assert.ok(named(tracker.objects, "popup button").some((n) => /No project/.test(n)), JSON.stringify(tracker.objects));
    // The engine hands over the text as drawn: the state pill is upper case.
    const statusText = (objects) => objects.filter((o) => o.role === "status").map((o) => o.text.toLowerCase());
    assert.ok(statusText(tracker.objects).includes("ready"), `the state as a status: ${statusText(tracker.objects)}`);
    assert.ok(statusText(tracker.objects).includes("connected"), `the pill as a status: ${statusText(tracker.objects)}`);
    probe(session, "press", "Start tracking");
    await p.waitFor("return document.querySelector('#tkState span').textContent === 'Tracking'", "tracking");
    const running = JSON.parse(probe(session, "list"));
    assert.ok(named(running.objects, "button").includes("Stop"), `the Start button now reads Stop: ${JSON.stringify(running.objects)}`);
    assert.ok(statusText(running.objects).includes("tracking"), `the state as a status: ${statusText(running.objects)}`);
    // The pill, the state and the toast speak politely; the running timer
    // is a timer that never speaks by itself.
    const live = running.objects.filter((o) => o.role === "status" || o.role === "timer");
    assert.deepEqual(
      live.map((o) => [o.role, o.live]),
      [["status", "polite"], ["status", "polite"], ["timer", "off"], ["status", "polite"]],
      JSON.stringify(live),
    );
  } finally {
    if (app) await app.stop();
    if (devstack) await devstack.stop();
    await session.stop();
  }
});
