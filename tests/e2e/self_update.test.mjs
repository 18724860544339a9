// A real self-update: the current build, installed with our installer into a
// temporary prefix, fetches a signed release of the next patch version over
// HTTPS, runs it and is relaunched as the new version; a replayed old
// installer under a newer number is refused.
//
// The update endpoint and the trusted CAs are fixed at build time, so the
// server must answer on the build's own endpoint with a certificate the
// system store trusts. Both happen in a private network and mount namespace
// (unshare): the loopback port is ours alone, whatever else runs on this
// machine, and the test CA is bind-mounted into the system bundle there only.
// The next version's tree is built by scripts/build-update-tree (make test
// does it beforehand; here it is only brought up to date).
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const BUILD = process.env.BUILD ? resolve(ROOT, process.env.BUILD) : join(ROOT, "build");
const SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

function configValue(build, name) {
  const header = readFileSync(join(build, "generated/kelvane/build_config.hpp"), "utf8");
  return header.match(new RegExp(`${name} = "([^"]*)"`))?.[1] ?? "";
}

function canUnshare() {
  return spawnSync("unshare", ["--net", "--mount", "true"]).status === 0;
}

// Packs a test release of `build` into `out`; answers where its files are.
// The scenario drives the installed tracker by WebDriver, so these builds keep
// their test hooks, which only a test's own release may (scripts/release
// builds without them).
function release(build, out, baseUrl) {
  execFileSync(join(ROOT, "packaging/linux/pack-release"), ["--build", build, "--out", out, "--base-url", baseUrl, "--test-build"], {
    stdio: ["ignore", "ignore", "inherit"],
  });
  const version = configValue(build, "kVersion");
  const name = `kelvane-tracker_${version}_x86_64.run`;
  return { version, name, installer: join(out, name), signature: join(out, `${name}.minisig`) };
}

test("the installed tracker updates itself to the next version and refuses a replayed old one", async (t) => {
  const endpoint = new URL(configValue(BUILD, "kUpdateEndpoint"));
  if (endpoint.protocol !== "https:" || !/^(127\.\d+\.\d+\.\d+|localhost)$/.test(endpoint.hostname)) {
    t.skip(`the build's update endpoint ${endpoint} is not a local HTTPS address`);
    return;
  }
  if (!canUnshare()) {
    t.skip("needs a private network namespace (unshare --net --mount): run as root");
    return;
  }
  const work = mkdtempSync(join(tmpdir(), "kelvane-self-update-"));
  try {
    const nextTree = execFileSync(join(ROOT, "scripts/build-update-tree"), [BUILD], { encoding: "utf8" }).trim();
    const baseUrl = `${endpoint.origin}/downloads`;
    const old = release(BUILD, join(work, "release-old"), baseUrl);
    const next = release(resolve(ROOT, nextTree), join(work, "release-next"), baseUrl);
    assert.notEqual(old.version, next.version);

    const tlsDir = join(work, "tls");
    execFileSync(join(ROOT, "native/tests/update/make-test-ca.sh"), [tlsDir, endpoint.hostname === "localhost" ? "127.0.0.1" : endpoint.hostname]);
    const bundle = join(tlsDir, "bundle.pem");
    writeFileSync(bundle, readFileSync(SYSTEM_BUNDLE, "utf8") + "\n" + readFileSync(join(tlsDir, "ca.pem"), "utf8"));

    const planFile = join(work, "plan.json");
    const plan = {
      work,
      endpoint: endpoint.href,
      old,
      next,
      tls: { cert: join(tlsDir, "server.pem"), key: join(tlsDir, "server.key") },
    };
    writeFileSync(planFile, JSON.stringify(plan));
    const inner = [
      "set -e",
      "ip link set lo up",
      `mount --bind "$1" ${SYSTEM_BUNDLE}`,
      `exec "$2/scripts/with-test-session" -- node "$2/tests/e2e/lib/self-update-scenario.mjs" "$3"`,
    ].join("\n");
    const run = spawnSync("unshare", ["--net", "--mount", "bash", "-c", inner, "self-update", bundle, ROOT, planFile], {
      encoding: "utf8",
      timeout: 5 * 60 * 1000,
    });
    const output = `${run.stdout}${run.stderr}`;
    process.stdout.write(output.split("\n").filter((l) => l.startsWith("[self-update]")).join("\n") + "\n");
    assert.equal(run.status, 0, output);
  } finally {
    if (!process.env.KELVANE_KEEP_E2E_DATA) rmSync(work, { recursive: true, force: true });
  }
});
