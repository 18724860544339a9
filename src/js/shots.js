// Screenshots on the tracker screen: the last capture's picture and its age
// line, and deleting it while its block still records.
import { state } from "./state.js";
import { $, ago } from "./ui.js";

// Puts the last screenshot of the workspace on screen into the picture box.
export function paintCurShot() {}

// The age line of the last screenshot.
export function paintAgo() {
  const el = $("shotAgo");
  if (el) el.textContent = state.lastShotAt === null || state.lastShotAt === undefined ? "—" : ago(state.lastShotAt);
}

export async function deleteLastShot() {}
