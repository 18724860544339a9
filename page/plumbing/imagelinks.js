// Profile photos and workspace logos live in private Storage buckets as
// paths; the page shows them through short-lived signed links.
import { state } from "./state.js";
import { BACKEND_BASE, backendFetch, isOk, readJson } from "./backend.js";

export const isHttp = (v) => /^https?:/i.test(String(v || ""));

// A stored object path, relative to its bucket; null when it can't name an
// object of that bucket (dot segments would step out of the bucket's URL).
export function storagePath(bucket, value) {
  let p = String(value || "").replace(/^\/+/, "");
  if (p.startsWith(bucket + "/")) p = p.slice(bucket.length + 1);
  const parts = p.split("/").map(decodeSafe);
  if (!p || parts.some((s) => s === "." || s === "..")) return null;
  return parts.map((s) => encodeURIComponent(s)).join("/");
}

function decodeSafe(s) {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

// A link the page can show for a stored image: absolute links as they are,
// bucket paths signed for an hour. Null when there is none.
export async function resolveImageUrl(bucket, value) {
  if (!value) return null;
  if (isHttp(value)) return value;
  const path = storagePath(bucket, value);
  if (!path || !state.session || !state.session.access_token) return null;
  try {
    const res = await backendFetch(`/storage/v1/object/sign/${bucket}/${path}`, {
      method: "POST",
      body: { expiresIn: 3600 },
    });
    if (!isOk(res)) return null;
    const body = await readJson(res, null);
    if (!body || typeof body.signedURL !== "string" || !body.signedURL) return null;
    return BACKEND_BASE + "/storage/v1" + body.signedURL;
  } catch {
    return null;
  }
}
