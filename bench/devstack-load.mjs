// devstack under load: how long an ordinary read takes while 40 clients
// trickle their requests a byte at a time, and while 32 sign-ins check
// passwords at once; how long a sign-in takes for a known and an unknown
// e-mail. Prints one table of figures (milliseconds).
//
//   node bench/devstack-load.mjs        (KELVANE_DEVSTACK picks the binary)
import { request as httpRequest } from 'node:http';
import { connect } from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';

import { PUBLISHABLE_KEY, seedTeam, startDevstack } from '../tests/devstack/harness.mjs';

const SLOW_CLIENTS = 40;
const PARALLEL_LOGINS = 32;
const SAMPLES = 20;

// One request on a new connection; answers the milliseconds it took.
function timed(base, method, path, { token, body, timeoutMs = 30000 } = {}) {
  const started = performance.now();
  return new Promise((resolveTime) => {
    const headers = { apikey: PUBLISHABLE_KEY };
    if (token) headers.Authorization = `Bearer ${token}`;
    if (body) headers['Content-Type'] = 'application/json';
    const req = httpRequest(`${base}${path}`, { method, agent: false, headers, timeout: timeoutMs }, (res) => {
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

async function reads(base, token, n = SAMPLES) {
  const times = [];
  let failed = 0;
  for (let i = 0; i < n; i++) {
    const r = await timed(base, 'GET', '/rest/v1/profiles?select=id', { token, timeoutMs: 10000 });
    times.push(r.ms);
    if (r.status !== 200 && ++failed >= 2) break;  // a server that stopped answering
  }
  return { ...stats(times), failed };
}

function trickle(port) {
  const socket = connect(port, '127.0.0.1');
  const text = `GET /rest/v1/profiles HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ${'s'.repeat(5000)}`;
  let sent = 0;
  const timer = setInterval(() => socket.write(text[sent++ % text.length]), 200);
  socket.on('error', () => {});
  const opened = performance.now();
  const closed = new Promise((r) => socket.on('close', () => {
    clearInterval(timer);
    r(performance.now() - opened);
  }));
  return { closed, end: () => socket.destroy() };
}

const rows = [];
const row = (what, s, note = '') =>
  rows.push([what, s.median.toFixed(1), s.p95.toFixed(1), s.max.toFixed(1), note]);

const ds = await startDevstack();
try {
  await seedTeam(ds.admin);
  const token = (await ds.api.login('alice', 'alice-password')).access_token;
  const port = Number(new URL(ds.base).port);

  await reads(ds.base, token, 5);  // warm up
  row('read, idle server', await reads(ds.base, token));

  const slow = Array.from({ length: SLOW_CLIENTS }, () => trickle(port));
  await sleep(500);
  const underSlow = await reads(ds.base, token);
  row(`read, ${SLOW_CLIENTS} slow clients connected`, underSlow, underSlow.failed ? `${underSlow.failed} got no answer` : '');
  const cutAfter = await Promise.race([Promise.all(slow.map((s) => s.closed)), sleep(30000).then(() => null)]);
  for (const s of slow) s.end();
  if (cutAfter) row('slow client cut off after', stats(cutAfter));
  else rows.push(['slow client cut off after', '-', '-', '-', 'not within 30 s']);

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
