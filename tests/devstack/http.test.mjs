// What holds for every answer: CORS for the tracker's page, fault rules that
// apply to exactly N requests, the request log, malformed requests that never
// stop the server, and a clean stop on SIGTERM.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { get as httpGet } from 'node:http';
import { get as httpsGet } from 'node:https';
import { connect } from 'node:net';
import { TLSSocket, connect as tlsConnect } from 'node:tls';
import { after, before, describe, test } from 'node:test';

import { PUBLISHABLE_KEY, TEAM, seedTeam, startDevstack } from './harness.mjs';

let ds;
let alice;
before(async () => {
  ds = await startDevstack();
  await seedTeam(ds.admin);
  alice = (await ds.api.login('alice', 'alice-password')).access_token;
});
after(() => ds?.stop());

const TRACKER_HEADERS = ['apikey', 'authorization', 'content-type', 'prefer', 'x-upsert', 'x-kelvane-device',
  'x-kelvane-app', 'x-kelvane-device-name', 'x-kelvane-os'];

// Sends raw bytes and answers whatever comes back (empty when the server
// closes without answering).
function rawRequest(port, payload, { endAfterWrite = true } = {}) {
  return new Promise((resolvePromise) => {
    const socket = connect(port, '127.0.0.1');
    const chunks = [];
    socket.setTimeout(8000, () => socket.destroy());
    socket.on('connect', () => {
      socket.write(payload);
      if (endAfterWrite) socket.end();
    });
    socket.on('data', (c) => chunks.push(c));
    socket.on('error', () => {});
    socket.on('close', () => resolvePromise(Buffer.concat(chunks).toString('latin1')));
  });
}

describe('CORS', () => {
  const preflights = [
    ['POST', '/rest/v1/activity_blocks?on_conflict=workspace_id,user_id,started_at'],
    ['PATCH', '/rest/v1/tracking_sessions?id=eq.x'],
    ['DELETE', '/storage/v1/object/screenshots'],
    ['POST', '/storage/v1/object/screenshots/a/image.jpg'],
    ['POST', '/auth/v1/token?grant_type=refresh_token'],
    ['POST', '/api/desktop/login'],
    ['GET', '/rest/v1/profiles?select=id&limit=1'],
  ];
  for (const [method, path] of preflights) {
    test(`preflight for ${method} ${path.split('?')[0]} allows the tracker's headers`, async () => {
      const res = await fetch(ds.base + path, {
        method: 'OPTIONS',
        headers: {
          Origin: 'kelvane://localhost',
          'Access-Control-Request-Method': method,
          'Access-Control-Request-Headers': TRACKER_HEADERS.join(','),
        },
      });
      assert.ok(res.status === 204 || res.status === 200, String(res.status));
      assert.ok(['*', 'kelvane://localhost'].includes(res.headers.get('access-control-allow-origin')));
      const methods = res.headers.get('access-control-allow-methods').split(',').map((s) => s.trim());
      for (const m of ['GET', 'POST', 'PATCH', 'DELETE']) assert.ok(methods.includes(m), m);
      const allowed = res.headers.get('access-control-allow-headers').split(',').map((s) => s.trim().toLowerCase());
      for (const h of TRACKER_HEADERS) assert.ok(allowed.includes(h), h);
    });
  }

  test('answers of every kind carry Access-Control-Allow-Origin', async () => {
    const answers = [
      await ds.api.get('/rest/v1/profiles?select=id', { token: alice }),
      await ds.api.get('/rest/v1/profiles?select=id', { apikey: 'wrong' }),
      await ds.api.get('/rest/v1/profiles?nope=eq.1', { token: alice }),
      await ds.api.get('/no/such/path'),
      await ds.api.request('POST', '/api/desktop/login', { apikey: null, body: { tag: 'x', password: 'y' } }),
    ];
    for (const r of answers) assert.equal(r.headers.get('access-control-allow-origin'), '*', String(r.status));
  });
});

