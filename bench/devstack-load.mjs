// devstack under load: how long an ordinary read takes while 40 clients
// trickle their requests a byte at a time (over HTTP, and over HTTPS both
// after and during the TLS handshake), and while 32 sign-ins check
// passwords at once; how long a sign-in takes for a known and an unknown
// e-mail. Prints one table of figures (milliseconds).
//
//   node bench/devstack-load.mjs        (KELVANE_DEVSTACK picks the binary)
import { readFileSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { request as httpsRequest } from 'node:https';
import { connect } from 'node:net';
import { connect as tlsConnect } from 'node:tls';
import { setTimeout as sleep } from 'node:timers/promises';

import { PUBLISHABLE_KEY, seedTeam, startDevstack } from '../tests/devstack/harness.mjs';

const SLOW_CLIENTS = 40;
const PARALLEL_LOGINS = 32;
const SAMPLES = 20;

// One request on a new connection; answers the milliseconds it took.
function timed(base, method, path, { token, body, timeoutMs = 30000, ca } = {}) {
  const started = performance.now();
  return new Promise((resolveTime) => {
    const headers = { apikey: PUBLISHABLE_KEY };
    if (token) headers.Authorization = `Bearer ${token}`;
    if (body) headers['Content-Type'] = 'application/json';
    const request = base.startsWith('https:') ? httpsRequest : httpRequest;
    const req = request(`${base}${path}`, { method, agent: false, headers, timeout: timeoutMs, ca }, (res) => {
      res.resume();
      res.on('end', () => resolveTime({ ms: performance.now() - started, status: res.statusCode }));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', () => resolveTime({ ms: performance.now() - started, status: 0 }));
    req.end(body ? JSON.stringify(body) : undefined);
  });
}

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5), p95: at(0.95), max: sorted.at(-1) };
}

// Reads on new connections: a table read over HTTP, or with `ca` the public
// download manifest over HTTPS (a new TLS handshake each time).
async function reads(base, token, n = SAMPLES, ca) {
  const path = ca ? '/storage/v1/object/public/downloads/latest.json' : '/rest/v1/profiles?select=id';
  const times = [];
  let failed = 0;
  for (let i = 0; i < n; i++) {
    const r = await timed(base, 'GET', path, { token, timeoutMs: 10000, ca });
    times.push(r.ms);
    if (r.status !== 200 && ++failed >= 2) break;  // a server that stopped answering
  }
  return { ...stats(times), failed };
}

// A client that sends `text` one byte every 200 ms over `socket` (once it is
// connected, and for TLS once the handshake is done).
function trickle(socket, text, ready = 'connect') {
  let sent = 0;
  let timer;
  socket.once(ready, () => {
    timer = setInterval(() => {
      const i = sent++ % text.length;
      socket.write(text.slice(i, i + 1));
    }, 200);
  });
  socket.on('error', () => {});
  const opened = performance.now();
  const closed = new Promise((r) => socket.on('close', () => {
    clearInterval(timer);
    r(performance.now() - opened);
  }));
  return { closed, end: () => socket.destroy() };
}

const slowRequest = (path) => `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ${'s'.repeat(5000)}`;
const SLOW_KINDS = {
  http: (ds) => trickle(connect(Number(new URL(ds.base).port), '127.0.0.1'), slowRequest('/rest/v1/profiles')),
  // TLS done, then the request trickles.
  https: (ds, ca) => trickle(
    tlsConnect({ host: '127.0.0.1', port: Number(new URL(ds.httpsBase).port), ca }),
    slowRequest('/storage/v1/object/public/downloads/latest.json'), 'secureConnect'),
  // The handshake itself trickles: a record header announcing 512 bytes,
  // then its body a byte at a time.
  handshake: (ds) => trickle(connect(Number(new URL(ds.httpsBase).port), '127.0.0.1'),
    Buffer.concat([Buffer.from([0x16, 0x03, 0x01, 0x02, 0x00]), Buffer.alloc(600, 0x41)])),
};

