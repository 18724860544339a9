// The page's engines against a real devstack: the fake clock, timers and
// bridge of the unit tests, with fetch going to devstack over HTTP (and an
// outage switch, `w.down`), and an in-memory block spool that can outlive a
// restart of the page (hand the old world's spool to the new one).
import { fakeEnv, settle } from "./fake-env.mjs";
import { API_BASE, PUBLISHABLE_KEY } from "./config.mjs";
import { PUBLISHABLE_KEY as DEVSTACK_KEY, TEAM } from "../../devstack/harness.mjs";
import { setEnv } from "../../../page/plumbing/env.js";
import { state } from "../../../page/plumbing/state.js";

const realSleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function devstackWorld(ds, { now = Date.now() } = {}) {
  const fake = fakeEnv({ now });
  // `patience`: how long (real ms) idle() waits for requests on their way;
  // a caller that made devstack hang a request lowers it, so the page's own
  // deadline (on the fake clock) is what ends the wait.
  const w = { counters: { mouse: 0, key: 0, any: 0 }, spool: new Map(), down: false, inflight: 0, patience: 2000 };
  const realFetch = async (url, init = {}) => {
    if (w.down) throw new TypeError("fetch failed");
    const headers = { ...(init.headers || {}) };
    if (headers.apikey === PUBLISHABLE_KEY) headers.apikey = DEVSTACK_KEY;
    if (headers.Authorization === "Bearer " + PUBLISHABLE_KEY) headers.Authorization = "Bearer " + DEVSTACK_KEY;
    w.inflight++;
    try {
      return await fetch(String(url).replace(API_BASE, ds.base), { ...init, headers });
    } finally {
      w.inflight--;
    }
  };
  setEnv({
    fetch: realFetch,
    randomUUID: () => crypto.randomUUID(),
  });
  fake.native.poll_input = () => ({ ...w.counters });
  fake.native.active_app = () => "Editor";
  fake.native.db_count_unsynced = () => [...w.spool.values()].filter((b) => !b.synced).length;
  fake.native.db_load_unsynced = () => [...w.spool.values()].filter((b) => !b.synced).map((b) => ({ ...b }));
  fake.native.db_save_block = ({ block }) => void w.spool.set(block.local_id, { ...block });
  fake.native.db_mark_synced = ({ localIds }) => {
    for (const id of localIds) if (w.spool.has(id)) w.spool.get(id).synced = true;
  };
  fake.native.load_refresh_token = () => (state.session ? state.session.refresh_token : null);
  fake.native.save_refresh_token = () => null;
  // No screen here: a capture is refused, as a system without a screen would.
  fake.native.capture_screenshot = () => Promise.reject("screen capture is not allowed");
  fake.native.shots_pending = () => [];

  // Lets every request that is on its way finish (a hung one is given up on
  // after a while; the page's own deadline runs on the fake clock).
  w.idle = async () => {
    for (let i = 0; i < w.patience / 5 && w.inflight > 0; i++) await realSleep(5);
    await settle();
  };
  // Moves the fake clock on a second at a time, with real requests between.
  w.run = async (ms, each) => {
    for (let t = 0; t < ms; t += 1000) {
      w.counters.mouse += 1;
      w.counters.key += 2;
      w.counters.any += 5;
      if (each) await each(t);
      await fake.advance(1000);
      await w.idle();
    }
  };
  return { fake, w };
}


// Signs alice (seedTeam's member) in and puts her studio on screen.
export async function signInAlice(ds) {
  const t = await ds.api.login("alice", "alice-password");
  state.session = {
    access_token: t.access_token,
    refresh_token: t.refresh_token,
    expires_at: t.expires_at,
    user: t.user,
  };
  state.WS = [{ id: TEAM.aliceWs, name: "Alice Studio", role: "owner", seat: true }];
  state.cur = state.WS[0];
  state.dbReady = true;
}
