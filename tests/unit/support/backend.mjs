// A small scripted backend for the page flows: the guide, the consent check,
// the profile, the workspace queries, free mode, projects, totals and the
// link ping. Each answer can be replaced per test with fake.route().
import { json } from "./fake-env.mjs";

export const GUIDE = { id: "g1", version: "1.0", content: "<h3>How it works</h3><p>…</p>", content_hash: "h1" };

export function defaultBackend(fake, { consented = true, owned = [], members = [], freeMode = false } = {}) {
  fake.route("GET", "/rest/v1/consent_documents", () => [GUIDE]);
  fake.route("GET", "/rest/v1/tracking_consents", () => (consented ? [{ id: "c1" }] : []));
  fake.route("GET", "/rest/v1/profiles?id=", () => [{ tag: "ana", name: "Ana", family: "Lee", color: "#aabbcc" }]);
  fake.route("GET", "/rest/v1/profiles?select=id", () => [{ id: "u-1" }]);
  fake.route("GET", "/rest/v1/workspaces?", () => owned);
  fake.route("GET", "/rest/v1/workspace_members?", () => members);
  fake.route("POST", "/rest/v1/rpc/is_free_mode", () => json(freeMode));
  fake.route("GET", "/rest/v1/projects?", () => []);
  fake.route("POST", "/rest/v1/rpc/my_workspace_totals", () => [
    { today_minutes: 0, week_minutes: 0, month_minutes: 0 },
  ]);
}

// A token endpoint that answers every refresh with a new pair, counting them.
export function tokenEndpoint(fake, { lifetimeSec = 3600 } = {}) {
  let n = 0;
  fake.route("POST", "/auth/v1/token", (req) => {
    n += 1;
    return {
      access_token: `at-r${n}`,
      refresh_token: `rt-r${n}`,
      expires_in: lifetimeSec,
      expires_at: Math.floor(fake.time / 1000) + lifetimeSec,
      user: { id: "u-1", email: "ana@example.test" },
      _sent: req.body.refresh_token,
    };
  });
  return () => n;
}