// Reads while SLOW_CLIENTS clients of one kind trickle, then how long the
// server took to cut them off.
async function underSlowClients(ds, kind, label, { base, token, ca }) {
  const slow = Array.from({ length: SLOW_CLIENTS }, () => SLOW_KINDS[kind](ds, ca));
  await sleep(500);
  const r = await reads(base, token, SAMPLES, ca);
  row(`${label}, ${SLOW_CLIENTS} slow clients connected`, r, r.failed ? `${r.failed} got no answer` : '');
  const cutAfter = await Promise.race([Promise.all(slow.map((s) => s.closed)), sleep(30000).then(() => null)]);
  for (const s of slow) s.end();
  if (cutAfter) row(`${label}: slow client cut off after`, stats(cutAfter));
  else rows.push([`${label}: slow client cut off after`, '-', '-', '-', 'not within 30 s']);
}

const rows = [];
const row = (what, s, note = '') =>
  rows.push([what, s.median.toFixed(1), s.p95.toFixed(1), s.max.toFixed(1), note]);

const ds = await startDevstack({ https: true });
try {
  await seedTeam(ds.admin);
  const token = (await ds.api.login('alice', 'alice-password')).access_token;
  const ca = readFileSync(ds.caFile);
  // Something for the HTTPS reads to fetch.
  await ds.api.request('PUT', '/__admin/objects/downloads/latest.json', {
    apikey: null, raw: '{"version":"0.4.3"}', headers: { 'Content-Type': 'application/json' },
  });
  const http = { base: ds.base, token };
  const https = { base: ds.httpsBase, ca };

  await reads(ds.base, token, 5);  // warm up
  row('read, idle server', await reads(ds.base, token));
  await underSlowClients(ds, 'http', 'read', http);

  await reads(ds.httpsBase, undefined, 5, ca);
  row('HTTPS read, idle server', await reads(ds.httpsBase, undefined, SAMPLES, ca));
  await underSlowClients(ds, 'https', 'HTTPS read', https);
  await underSlowClients(ds, 'handshake', 'HTTPS read, handshakes', https);

  const login = (i) => (i % 2
    ? timed(ds.base, 'POST', '/api/desktop/login', { body: { tag: 'alice', password: 'alice-password' } })
    : timed(ds.base, 'POST', '/auth/v1/token?grant_type=password', {
      body: { email: 'alice@kelvane.local', password: 'alice-password' },
    }));
  const started = performance.now();
  const logins = Array.from({ length: PARALLEL_LOGINS }, (_, i) => login(i));
  await sleep(20);
  const duringLogins = [];
  for (let i = 0; i < 5; i++) duringLogins.push((await timed(ds.base, 'GET', '/rest/v1/profiles?select=id', { token })).ms);
  const done = await Promise.all(logins);
  const wall = performance.now() - started;
  row(`read, ${PARALLEL_LOGINS} sign-ins at once`, stats(duringLogins));
  row(`each of ${PARALLEL_LOGINS} parallel sign-ins`, stats(done.map((d) => d.ms)), `all done in ${wall.toFixed(0)} ms`);

  const known = [];
  const unknown = [];
  for (let i = 0; i < 10; i++) {
    known.push((await timed(ds.base, 'POST', '/auth/v1/token?grant_type=password', {
      body: { email: 'alice@kelvane.local', password: 'wrong-password' } })).ms);
    unknown.push((await timed(ds.base, 'POST', '/auth/v1/token?grant_type=password', {
      body: { email: 'nobody@kelvane.local', password: 'wrong-password' } })).ms);
  }
  row('refused sign-in, known e-mail', stats(known));
  row('refused sign-in, unknown e-mail', stats(unknown));
} finally {
  await ds.stop();
}

const header = ['devstack under load (ms)', 'median', 'p95', 'max', ''];
const widths = header.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)));
for (const r of [header, ...rows]) {
  console.log(r.map((c, i) => (i === 0 || i === 4 ? String(c).padEnd(widths[i]) : String(c).padStart(widths[i]))).join('  '));
}
