// Screenshots in the tracker: when a block's shot is taken, the chime and
// toast that tell the member, the last shot and its memory per workspace,
// whether it can still be deleted (the deletion itself, which rewinds the
// block, is in rewind.js), and uploading spooled shots once their block
// exists on the backend. The picture on screen is painted by shotview.js.
//
// The native shot spool keeps every capture on disk until it is uploaded or
// 35 days old, so nothing here has to survive a restart except the
// last-shot memory shown per member and workspace.
import { env } from "../plumbing/env.js";
import { state, userId, viewingTracked } from "../plumbing/state.js";
import { answerSnippet, backendFetch, enc, isOk, readJson } from "../plumbing/backend.js";
import { invokeNative } from "../plumbing/native.js";
import { toast } from "../plumbing/requests.js";
import { repaint } from "../plumbing/repaint.js";
import { withAuthRetry } from "../account/token.js";

export { SHOT_LATEST_AFTER_DELETE, rewindBlock } from "../tracking/blocks.js";

export const SHOT_RETENTION_MS = 35 * 24 * 3600 * 1000;
export const CHIME_NOTES = [880, 1318.5];

const SHOT_ID_RE = /^[0-9a-fA-F-]{1,64}$/;
const BLOCKED_TOAST = "Screenshots are blocked. Allow screen recording for Kelvane Tracker in your system settings.";

// ---- pure rules -------------------------------------------------------------------

// Lost seconds as the dialog and toast say them: "2 min 5 s", or "45 s".
export function rewindText(lostSec) {
  const mm = Math.floor(lostSec / 60);
  const ss = lostSec % 60;
  return mm > 0 ? `${mm} min ${ss} s` : `${ss} s`;
}

// Seconds lost by rewinding to a shot taken at `at`.
export function lostSeconds(at, now) {
  return Math.max(0, Math.round((now - at) / 1000));
}

// Whether a spooled shot is past retention by its capture time.
export function shotExpired(meta, now) {
  const t = Date.parse(meta && meta.captured_at);
  return Number.isFinite(t) && now - t > SHOT_RETENTION_MS;
}

// Whether a spooled shot may upload now: its block must be on the backend.
// A finished block counts once confirmed; the current block once a live push
// of it succeeded.
export function shotReady(blockId, { pendingBlocks, currentBlock, liveBlockId }) {
  if ((pendingBlocks || []).some((b) => b && b.id === blockId && !b.synced)) return false;
  if (currentBlock && currentBlock.id === blockId && liveBlockId !== blockId) return false;
  return true;
}

// Whether the last shot can still be deleted here (its block still records).
export function canDeleteLastShot() {
  return !!(
    state.lastShotBlockId &&
    state.lastShotAt !== null &&
    state.lastShotAt !== undefined &&
    state.running &&
    state.currentBlock &&
    state.currentBlock.id === state.lastShotBlockId
  );
}

// Whether the shot on screen is the last shot of the running session.
export function shownIsLast() {
  const s = state.shownShot;
  return !!(s && state.lastShotBlockId && s.blockId === state.lastShotBlockId && s.at === state.lastShotAt);
}

// The shot that belongs on screen: this session's last shot while the tracked
// workspace is shown, else the remembered one of the workspace on screen.
export function curShot() {
  if (viewingTracked() && state.lastShotDataUrl) {
    return { thumb: state.lastShotDataUrl, at: state.lastShotAt, blockId: state.lastShotBlockId };
  }
  return state.cur ? readLastShot(userId(), state.cur.id) : null;
}

// Puts the shot that belongs on screen into `shownShot`, and its capture time
// into `shotAt`: the age line dates only a shot the box shows.
export function pickShownShot() {
  const shot = curShot();
  state.shownShot = shot && shot.thumb ? shot : null;
  state.shotAt = state.shownShot ? state.shownShot.at : null;
}

// After a change to what belongs on screen: pick it, then paint it.
export function showShot() {
  pickShownShot();
  repaint("shot");
}

// ---- last-shot memory -------------------------------------------------------------

export const lastShotKey = (uid, wsId) => `kelvane_lastshot_${uid}_${wsId}`;

export function readLastShot(uid, wsId) {
  if (!uid || !wsId) return null;
  try {
    const v = JSON.parse(env.storage.getItem(lastShotKey(uid, wsId)) || "null");
    return v && typeof v === "object" ? v : null;
  } catch {
    return null;
  }
}

export function rememberShot(wsId, shot) {
  const uid = userId();
  if (!uid || !wsId) return;
  if (shot) env.storage.setItem(lastShotKey(uid, wsId), JSON.stringify(shot));
  else env.storage.removeItem(lastShotKey(uid, wsId));
}

// A block's shot is gone (its block removed as time away, or the backend
// deleted it with the cut minutes): it leaves the last-shot fields, every
// workspace's memory that holds it, and the screen.
export function forgetShot(blockId) {
  let changed = false;
  if (state.lastShotBlockId === blockId) {
    clearLastShot();
    changed = true;
  }
  const uid = userId();
  for (const w of [state.trackWs, state.cur, ...(state.WS || [])]) {
    const kept = w && readLastShot(uid, w.id);
    if (kept && kept.blockId === blockId) {
      rememberShot(w.id, null);
      changed = true;
    }
  }
  if (changed) showShot();
}

export function clearLastShot() {
  state.lastShotDataUrl = null;
  state.lastShotBlockId = null;
  state.lastShotAt = null;
}

// ---- capture ----------------------------------------------------------------------

