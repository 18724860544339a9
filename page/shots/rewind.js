// Deleting the last screenshot while its block still records: the block
// goes back to the moment the shot was taken, the timer with it, and any
// copy that already reached the backend is removed. Kept apart from
// shots.js because it drives the engine (the live push), which itself
// paints through shots.js.
import { env } from "../plumbing/env.js";
import { state, userId, viewingTracked } from "../plumbing/state.js";
import { backendFetch, enc } from "../plumbing/backend.js";
import { invokeNative } from "../plumbing/native.js";
import { ask, closeShotView, openWebPage, toast } from "../plumbing/requests.js";
import { repaint } from "../plumbing/repaint.js";
import { pushLiveBlock } from "../tracking/sync.js";
import { rewindToShot } from "../tracking/tally.js";
import {
  canDeleteLastShot,
  clearLastShot,
  lostSeconds,
  rememberShot,
  rewindText,
  showShot,
  shownIsLast,
} from "./shots.js";

// Best-effort removal of a shot that may already be on the backend.
async function deleteRemoteShot(blockId) {
  if (!userId()) return;
  try {
    await backendFetch("/storage/v1/object/screenshots", {
      method: "DELETE",
      body: { prefixes: [`${blockId}/image.jpg`, `${blockId}/thumb.jpg`] },
    });
  } catch {
    return; // offline: the row delete would fail too
  }
  try {
    await backendFetch(`/rest/v1/screenshots?block_id=eq.${enc(blockId)}`, { method: "DELETE" });
  } catch {
    /* best effort */
  }
}

function offerMyActivity() {
  return ask(
    "This block is complete",
    "You can delete a screenshot here only while its 10-minute block is still recording. This one is already " +
      "saved in Kelvane, so delete it in <b>My Activity</b> on the website (within 3 days). Your workspace " +
      "decides what it removes: the whole block or only that minute.",
    "Open My Activity",
  ).then((ok) => {
    if (ok && state.cur) openWebPage(`/workspaces/${enc(state.cur.id)}/myactivity`);
  });
}

function afterShotGone(wsId) {
  clearLastShot();
  if (wsId) rememberShot(wsId, null);
  closeShotView();
  showShot();
}

export async function deleteLastShot() {
  if (state.shotDeleting) return;
  if (!state.lastShotBlockId || state.lastShotAt === null || !shownIsLast() || !canDeleteLastShot()) {
    return offerMyActivity();
  }
  const at = state.lastShotAt;
  const blockId = state.lastShotBlockId;
  const text = rewindText(lostSeconds(at, env.now()));
  const ok = await ask(
    "Delete this screenshot?",
    `Kelvane goes back to the moment it was taken: the last <b>${text}</b> are removed and the timer rewinds. ` +
      "Your block then continues until it has its full 10 minutes, and a new screenshot is taken later. " +
      "Your managers are told.",
    "Delete and rewind",
    true,
  );
  // A second dialog for the same shot, answered after the first one took it.
  if (!ok || state.shotDeleting || state.lastShotAt !== at) return;
  state.shotDeleting = true;
  showShot();
  try {
    await removeShot(at, blockId);
  } finally {
    state.shotDeleting = false;
    showShot();
  }
}

// The confirmed deletion: the shot goes everywhere, and the block rewinds
// when it is still the one recording.
async function removeShot(at, blockId) {
  // The tick ran on while the dialog was open. The member asked for this
  // shot to go, so it goes in any case; but once its block has finished (or
  // Stop came) the block is already spooled and may be on the backend, and
  // rewinding it then would rewrite finished work. So nothing is rewound.
  const stillCurrent =
    state.running && state.currentBlock && state.currentBlock.id === blockId && state.lastShotBlockId === blockId;
  if (!stillCurrent) {
    await invokeNative("shot_remove", { blockId }).catch(() => {});
    await deleteRemoteShot(blockId);
    afterShotGone(state.trackWs && state.trackWs.id);
    toast("Screenshot deleted · its block had already ended, so nothing was rewound");
    return;
  }
  // The rewind happens before any wait, while the block is surely current.
  const now = env.now();
  const lost = rewindText(lostSeconds(at, now));
  rewindToShot(at, now);
  repaint("tick");
  await invokeNative("shot_remove", { blockId }).catch(() => {});
  await deleteRemoteShot(blockId);
  await Promise.resolve(pushLiveBlock()).catch(() => {});
  afterShotGone(state.trackWs && state.trackWs.id);
  toast(`Screenshot deleted · rewound ${lost}`);
}