describe('only for this computer', () => {
  // A page that rebinds its own name to 127.0.0.1 reaches devstack with its
  // name as Host: refused, whatever the path.
  test('a Host header other than localhost or 127.0.0.1 is refused', async () => {
    const port = new URL(ds.base).port;
    const cases = [
      ['127.0.0.1:' + port, true], ['localhost:' + port, true], ['LOCALHOST', true], ['[::1]:' + port, true],
      ['evil.example', false], ['evil.example:' + port, false], ['127.0.0.1.nip.io', false],
      ['localhost.evil.example', false], ['127.0.0.1:80x', false], ['', false],
    ];
    for (const [host, allowed] of cases) {
      const answer = await rawRequest(port, `GET /__admin/log HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`);
      const status = Number(answer.split(' ')[1]);
      assert.equal(status === 421, !allowed, `Host "${host}": ${answer.split('\r\n')[0]}`);
      if (!allowed) assert.ok(!/access-control-allow-origin/i.test(answer), `Host "${host}" answered with CORS`);
    }
  });

  test('the admin API sends no CORS headers; the backend paths still do', async () => {
    const origin = { Origin: 'https://evil.example' };
    for (const path of ['/__admin/log', '/__admin/reset']) {
      const res = await fetch(ds.base + path, { headers: origin });
      assert.equal(res.headers.get('access-control-allow-origin'), null, path);
      const pre = await fetch(ds.base + path, {
        method: 'OPTIONS', headers: { ...origin, 'Access-Control-Request-Method': 'GET' } });
      assert.equal(pre.headers.get('access-control-allow-origin'), null, `preflight ${path}`);
    }
    const api = await fetch(ds.base + '/rest/v1/profiles?select=id', { headers: origin });
    assert.equal(api.headers.get('access-control-allow-origin'), '*');
  });
});

describe('API key', () => {
  test('every backend path needs the publishable key', async () => {
    const paths = [['GET', '/rest/v1/profiles'], ['POST', '/rest/v1/rpc/is_free_mode'],
      ['POST', '/storage/v1/object/sign/avatars/a.png'], ['GET', '/auth/v1/user']];
    for (const [method, path] of paths) {
      const body = method === 'POST' ? {} : undefined;
      const missing = await ds.api.request(method, path, { apikey: null, token: alice, body });
      assert.equal(missing.status, 401, path);
      const wrong = await ds.api.request(method, path, { apikey: 'sb_publishable_other', token: alice, body });
      assert.equal(wrong.status, 401, path);
    }
  });
});

describe('fault rules', () => {
  test('a status rule answers exactly N matching requests, then the real answers come back', async () => {
    await ds.admin.fault({ method: 'GET', path: '/rest/v1/profiles', status: 503, count: 2 });
    const statuses = [];
    for (let i = 0; i < 3; i++) statuses.push((await ds.api.get('/rest/v1/profiles?select=id', { token: alice })).status);
    assert.deepEqual(statuses, [503, 503, 200]);
    assert.deepEqual(await ds.admin.faults(), []);
  });

  test('method and path prefix decide what matches; preflights and other paths are not counted', async () => {
    await ds.admin.fault({ method: 'POST', path: '/rest/v1/activity', status: 500, count: 1 });
    await fetch(`${ds.base}/rest/v1/activity_blocks`, { method: 'OPTIONS' });
    assert.equal((await ds.api.get('/rest/v1/activity_blocks', { token: alice })).status, 200);
    assert.equal((await ds.api.post('/rest/v1/tracking_sessions', [], { token: alice })).status, 201);
    assert.equal((await ds.admin.faults())[0].remaining, 1);
    assert.equal((await ds.api.post('/rest/v1/activity_blocks', [], { token: alice })).status, 500);
    assert.deepEqual(await ds.admin.faults(), []);
  });

  test('a reset drops the connection without an answer', async () => {
    await ds.admin.fault({ method: '*', path: '/rest/v1/rpc/is_free_mode', action: 'reset', count: 1 });
    await assert.rejects(ds.api.post('/rest/v1/rpc/is_free_mode', {}, { token: alice }));
    assert.equal((await ds.api.post('/rest/v1/rpc/is_free_mode', {}, { token: alice })).status, 200);
  });

  test('a delay holds the answer, then answers normally', async () => {
    await ds.admin.fault({ method: 'GET', path: '/rest/v1/projects', action: 'delay', delay_ms: 300, count: 1 });
    const started = Date.now();
    const r = await ds.api.get('/rest/v1/projects?select=id', { token: alice });
    assert.equal(r.status, 200);
    assert.ok(Date.now() - started >= 250);
  });

  test('a hang never answers; the client gives up and the server goes on', async () => {
    await ds.admin.fault({ method: 'GET', path: '/rest/v1/workspaces', action: 'hang', hang_ms: 60000, count: 1 });
    await assert.rejects(fetch(`${ds.base}/rest/v1/workspaces`, {
      headers: { apikey: PUBLISHABLE_KEY }, signal: AbortSignal.timeout(300),
    }));
    assert.equal((await ds.api.get('/rest/v1/workspaces?select=id', { token: alice })).status, 200);
  });

  test('a rule can answer a chosen body; bad rules are refused', async () => {
    await ds.admin.fault({ method: 'POST', path: '/api/desktop/login', status: 429, body: { ok: false, error: 'Slow down.' } });
    const r = await ds.api.request('POST', '/api/desktop/login', { apikey: null, body: { tag: 'alice', password: 'alice-password' } });
    assert.equal(r.status, 429);
    assert.deepEqual(r.json, { ok: false, error: 'Slow down.' });
    for (const bad of [{ path: 'rest' }, { path: '/x', action: 'explode' }, { path: '/x', count: 0 }, { path: '/x', status: 99 }]) {
      const res = await ds.api.request('POST', '/__admin/faults', { apikey: null, body: bad });
      assert.equal(res.status, 400, JSON.stringify(bad));
    }
  });
});

