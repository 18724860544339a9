// Build configuration seen by the page modules under test (stands in for the
// generated "kelvane:config" module).
export const APP_VERSION = "0.4.3";
export const API_BASE = "http://backend.test";
export const PUBLISHABLE_KEY = "sb_publishable_testKey";
export const WEB_BASE = "https://kelvane.test";
export const ASSET_ORIGIN = "kelvane://localhost";
export const AUTOMATION = true;
export const DEV_BUILD = false;
