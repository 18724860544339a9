// The page's side of the bridge to the native host. Commands go through
// `invokeNative`; window operations, the app version and the link opener
// through the host's script API. Outside the app every call rejects (the
// commands with "not in app"), and callers treat that like any other failure.
import { env } from "./env.js";

export function invokeNative(cmd, args = {}) {
  return env.invokeNative(cmd, args);
}

export function inApp() {
  return !!env.host();
}

// Calls host.<group>.<name>(...args), rejecting when it is missing.
function hostCall(group, name, ...args) {
  const host = env.host();
  const fn = host && host[group] && host[group][name];
  if (typeof fn !== "function") return Promise.reject("not in app");
  try {
    return Promise.resolve(fn.apply(host[group], args));
  } catch (e) {
    return Promise.reject(e);
  }
}

export const appVersion = () => hostCall("app", "getVersion");
export const minimizeWindow = () => hostCall("window", "minimize");
export const showWindow = () => hostCall("window", "show");
export const focusWindow = () => hostCall("window", "setFocus");
export const closeWindow = () => hostCall("window", "close");
export const destroyWindow = () => hostCall("window", "destroy");
export const setWindowPosition = (pos) => hostCall("window", "setPosition", pos);
export const windowOuterSize = () => hostCall("window", "outerSize");
export const currentMonitor = () => hostCall("window", "currentMonitor");
export const onWindowMoved = (handler) => hostCall("window", "onMoved", handler);
export const onCloseRequested = (handler) => hostCall("window", "onCloseRequested", handler);
export const openUrl = (url) => hostCall("opener", "openUrl", url);