describe('request log', () => {
  test('records method, path, query, headers, body and status', async () => {
    const [{ seq: last } = { seq: 0 }] = (await ds.admin.requests()).slice(-1);
    await ds.api.post('/rest/v1/rpc/report_error', { p_message: 'logged' }, {
      token: alice, headers: { 'x-kelvane-device': 'dev-9', 'x-kelvane-app': 'tracker 0.4.3' },
    });
    const entries = (await ds.admin.requests(last)).filter((e) => e.path === '/rest/v1/rpc/report_error');
    assert.equal(entries.length, 1);
    const [e] = entries;
    assert.equal(e.method, 'POST');
    assert.equal(e.status, 204);
    assert.equal(e.headers['x-kelvane-device'], 'dev-9');
    assert.equal(e.headers.apikey, PUBLISHABLE_KEY);
    assert.equal(e.headers.authorization, `Bearer ${alice}`);
    assert.deepEqual(JSON.parse(e.body), { p_message: 'logged' });
  });
});

describe('malformed requests never stop the server', () => {
  const port = () => Number(new URL(ds.base).port);
  const bad = [
    ['garbage bytes', Buffer.from([0, 1, 2, 3, 0xff, 0xfe, 13, 10, 13, 10])],
    ['a request line without a version', 'GET /rest/v1/profiles\r\n\r\n'],
    ['a 20 000-character path', `GET /${'a'.repeat(20000)} HTTP/1.1\r\nHost: x\r\n\r\n`],
    ['a 20 000-character header', `GET / HTTP/1.1\r\nHost: x\r\nX-Big: ${'b'.repeat(20000)}\r\n\r\n`],
    ['a Content-Length that is not a number', 'POST /rest/v1/activity_blocks HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n[]'],
    ['a body shorter than its Content-Length', 'POST /rest/v1/activity_blocks HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n[{"id":'],
    ['a path that climbs out', 'GET /storage/v1/object/public/downloads/../../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n'],
    ['bad percent-encoding', 'GET /rest/v1/profiles?id=eq.%zz%&select=%% HTTP/1.1\r\nHost: x\r\n\r\n'],
    ['chunked garbage', 'POST /rest/v1/rpc/is_free_mode HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n'],
  ];
  for (const [name, payload] of bad) {
    test(name, async () => {
      const answer = await rawRequest(port(), payload);
      if (name === 'a path that climbs out') assert.doesNotMatch(answer, /root:/);
      const alive = await ds.api.get('/rest/v1/profiles?select=id', { token: alice });
      assert.equal(alive.status, 200);
    });
  }

  test('a path with encoded line breaks cannot forge a log line', async () => {
    await rawRequest(port(), 'GET /x%0AGET%20/forged%20200 HTTP/1.1\r\nHost: x\r\n\r\n');
    await ds.api.get('/rest/v1/profiles?select=id', { token: alice });
    assert.ok(!ds.lines.includes('GET /forged 200'));
    assert.ok(ds.lines.some((l) => l.startsWith('GET /x?GET /forged 200')));
  });

  test('odd bodies get a 4xx JSON answer', async () => {
    const bodies = [
      Buffer.from([0xc3, 0x28, 0xa0, 0xa1]),
      '['.repeat(50000),
      JSON.stringify({ p_message: 'y'.repeat(5 * 1024 * 1024) }),
      '{"a":1}'.repeat(3),
      'null',
    ];
    for (const raw of bodies) {
      for (const path of ['/rest/v1/activity_blocks', '/rest/v1/rpc/mark_away', '/auth/v1/token?grant_type=refresh_token', '/api/desktop/consent']) {
        const r = await ds.api.request('POST', path, { token: alice, raw, headers: { 'Content-Type': 'application/json' } });
        assert.ok(r.status >= 400 && r.status < 500, `${path}: ${r.status}`);
      }
    }
    assert.equal((await ds.api.get('/rest/v1/profiles?select=id', { token: alice })).status, 200);
  });

  // Well-formed JSON that nests 200 000 deep used to be built, and copied,
  // by recursion until the stack ran out.
  test('JSON nested past 64 levels, in a body or a filter, is refused with a clear 400', async () => {
    const deep = (n) => `{"a":${'['.repeat(n)}${']'.repeat(n)}}`;
    const clear = /nested deeper than 64 levels/;
    for (const path of ['/rest/v1/activity_blocks', '/rest/v1/rpc/mark_away', '/auth/v1/token?grant_type=refresh_token']) {
      const r = await ds.api.request('POST', path, { token: alice, raw: deep(200000), headers: { 'Content-Type': 'application/json' } });
      assert.equal(r.status, 400, path);
      assert.match(r.text, clear, path);
    }
    for (const path of ['/api/desktop/login', '/api/desktop/consent', '/storage/v1/object/sign/screenshots/a/b.jpg']) {
      const r = await ds.api.request('POST', path, { token: alice, raw: deep(200000), headers: { 'Content-Type': 'application/json' } });
      assert.ok(r.status >= 400 && r.status < 500, `${path}: ${r.status}`);
    }
    const admin = await ds.api.request('POST', '/__admin/seed', { apikey: null, raw: deep(200000) });
    assert.equal(admin.status, 400);
    assert.match(admin.text, clear);
    const filter = await ds.api.get(`/rest/v1/activity_blocks?select=id&minutes=eq.${encodeURIComponent(deep(1000))}`, { token: alice });
    assert.equal(filter.status, 400);
    // 64 levels are still JSON like any other.
    const ok = await ds.api.request('POST', '/rest/v1/rpc/mark_away', { token: alice, raw: deep(63), headers: { 'Content-Type': 'application/json' } });
    assert.doesNotMatch(ok.text, clear);
    assert.equal((await ds.api.get('/rest/v1/profiles?select=id', { token: alice })).status, 200);
  });
});

