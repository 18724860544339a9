// Starts a fresh kelvane-devstack for a test file and talks HTTP to it.
// End-to-end tests reuse this: startDevstack() gives the base URLs, an admin
// client (reset, seed, faults, settings, request log) and stop().
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

export const PUBLISHABLE_KEY = 'sb_publishable_kelvaneDevstackLocalKey00000000';
const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const DEVSTACK_BIN = process.env.KELVANE_DEVSTACK || join(repo, 'build/bin/kelvane-devstack');

// Starts devstack on free ports with an in-memory database and the admin
// paths on. Resolves once it listens.
// `data` reuses a data folder (kept on stop) with its database file instead
// of a fresh in-memory database.
export async function startDevstack({ args = [], https = false, demo = false, data: keep } = {}) {
  const data = keep || mkdtempSync(join(tmpdir(), 'kelvane-devstack-test-'));
  const argv = ['--data', data, ...(keep ? [] : ['--db', ':memory:']), '--port', '0', '--https-port', https ? '0' : 'off',
    '--test-admin', ...(demo ? ['--demo', '--demo-password', 'demo-password-1'] : []), ...args];
  const child = spawn(DEVSTACK_BIN, argv, { stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  const stderr = [];
  child.stderr.on('data', (d) => stderr.push(String(d)));
  const rl = createInterface({ input: child.stdout });
  const started = new Promise((resolvePromise, reject) => {
    const found = {};
    const timer = setTimeout(() => reject(new Error(`devstack did not start: ${stderr.join('')}`)), 15000);
    // 'close' comes once stderr has been read to its end.
    child.on('close', (code) => {
      clearTimeout(timer);
      const text = stderr.join('');
      const error = new Error(`devstack exited with ${code}: ${text}`);
      const taken = text.match(/cannot listen on 127\.0\.0\.1:(\d+)/);
      if (taken) error.portInUse = Number(taken[1]);
      reject(error);
    });
    rl.on('line', (line) => {
      lines.push(line);
      let m;
      if ((m = line.match(/^listening on (http:\/\/\S+)$/))) found.base = m[1];
      if ((m = line.match(/^listening on (https:\/\/\S+)$/))) found.httpsBase = m[1];
      if ((m = line.match(/^CA certificate: (.+)$/))) found.caFile = m[1];
      if ((m = line.match(/^demo sign-in: @(\S+) \/ (\S+)$/))) found.demo = { tag: m[1], password: m[2] };
      if (line.startsWith('test admin:')) {
        clearTimeout(timer);
        resolvePromise(found);
      }
    });
  });
  let info;
  try {
    info = await started;
  } catch (e) {
    // Nothing of a devstack that did not start is left behind.
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    if (!keep) rmSync(data, { recursive: true, force: true });
    throw e;
  }
  child.removeAllListeners('close');
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  const api = new Api(info.base);
  return {
    ...info,
    data,
    lines,
    process: child,
    exited,
    api,
    admin: new Admin(api),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const result = await exited;
      if (!keep) rmSync(data, { recursive: true, force: true });
      return result;
    },
  };
}

// A small HTTP client with the tracker's conventions: the apikey header on
// every request, a bearer token, JSON bodies.
export class Api {
  constructor(base) {
    this.base = base;
  }

  async request(method, path, { token, body, headers = {}, apikey = PUBLISHABLE_KEY, raw } = {}) {
    const h = { ...headers };
    if (apikey !== null) h.apikey = apikey;
    if (token !== undefined && token !== null) h.Authorization = `Bearer ${token}`;
    let payload;
    if (raw !== undefined) {
      payload = raw;
    } else if (body !== undefined) {
      payload = JSON.stringify(body);
      h['Content-Type'] ??= 'application/json';
    }
    const res = await fetch(this.base + path, { method, headers: h, body: payload, redirect: 'manual' });
    const buffer = Buffer.from(await res.arrayBuffer());
    const text = buffer.toString('utf8');
    let json;
    try {
      json = text ? JSON.parse(text) : undefined;
    } catch {
      json = undefined;
    }
    return { status: res.status, headers: res.headers, text, json, buffer };
  }

  get(path, opts) { return this.request('GET', path, opts); }
  post(path, body, opts = {}) { return this.request('POST', path, { ...opts, body }); }
  patch(path, body, opts = {}) { return this.request('PATCH', path, { ...opts, body }); }
  delete(path, opts) { return this.request('DELETE', path, opts); }

  // Signs in through the website endpoint; answers the token answer.
  async login(tag, password) {
    const r = await this.request('POST', '/api/desktop/login', { apikey: null, body: { tag, password } });
    if (r.status !== 200) throw new Error(`login ${tag}: ${r.status} ${r.text}`);
    return r.json;
  }

  refresh(refreshToken) {
    return this.request('POST', '/auth/v1/token?grant_type=refresh_token', {
      token: PUBLISHABLE_KEY, body: { refresh_token: refreshToken },
    });
  }
}

export class Admin {
  constructor(api) {
    this.api = api;
  }

  async call(method, path, body) {
    const r = await this.api.request(method, `/__admin${path}`, { apikey: null, body });
    if (r.status >= 300) throw new Error(`admin ${method} ${path}: ${r.status} ${r.text}`);
    return r.json;
  }

  reset(opts = {}) { return this.call('POST', '/reset', opts); }
  seed(spec) { return this.call('POST', '/seed', spec); }
  fault(spec) { return this.call('POST', '/faults', spec); }
  faults() { return this.call('GET', '/faults'); }
  clearFaults() { return this.call('DELETE', '/faults'); }
  settings(values) { return this.call('PUT', '/settings', values); }
  requests(since = 0) { return this.call('GET', `/requests?since=${since}`); }
  rows(table, query = '') { return this.call('GET', `/rows/${table}${query ? `?${query}` : ''}`); }
  objects(bucket) { return this.call('GET', `/objects${bucket ? `?bucket=${bucket}` : ''}`); }
}

// Two members with a workspace each, and a third workspace of bob's that
// alice is not in. Alice also belongs to bob's team workspace (with a seat).
export const TEAM = {
  alice: '11111111-1111-4111-8111-111111111111',
  bob: '22222222-2222-4222-8222-222222222222',
  aliceWs: 'aaaaaaaa-0000-4000-8000-000000000001',
  bobWs: 'bbbbbbbb-0000-4000-8000-000000000002',
  bobPrivateWs: 'bbbbbbbb-0000-4000-8000-000000000003',
};

export async function seedTeam(admin) {
  await admin.reset();
  return admin.seed({
    members: [
      { id: TEAM.alice, tag: 'alice', password: 'alice-password', name: 'Alice', family: 'Able', color: '#FF0000' },
      { id: TEAM.bob, tag: 'bob', password: 'bob-password', name: 'Bob', family: 'Baker' },
    ],
    workspaces: [
      { id: TEAM.aliceWs, name: 'Alice Studio', owner: 'alice', timezone: 'UTC+5:30', week_start_day: 1, emoji: '🎨' },
      { id: TEAM.bobWs, name: 'Bob Team', owner: 'bob', timezone: 'UTC', week_start_day: 0 },
      { id: TEAM.bobPrivateWs, name: 'Bob Private', owner: 'bob' },
    ],
    memberships: [{ workspace_id: TEAM.bobWs, member: 'alice', has_seat: true }],
    projects: [
      { workspace_id: TEAM.aliceWs, name: 'Zeta', client: 'Zed Co', color: '#00FF00' },
      { workspace_id: TEAM.aliceWs, name: 'Alpha', client: null, color: null },
      { workspace_id: TEAM.aliceWs, name: 'Archived', archived: true },
      { workspace_id: TEAM.bobPrivateWs, name: 'Secret' },
    ],
    consent_documents: [
      { surface: 'desktop-tracker', doc_type: 'guide', version: '3.0', content: '<p>Guide</p>', content_hash: 'h3', is_active: true },
      { surface: 'desktop-tracker', doc_type: 'guide', version: '2.0', content: '<p>Old</p>', content_hash: 'h2', is_active: false },
    ],
  });
}

// A block row the way the tracker sends it.
export function blockRow(overrides = {}) {
  return {
    id: 'cccccccc-0000-4000-8000-000000000000',
    workspace_id: TEAM.aliceWs,
    user_id: TEAM.alice,
    started_at: '2025-03-10T08:02:00.000Z',
    focus: '',
    project_id: null,
    is_manual: false,
    duration_seconds: 120,
    is_complete: false,
    session_id: null,
    seq: 0,
    active_app: 'Editor',
    gaps: [],
    minutes: Array.from({ length: 10 }, () => ({ m: 1, k: 2, q: [1, 0, 0, 0] })),
    ...overrides,
  };
}

export const UPSERT = { Prefer: 'resolution=merge-duplicates,return=minimal' };
