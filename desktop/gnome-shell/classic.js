// Shell 43–44: a script loaded by the Shell's own import system.
'use strict';
const {Gio, GLib, Shell} = imports.gi;

// @FOCUS_REPORTER@

/* exported init */
function init() {
    let reporter = null;
    return {
        enable() {
            reporter = new FocusReporter(global.display, Shell.WindowTracker.get_default());
            reporter.enable();
        },
        disable() {
            reporter?.disable();
            reporter = null;
        },
    };
}