describe('text that is not UTF-8', () => {
  test('in a filter or an object name is refused with 400 and nothing is stored', async () => {
    const cases = [
      ['GET', `/rest/v1/profiles?select=id&tag=eq.%FF`],
      ['GET', `/rest/v1/profiles?select=id&tag=in.(alice,%C3%28)`],
      ['GET', `/rest/v1/profiles?select=id%FE`],
      ['PATCH', `/rest/v1/profiles?tag=eq.%ED%A0%80`],
      ['POST', `/storage/v1/object/avatars/${TEAM.alice}/face%FF.png`],
      ['PUT', `/storage/v1/object/avatars/${TEAM.alice}/%C0%AF.png`],
    ];
    for (const [method, path] of cases) {
      const r = await ds.api.request(method, path, {
        token: alice, raw: method === 'GET' ? undefined : '{}', headers: { 'Content-Type': 'application/json' },
      });
      assert.equal(r.status, 400, `${method} ${path}: ${r.text}`);
      assert.ok(r.json, `${method} ${path} answers JSON`);
    }
    const objects = await ds.api.request('GET', '/__admin/objects', { apikey: null });
    assert.equal(objects.status, 200, objects.text);
    assert.deepEqual(objects.json.filter((o) => o.name.startsWith(TEAM.alice)), []);
    assert.equal((await ds.api.request('GET', '/__admin/requests', { apikey: null })).status, 200);
    assert.equal((await ds.api.get('/rest/v1/profiles?select=id&tag=eq.alice', { token: alice })).json.length, 1);
  });
});

