// The focused window's application, told on the session bus and nothing
// more: no window titles, no contents, no way to change anything. Shared by
// both builds of the extension; each build supplies Gio, GLib, Shell and the
// Shell's `global` before this file and its own entry point after it.
//
// Object /com/kelvane/tracker/Focus on the Shell's own connection (so it is
// reached at the bus name org.gnome.Shell, which only the Shell owns):
//   FocusedApp() → s  the application id of the focused window, "" for none
//   FocusChanged(s)   emitted when that id changes
// The id is the desktop entry id where the Shell matched the window to an
// installed application ("org.gnome.Terminal.desktop"), else the window's own
// application id or class ("weston-terminal").

const FOCUS_OBJECT_PATH = '/com/kelvane/tracker/Focus';
const FOCUS_INTERFACE = `
<node>
  <interface name="com.kelvane.tracker.Focus">
    <method name="FocusedApp">
      <arg type="s" direction="out" name="app_id"/>
    </method>
    <signal name="FocusChanged">
      <arg type="s" name="app_id"/>
    </signal>
  </interface>
</node>`;

// The application id of `window` as the Shell and the window know it; ""
// when there is no window or it names nothing.
function focusedAppId(tracker, window) {
    if (!window)
        return '';
    const app = tracker.get_window_app(window);
    // A window the Shell could not match to a desktop entry gets a stand-in
    // app whose id ("window:12") means nothing outside this Shell.
    if (app && !app.is_window_backed()) {
        const id = app.get_id();
        if (id)
            return id;
    }
    return window.get_gtk_application_id() || window.get_sandboxed_app_id() ||
        window.get_wm_class() || '';
}

class FocusReporter {
    constructor(display, tracker) {
        this._display = display;
        this._tracker = tracker;
        this._exported = null;
        this._focusHandler = 0;
        this._lastId = '';
    }

    enable() {
        this._exported = Gio.DBusExportedObject.wrapJSObject(FOCUS_INTERFACE, this);
        this._exported.export(Gio.DBus.session, FOCUS_OBJECT_PATH);
        this._lastId = this.FocusedApp();
        this._focusHandler = this._display.connect('notify::focus-window', () => this._focusMoved());
    }

    disable() {
        if (this._focusHandler) {
            this._display.disconnect(this._focusHandler);
            this._focusHandler = 0;
        }
        if (this._exported) {
            this._exported.unexport();
            this._exported = null;
        }
    }

    FocusedApp() {
        return focusedAppId(this._tracker, this._display.focus_window);
    }

    _focusMoved() {
        const id = this.FocusedApp();
        if (id === this._lastId || !this._exported)
            return;
        this._lastId = id;
        this._exported.emit_signal('FocusChanged', new GLib.Variant('(s)', [id]));
    }
}
