// A world for the tracker and sync engines: native input counters the test
// moves, a foreground application, an in-memory block spool with the native
// commands' behaviour, and backend tables that keep what the page upserts
// (sessions by id, blocks by workspace, user and start).
import { setEnv } from "../../../page/plumbing/env.js";
import { state } from "../../../page/plumbing/state.js";
import { json, signedIn } from "./fake-env.mjs";

export const WS_A = { id: "ws-a", name: "Alpha <Studio>", role: "owner", seat: true, timezone: "UTC" };
export const WS_B = { id: "ws-b", name: "Beta", role: "member", seat: true, timezone: "UTC" };

export function trackerWorld(fake, { spool = true } = {}) {
  let n = 0;
  setEnv({ randomUUID: () => `00000000-0000-4000-8000-${String(++n).padStart(12, "0")}` });

  const w = {
    counters: { mouse: 0, key: 0, any: 0 },
    app: "Editor",
    spool: new Map(), // local_id -> Block
    sessions: new Map(), // id -> row
    blocks: new Map(), // workspace|user|started_at -> row
    down: false, // network failure for every backend request
    blockStatus: null, // a status answered to block upserts
  };
  w.move = (dx = 1) => (w.counters.any += dx);
  w.click = (n2 = 1) => {
    w.counters.mouse += n2;
    w.counters.any += n2;
  };
  w.press = (n2 = 1) => {
    w.counters.key += n2;
    w.counters.any += n2;
  };

  fake.native.poll_input = () => ({ ...w.counters });
  fake.native.active_app = () => w.app;
  if (spool) {
    fake.native.db_count_unsynced = () => [...w.spool.values()].filter((b) => !b.synced).length;
    fake.native.db_load_unsynced = () => [...w.spool.values()].filter((b) => !b.synced).map((b) => ({ ...b }));
    fake.native.db_save_block = ({ block }) => {
      w.spool.set(block.local_id, { ...block });
      return null;
    };
    fake.native.db_mark_synced = ({ localIds }) => {
      for (const id of localIds) if (w.spool.has(id)) w.spool.get(id).synced = true;
      return null;
    };
  }

  const gate = (handler) => (req) => {
    if (w.down) throw new TypeError("Failed to fetch");
    return handler(req);
  };
  fake.route(
    "POST",
    "/rest/v1/tracking_sessions",
    gate((req) => {
      for (const r of req.body) w.sessions.set(r.id, { ...w.sessions.get(r.id), ...r });
      return new Response(null, { status: 201 });
    }),
  );
  fake.route(
    "POST",
    "/rest/v1/activity_blocks",
    gate((req) => {
      if (w.blockStatus) return json({ message: "nope" }, w.blockStatus);
      for (const r of req.body) {
        const key = `${r.workspace_id}|${r.user_id}|${r.started_at}`;
        w.blocks.set(key, { ...w.blocks.get(key), ...r });
      }
      return new Response(null, { status: 201 });
    }),
  );
  fake.route("POST", "/rest/v1/rpc/my_workspace_totals", () => [{ today_minutes: 0, week_minutes: 0, month_minutes: 0 }]);
  w.blockRows = () => [...w.blocks.values()];
  w.blockPosts = () => fake.requestsTo("/rest/v1/activity_blocks").filter((r) => r.method === "POST");
  w.sessionPosts = () => fake.requestsTo("/rest/v1/tracking_sessions").filter((r) => r.method === "POST");

  signedIn(fake);
  state.WS = [WS_A, WS_B];
  state.cur = WS_A;
  if (spool) state.dbReady = true;
  return w;
}
