// Sign-in through the website endpoint and refresh-token rotation.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { PUBLISHABLE_KEY, TEAM, seedTeam, startDevstack } from './harness.mjs';

let ds;
before(async () => {
  ds = await startDevstack();
  await seedTeam(ds.admin);
});
after(() => ds?.stop());

describe('desktop login', () => {
  const cases = [
    { name: 'tag and password', body: { tag: 'alice', password: 'alice-password' }, status: 200 },
    { name: 'tag typed with @ and other case', body: { tag: '@Alice', password: 'alice-password' }, status: 200 },
    { name: 'wrong password', body: { tag: 'alice', password: 'nope' }, status: 401, error: 'Incorrect tag or password.' },
    { name: 'unknown tag', body: { tag: 'nobody', password: 'alice-password' }, status: 401, error: 'Incorrect tag or password.' },
    { name: 'password not trimmed', body: { tag: 'alice', password: ' alice-password' }, status: 401 },
    { name: 'empty password', body: { tag: 'alice', password: '' }, status: 400, error: 'Enter your tag and password.' },
    { name: 'not JSON', raw: '{tag:', status: 400 },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const r = await ds.api.request('POST', '/api/desktop/login', {
        apikey: null, body: c.body, raw: c.raw, headers: { 'Content-Type': 'application/json' },
      });
      assert.equal(r.status, c.status, r.text);
      if (c.status === 200) {
        assert.equal(r.json.ok, true);
        assert.equal(r.json.user.id, TEAM.alice);
        assert.equal(r.json.user.email, 'alice@kelvane.local');
        assert.ok(r.json.access_token.split('.').length === 3);
        assert.ok(r.json.refresh_token.length >= 32);
        assert.ok(Math.abs(r.json.expires_at - (Date.now() / 1000 + 3600)) < 60);
      } else {
        assert.equal(r.json.ok, false);
        assert.equal(typeof r.json.error, 'string');
        if (c.error) assert.equal(r.json.error, c.error);
      }
    });
  }

  test('the access token is an HS256 JWT with sub, email, role and exp', async () => {
    const { access_token: token } = await ds.api.login('alice', 'alice-password');
    const [header, payload] = token.split('.').slice(0, 2).map((p) => JSON.parse(Buffer.from(p, 'base64url')));
    assert.equal(header.alg, 'HS256');
    assert.equal(payload.sub, TEAM.alice);
    assert.equal(payload.email, 'alice@kelvane.local');
    assert.equal(payload.role, 'authenticated');
    assert.ok(payload.exp > Date.now() / 1000);
  });
});

