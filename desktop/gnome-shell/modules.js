// Shell 45 and later: an ES module whose default export is the extension.
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';
import Shell from 'gi://Shell';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

// @FOCUS_REPORTER@

export default class KelvaneTrackerFocusExtension extends Extension {
    enable() {
        this._reporter = new FocusReporter(global.display, Shell.WindowTracker.get_default());
        this._reporter.enable();
    }

    disable() {
        this._reporter?.disable();
        this._reporter = null;
    }
}
