// The sync engine's face towards the rest of the page: the upload pass, the
// count of finished blocks waiting for the backend, and the crash sweep.
// Blocks reach `state.pendingBlocks` only from the tracker engine, so until
// recording exists there is never anything to send.
import { state } from "./state.js";

// One upload pass: sessions, then blocks, then screenshots.
export async function syncAll() {}

// Finished blocks that the backend hasn't confirmed yet.
export function unsyncedPendingCount() {
  return state.pendingBlocks.filter((b) => b && !b.synced).length;
}

// Closes sessions that a crash left open on the backend.
export async function sweepOrphanedSessions() {}