describe('refresh-token rotation', () => {
  test('sign-in → refresh → rotation → reuse within the window → reuse after revocation', async () => {
    const signIn = await ds.api.login('alice', 'alice-password');

    const first = await ds.api.refresh(signIn.refresh_token);
    assert.equal(first.status, 200, first.text);
    for (const key of ['access_token', 'refresh_token', 'expires_at', 'expires_in', 'user']) assert.ok(key in first.json, key);
    assert.notEqual(first.json.refresh_token, signIn.refresh_token, 'the refresh token rotates');
    assert.equal(first.json.user.id, TEAM.alice);
    assert.ok(first.json.expires_in > 3500 && first.json.expires_in <= 3600);

    // Reusing the token just rotated, within 10 s, answers the same new pair.
    const again = await ds.api.refresh(signIn.refresh_token);
    assert.equal(again.status, 200, again.text);
    assert.equal(again.json.refresh_token, first.json.refresh_token);
    assert.equal(again.json.access_token, first.json.access_token);

    // The new token rotates on as usual.
    const second = await ds.api.refresh(first.json.refresh_token);
    assert.equal(second.status, 200);
    assert.notEqual(second.json.refresh_token, first.json.refresh_token);

    // Reusing an older token (its successor is spent) revokes the whole chain.
    const stale = await ds.api.refresh(signIn.refresh_token);
    assert.equal(stale.status, 400);
    assert.match(stale.json.error_description, /Already Used/);
    const afterRevocation = await ds.api.refresh(second.json.refresh_token);
    assert.equal(afterRevocation.status, 400, 'the newest token of a revoked chain is dead too');

    // Another session of the same member is not touched.
    const other = await ds.api.login('alice', 'alice-password');
    assert.equal((await ds.api.refresh(other.refresh_token)).status, 200);
  });

  test('two refreshes racing with one token both get the same new pair', async () => {
    const signIn = await ds.api.login('alice', 'alice-password');
    const [a, b] = await Promise.all([ds.api.refresh(signIn.refresh_token), ds.api.refresh(signIn.refresh_token)]);
    assert.equal(a.status, 200);
    assert.equal(b.status, 200);
    assert.equal(a.json.refresh_token, b.json.refresh_token);
    assert.equal((await ds.api.refresh(a.json.refresh_token)).status, 200);
  });

  test('reusing the just-rotated token after the window revokes the chain', async () => {
    await ds.admin.settings({ refresh_reuse_ms: 200 });
    try {
      const signIn = await ds.api.login('bob', 'bob-password');
      const next = await ds.api.refresh(signIn.refresh_token);
      assert.equal(next.status, 200);
      await sleep(400);
      assert.equal((await ds.api.refresh(signIn.refresh_token)).status, 400);
      assert.equal((await ds.api.refresh(next.json.refresh_token)).status, 400);
    } finally {
      await ds.admin.settings({ refresh_reuse_ms: 10000 });
    }
  });

  test('unknown, empty and malformed refresh requests answer 400', async () => {
    assert.equal((await ds.api.refresh('not-a-token')).status, 400);
    assert.equal((await ds.api.refresh('')).status, 400);
    const bad = await ds.api.request('POST', '/auth/v1/token?grant_type=refresh_token', { raw: 'refresh', token: PUBLISHABLE_KEY });
    assert.equal(bad.status, 400);
    const grant = await ds.api.request('POST', '/auth/v1/token?grant_type=magic', { body: {} });
    assert.equal(grant.status, 400);
  });

  test('the token endpoint needs the API key', async () => {
    const signIn = await ds.api.login('alice', 'alice-password');
    const none = await ds.api.request('POST', '/auth/v1/token?grant_type=refresh_token', {
      apikey: null, body: { refresh_token: signIn.refresh_token },
    });
    assert.equal(none.status, 401);
    const wrong = await ds.api.request('POST', '/auth/v1/token?grant_type=refresh_token', {
      apikey: 'sb_publishable_wrong', body: { refresh_token: signIn.refresh_token },
    });
    assert.equal(wrong.status, 401);
    // The refused attempt did not spend the token.
    assert.equal((await ds.api.refresh(signIn.refresh_token)).status, 200);
  });
});