// Two short notes. Machines without sound (or without Web Audio) stay quiet
// and log nothing.
export function playChime(AudioCtx = globalThis.AudioContext || globalThis.webkitAudioContext) {
  try {
    if (!AudioCtx) return;
    const ctx = new AudioCtx();
    const t0 = ctx.currentTime;
    CHIME_NOTES.forEach((freq, i) => {
      const start = t0 + i * 0.12;
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.type = "sine";
      osc.frequency.value = freq;
      gain.gain.setValueAtTime(0.0001, start);
      gain.gain.linearRampToValueAtTime(0.22, start + 0.02);
      gain.gain.exponentialRampToValueAtTime(0.0001, start + 0.38);
      osc.connect(gain);
      gain.connect(ctx.destination);
      osc.start(start);
      osc.stop(start + 0.42);
    });
    env.setTimeout(() => {
      try {
        Promise.resolve(ctx.close()).catch(() => {});
      } catch {
        /* already closed */
      }
    }, 800);
  } catch {
    /* no sound card, or audio refused: the toast still tells the member */
  }
}

// Takes the block's shot through the native capture.
export async function captureScreenshot(blockId) {
  if (!blockId) return;
  const at = env.now();
  let thumb;
  try {
    thumb = await invokeNative("capture_screenshot", { blockId, capturedAt: new Date(at).toISOString() });
  } catch (e) {
    env.warn("[shot] capture failed:", e);
    if (/allow|permission|denied|not allowed/i.test(String(e))) toast(BLOCKED_TOAST);
    return;
  }
  // Its block was removed as time away while the capture ran.
  if (state.goneBlocks.has(blockId)) {
    await invokeNative("shot_remove", { blockId }).catch(() => {});
    return;
  }
  state.lastShotDataUrl = thumb;
  state.lastShotAt = at;
  state.lastShotBlockId = blockId;
  // Stop clears the tracked workspace first: a shot taken at Stop uploads but
  // is neither remembered nor shown. `shotAt` is the time of the shot on
  // screen, so only picking the shown shot sets it: the age line must not
  // date a shot the box does not show.
  if (state.trackWs) rememberShot(state.trackWs.id, { thumb, at, blockId });
  if (viewingTracked()) showShot();
  playChime();
  toast("Screenshot taken · you can delete it below");
  flushShots();
}

// ---- upload ---------------------------------------------------------------------------

export function b64ToBlob(b64, type = "image/jpeg") {
  const bin = globalThis.atob(String(b64 || ""));
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new Blob([bytes], { type });
}

// One object into the `screenshots` bucket; a 401/403 refreshes the sign-in
// once and tries again.
export async function uploadToStorage(path, blob) {
  const send = () =>
    backendFetch(`/storage/v1/object/screenshots/${path}`, {
      method: "POST",
      headers: { "Content-Type": (blob && blob.type) || "image/jpeg", "x-upsert": "true" },
      raw: blob,
    });
  // A dead sign-in is the token watchdog's to report; the shot just waits.
  const res = await withAuthRetry(send, { onDead: () => {} });
  if (!isOk(res)) throw `storage ${res.status} ${await answerSnippet(res)}`;
}

// The block's row in `screenshots`, inserted at most once: an earlier
// attempt that got this far already made it.
export async function insertScreenshotRow(blockId, imagePath, thumbPath, capturedAt) {
  const found = await backendFetch(`/rest/v1/screenshots?select=id&block_id=eq.${enc(blockId)}&limit=1`);
  if (isOk(found)) {
    const rows = await readJson(found, []);
    if (Array.isArray(rows) && rows.length > 0) return;
  }
  const res = await backendFetch("/rest/v1/screenshots", {
    method: "POST",
    headers: { Prefer: "return=minimal" },
    body: { block_id: blockId, image_path: imagePath, thumb_path: thumbPath, captured_at: capturedAt },
  });
  if (!isOk(res)) throw `screenshots row ${res.status} ${await answerSnippet(res)}`;
}

async function uploadShot(meta) {
  const id = meta.block_id;
  const image = b64ToBlob(await invokeNative("shot_read", { blockId: id, kind: "image" }));
  const thumb = b64ToBlob(await invokeNative("shot_read", { blockId: id, kind: "thumb" }));
  const imagePath = `${id}/image.jpg`;
  const thumbPath = `${id}/thumb.jpg`;
  await uploadToStorage(imagePath, image);
  await uploadToStorage(thumbPath, thumb);
  await insertScreenshotRow(id, imagePath, thumbPath, meta.captured_at);
}

// Uploads every spooled shot whose block is on the backend; single-flight.
export async function flushShots() {
  if (state.flushingShots || !userId() || !state.online) return;
  state.flushingShots = true;
  try {
    let list;
    try {
      list = await invokeNative("shots_pending");
    } catch {
      return;
    }
    for (const meta of Array.isArray(list) ? list : []) {
      // The id becomes part of Storage paths and filters: only a block id's shape.
      if (!meta || !SHOT_ID_RE.test(String(meta.block_id || ""))) continue;
      if (shotExpired(meta, env.now()) || state.goneBlocks.has(meta.block_id)) {
        await invokeNative("shot_remove", { blockId: meta.block_id }).catch(() => {});
        continue;
      }
      if (!shotReady(meta.block_id, state)) continue;
      try {
        await uploadShot(meta);
      } catch (e) {
        env.warn("[shot] will retry:", String(e && e.message ? e.message : e).slice(0, 140));
        continue;
      }
      await invokeNative("shot_remove", { blockId: meta.block_id }).catch(() => {});
      env.log(`[shot] uploaded ${meta.block_id} ✓`);
    }
  } finally {
    state.flushingShots = false;
  }
}