describe('slow clients', () => {
  // A connection that sends `head` at once and then one more byte every
  // 100 ms, never finishing. Resolves `closed` when the server closes it.
  function trickle(socket, head, text) {
    let sent = 0;
    let timer;
    const begin = () => {
      socket.write(head);
      timer = setInterval(() => socket.write(text[sent++ % text.length]), 100);
    };
    socket.once(socket instanceof TLSSocket ? 'secureConnect' : 'connect', begin);
    socket.on('error', () => {});
    const closed = new Promise((resolveClosed) => socket.on('close', () => {
      clearInterval(timer);
      resolveClosed();
    }));
    return { closed, end: () => socket.destroy() };
  }

  const headers = (path) => [`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n`, `X-Slow: ${'s'.repeat(1000)}`];
  const at = (base) => Number(new URL(base).port);
  // The start of a TLS handshake record that announces 512 bytes, whose
  // body then never comes in full.
  const handshakeHead = Buffer.from([0x16, 0x03, 0x01, 0x02, 0x00]);
  const cases = [
    ['HTTP, trickling the headers', 'base', (ds) => trickle(connect(at(ds.base), '127.0.0.1'), ...headers('/rest/v1/profiles'))],
    ['HTTPS, trickling the headers after the handshake', 'httpsBase', (ds) => trickle(
      tlsConnect({ host: '127.0.0.1', port: at(ds.httpsBase), ca: readFileSync(ds.caFile) }),
      ...headers('/storage/v1/object/public/downloads/latest.json'))],
    ['HTTPS, trickling the handshake', 'httpsBase', (ds) => trickle(
      connect(at(ds.httpsBase), '127.0.0.1'), handshakeHead, 'x')],
  ];

  // One request on a new connection (one kept open from an earlier request
  // already has a thread); answers its status.
  function freshRead(ds, which) {
    const url = which === 'base'
      ? `${ds.base}/rest/v1/profiles?select=id`
      : `${ds.httpsBase}/storage/v1/object/public/downloads/latest.json`;
    const get = which === 'base' ? httpGet : httpsGet;
    return new Promise((resolveStatus, reject) => {
      const req = get(url, {
        agent: false, headers: { apikey: PUBLISHABLE_KEY }, timeout: 5000, ca: which === 'base' ? undefined : readFileSync(ds.caFile),
      }, (res) => {
        res.resume();
        resolveStatus(res.statusCode);
      });
      req.on('timeout', () => req.destroy(new Error('no answer while slow clients were connected')));
      req.on('error', reject);
    });
  }

  for (const [name, which, open] of cases) {
    test(`40 clients ${name} neither stop others nor keep their connection`, async () => {
      const own = await startDevstack({ https: true, args: ['--request-deadline-ms', '1500'] });
      await own.api.request('PUT', '/__admin/objects/downloads/latest.json', { apikey: null, raw: '{}' });
      const slow = [];
      try {
        for (let i = 0; i < 40; i++) slow.push(open(own));
        await new Promise((r) => setTimeout(r, 300));
        assert.equal(await freshRead(own, which), 200);
        // The server cuts each one off at its deadline (the clients would go on for ever).
        const cut = await Promise.race([
          Promise.all(slow.map((s) => s.closed)).then(() => true),
          new Promise((r) => setTimeout(() => r(false), 6000)),
        ]);
        assert.ok(cut, 'slow clients were cut off');
        // Cutting them off left the listener working.
        assert.equal(await freshRead(own, which), 200);
      } finally {
        for (const s of slow) s.end();
        await own.stop();
      }
    });
  }
});

describe('stopping', () => {
  test('SIGTERM stops the server cleanly, even with a request hanging', async () => {
    const own = await startDevstack();
    await own.admin.fault({ method: 'GET', path: '/rest/v1/', action: 'hang', hang_ms: 600000 });
    const hanging = fetch(`${own.base}/rest/v1/profiles`, { headers: { apikey: PUBLISHABLE_KEY } }).catch(() => 'dropped');
    await new Promise((r) => setTimeout(r, 200));
    const { code, signal } = await own.stop();
    assert.equal(code, 0);
    assert.equal(signal, null);
    assert.ok(own.lines.includes('stopped'));
    await hanging;
  });
});

describe('the port', () => {
  test('a second devstack on a port in use refuses to start instead of sharing it', async () => {
    const port = new URL(ds.base).port;
    await assert.rejects(startDevstack({ args: ['--port', port] }), /cannot listen on 127\.0\.0\.1:/);
    assert.equal((await ds.api.get('/rest/v1/profiles?select=id&limit=1', { token: alice })).status, 200);
  });
});