describe('access tokens', () => {
  test('the lifetime is a setting; an expired token is refused with 401 and refresh mends it', async () => {
    await ds.admin.settings({ access_token_lifetime: 1 });
    try {
      const signIn = await ds.api.login('alice', 'alice-password');
      assert.ok(signIn.expires_at - Date.now() / 1000 <= 1.5);
      await sleep(2100);
      const ping = await ds.api.get('/rest/v1/profiles?select=id&limit=1', { token: signIn.access_token });
      assert.equal(ping.status, 401);
      assert.equal(ping.json.message, 'JWT expired');
      await ds.admin.settings({ access_token_lifetime: 3600 });
      const fresh = await ds.api.refresh(signIn.refresh_token);
      const again = await ds.api.get('/rest/v1/profiles?select=id&limit=1', { token: fresh.json.access_token });
      assert.equal(again.status, 200);
      assert.deepEqual(again.json, [{ id: TEAM.alice }]);
    } finally {
      await ds.admin.settings({ access_token_lifetime: 3600 });
    }
  });

  test('tampered and foreign tokens are refused with 401', async () => {
    const { access_token: token } = await ds.api.login('alice', 'alice-password');
    const [h, p, s] = token.split('.');
    const claims = JSON.parse(Buffer.from(p, 'base64url'));
    const forged = `${h}.${Buffer.from(JSON.stringify({ ...claims, sub: TEAM.bob })).toString('base64url')}.${s}`;
    const none = `${Buffer.from('{"alg":"none","typ":"JWT"}').toString('base64url')}.${p}.`;
    for (const bad of [forged, none, 'garbage', `${h}.${p}`]) {
      const r = await ds.api.get('/rest/v1/profiles?select=id', { token: bad });
      assert.equal(r.status, 401, bad);
    }
  });

  test('an access token ends with its session: sign-out and a revoked refresh chain', async () => {
    const ends = {
      'sign-out': async (signIn) => {
        const out = await ds.api.request('POST', '/auth/v1/logout', { token: signIn.access_token });
        assert.equal(out.status, 204);
      },
      'reuse of a rotated refresh token': async (signIn) => {
        await ds.admin.settings({ refresh_reuse_ms: 0 });
        try {
          assert.equal((await ds.api.refresh(signIn.refresh_token)).status, 200);
          await sleep(5);
          assert.equal((await ds.api.refresh(signIn.refresh_token)).status, 400);
        } finally {
          await ds.admin.settings({ refresh_reuse_ms: 10000 });
        }
      },
    };
    for (const [name, end] of Object.entries(ends)) {
      const signIn = await ds.api.login('alice', 'alice-password');
      const other = await ds.api.login('alice', 'alice-password');
      assert.equal((await ds.api.get('/rest/v1/profiles?select=id', { token: signIn.access_token })).status, 200);
      await end(signIn);
      for (const path of ['/rest/v1/profiles?select=id', '/auth/v1/user']) {
        const r = await ds.api.get(path, { token: signIn.access_token });
        assert.equal(r.status, 401, `${name}: ${path}`);
      }
      const consent = await ds.api.request('POST', '/api/desktop/consent', {
        apikey: null, body: { access_token: signIn.access_token, device_id: 'd1', guide_version: '3.0' },
      });
      assert.equal(consent.status, 401, `${name}: consent`);
      // The member's other sessions go on.
      assert.equal((await ds.api.get('/rest/v1/profiles?select=id', { token: other.access_token })).status, 200, name);
    }
  });

  test('a request is answered while sign-ins are checking passwords', async () => {
    // Each password check is held for seconds; a read that had to wait for
    // one (the database lock kept through the check) would be answered after
    // that sign-in, however busy the machine.
    const bob = (await ds.api.login('bob', 'bob-password')).access_token;
    await ds.admin.settings({ password_check_ms: 3000 });
    try {
      const since = (await ds.admin.requests()).at(-1).seq;
      const order = [];
      const logins = Array.from({ length: 4 }, (_, i) =>
        (i % 2 ? ds.api.login('alice', 'alice-password')
          : ds.api.post('/auth/v1/token?grant_type=password', { email: 'alice@kelvane.local', password: 'alice-password' }))
          .then((r) => { order.push('login'); return r.access_token ?? r.json?.access_token; }));
      // As soon as the server holds a sign-in, ask for something else. (The
      // log also holds these polls; they take the database lock as a read does.)
      const signIns = (entries) => entries.filter((e) => e.path === '/auth/v1/token' || e.path === '/api/desktop/login');
      while (!signIns(await ds.admin.requests(since)).length) await sleep(1);
      const read = ds.api.get('/rest/v1/profiles?select=id', { token: bob });
      await Promise.all([read.then(() => order.push('read')), ...logins]);
      assert.equal((await read).status, 200);
      assert.equal(order[0], 'read', order.join(' '));
      for (const login of logins) assert.ok(await login, 'every held sign-in is answered with a token');
    } finally {
      await ds.admin.settings({ password_check_ms: 0 });
    }
  });

  test('password grant and the user endpoint', async () => {
    const r = await ds.api.post('/auth/v1/token?grant_type=password', { email: 'bob@kelvane.local', password: 'bob-password' });
    assert.equal(r.status, 200);
    const user = await ds.api.get('/auth/v1/user', { token: r.json.access_token });
    assert.equal(user.json.id, TEAM.bob);
    const wrong = await ds.api.post('/auth/v1/token?grant_type=password', { email: 'bob@kelvane.local', password: 'x' });
    assert.equal(wrong.status, 400);
  });
});
