// Storage: uploads with x-upsert, signed links that expire, delete by
// prefixes, who may touch which object, and public downloads over HTTPS.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { request as httpsRequest } from 'node:https';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { TEAM, blockRow, seedTeam, startDevstack } from './harness.mjs';

let ds;
let alice;
let bob;
const BLOCK = '30000000-0000-4000-8000-000000000001';
const BOB_BLOCK = '30000000-0000-4000-8000-000000000002';
const JPEG = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 0x4a, 0x46, 0x49, 0x46, 0, 1, 0xff, 0xd9]);

before(async () => {
  ds = await startDevstack({ https: true });
  await seedTeam(ds.admin);
  await ds.admin.seed({
    blocks: [
      { ...blockRow({ id: BLOCK }), user: 'alice', user_id: undefined },
      { ...blockRow({ id: BOB_BLOCK, workspace_id: TEAM.bobWs }), user: 'bob', user_id: undefined },
    ].map(({ user_id, ...row }) => row),
  });
  alice = (await ds.api.login('alice', 'alice-password')).access_token;
  bob = (await ds.api.login('bob', 'bob-password')).access_token;
});
after(() => ds?.stop());

const upload = (path, bytes, { token = alice, upsert = true, type = 'image/jpeg' } = {}) =>
  ds.api.request('POST', `/storage/v1/object/${path}`, {
    token, raw: bytes, headers: { 'Content-Type': type, ...(upsert ? { 'x-upsert': 'true' } : {}) },
  });
const sign = (path, expiresIn = 3600, token = alice) =>
  ds.api.post(`/storage/v1/object/sign/${path}`, { expiresIn }, { token });
const fetchSigned = async (signedURL) => {
  const res = await fetch(`${ds.base}/storage/v1${signedURL}`);
  return { status: res.status, type: res.headers.get('content-type'), bytes: Buffer.from(await res.arrayBuffer()) };
};

describe('screenshots: upload → sign → fetch → delete', () => {
  test('the whole road of one screenshot', async () => {
    const up = await upload(`screenshots/${BLOCK}/image.jpg`, JPEG);
    assert.equal(up.status, 200, up.text);
    assert.equal(up.json.Key, `screenshots/${BLOCK}/image.jpg`);
    assert.equal((await upload(`screenshots/${BLOCK}/thumb.jpg`, JPEG.subarray(0, 8))).status, 200);

    const signed = await sign(`screenshots/${BLOCK}/image.jpg`);
    assert.equal(signed.status, 200, signed.text);
    assert.match(signed.json.signedURL, new RegExp(`^/object/sign/screenshots/${BLOCK}/image\\.jpg\\?token=`));
    const got = await fetchSigned(signed.json.signedURL);
    assert.equal(got.status, 200);
    assert.equal(got.type, 'image/jpeg');
    assert.deepEqual(got.bytes, JPEG);

    const removed = await ds.api.request('DELETE', '/storage/v1/object/screenshots', {
      token: alice, body: { prefixes: [`${BLOCK}/image.jpg`, `${BLOCK}/thumb.jpg`] },
    });
    assert.equal(removed.status, 200);
    assert.equal(removed.json.length, 2);
    assert.equal((await fetchSigned(signed.json.signedURL)).status, 404, 'a link to a deleted object finds nothing');
    assert.equal((await sign(`screenshots/${BLOCK}/image.jpg`)).status, 404);
  });

  test('x-upsert replaces; without it an existing object is a conflict', async () => {
    const path = `screenshots/${BLOCK}/again.jpg`;
    assert.equal((await upload(path, Buffer.from('one'))).status, 200);
    assert.equal((await upload(path, Buffer.from('two'), { upsert: false })).status, 409);
    assert.equal((await upload(path, Buffer.from('three'))).status, 200);
    const got = await fetchSigned((await sign(path)).json.signedURL);
    assert.equal(got.bytes.toString(), 'three');
  });

  test('links expire as asked and are bound to their object', async () => {
    const path = `screenshots/${BLOCK}/short.jpg`;
    await upload(path, JPEG);
    const short = (await sign(path, 1)).json.signedURL;
    const other = (await sign(`screenshots/${BLOCK}/again.jpg`)).json.signedURL;
    const token = new URL(other, 'http://x').searchParams.get('token');
    const swapped = short.replace(/token=.*/, `token=${token}`);
    assert.equal((await fetchSigned(swapped)).status, 400, 'a token for another object');
    assert.equal((await fetchSigned(short.replace(/token=.*/, 'token=forged'))).status, 400);
    assert.equal((await fetchSigned(short)).status, 200);
    await sleep(2100);
    assert.equal((await fetchSigned(short)).status, 400, 'an expired link');
    for (const bad of [0, -5, 'soon', 1.5]) {
      assert.equal((await sign(path, bad)).status, 400, String(bad));
    }
  });

  test('another member\'s block is out of reach', async () => {
    assert.equal((await upload(`screenshots/${BOB_BLOCK}/image.jpg`, JPEG)).status, 403);
    assert.equal((await upload(`screenshots/${BOB_BLOCK}/image.jpg`, JPEG, { token: bob })).status, 200);
    assert.equal((await sign(`screenshots/${BOB_BLOCK}/image.jpg`)).status, 404);
    const removed = await ds.api.request('DELETE', '/storage/v1/object/screenshots', {
      token: alice, body: { prefixes: [`${BOB_BLOCK}/image.jpg`] },
    });
    assert.deepEqual(removed.json, []);
    assert.equal((await ds.admin.objects('screenshots')).filter((o) => o.name.startsWith(BOB_BLOCK)).length, 1);
    assert.equal((await upload(`screenshots/${BLOCK}/x.jpg`, JPEG, { token: null })).status, 401);
  });
});

describe('limits and ids that come back', () => {
  test('each bucket takes images of its size and types only', async () => {
    const cases = [
      [`screenshots/${BLOCK}/big.jpg`, Buffer.alloc(5 * 1024 * 1024 + 1), 'image/jpeg', 413],
      [`screenshots/${BLOCK}/page.html`, JPEG, 'text/html', 415],
      [`screenshots/${BLOCK}/shot.png`, JPEG, 'image/png', 415],
      [`avatars/${TEAM.alice}/big.png`, Buffer.alloc(2 * 1024 * 1024 + 1), 'image/png', 413],
      [`avatars/${TEAM.alice}/photo.webp`, JPEG, 'image/webp', 200],
      [`workspace-logos/${TEAM.aliceWs}/logo.svg`, JPEG, 'image/svg+xml', 415],
    ];
    for (const [path, bytes, type, status] of cases) {
      assert.equal((await upload(path, bytes, { type })).status, status, path);
    }
  });

  test('a block made again under a deleted block\'s id reaches none of its files', async () => {
    const id = '30000000-0000-4000-8000-0000000000aa';
    await ds.admin.seed({ blocks: [{ ...blockRow({ id, started_at: '2025-06-01T08:00:00Z' }), user: 'alice', user_id: undefined }]
      .map(({ user_id, ...row }) => row) });
    assert.equal((await upload(`screenshots/${id}/image.jpg`, JPEG)).status, 200);
    assert.equal((await ds.api.delete(`/rest/v1/activity_blocks?id=eq.${id}`, { token: alice })).status, 204);
    const made = await ds.api.post('/rest/v1/activity_blocks',
      blockRow({ id, user_id: TEAM.bob, workspace_id: TEAM.bobWs, started_at: '2025-06-01T08:00:00Z' }), { token: bob });
    assert.equal(made.status, 201, made.text);
    assert.equal((await sign(`screenshots/${id}/image.jpg`, 3600, bob)).status, 404);
    assert.equal((await upload(`screenshots/${id}/image.jpg`, JPEG, { token: bob })).status, 403);
    assert.equal((await upload(`screenshots/${id}/other.jpg`, JPEG, { token: bob })).status, 200);
  });
});

describe('avatars and workspace logos', () => {
  test('a member writes their own avatar; any member may sign it', async () => {
    assert.equal((await upload(`avatars/${TEAM.alice}/photo.png`, JPEG, { type: 'image/png' })).status, 200);
    assert.equal((await upload(`avatars/${TEAM.bob}/photo.png`, JPEG)).status, 403);
    assert.equal((await sign(`avatars/${TEAM.alice}/photo.png`, 3600, bob)).status, 200);
  });

  test('the owner writes the logo; members may sign it; others may not', async () => {
    assert.equal((await upload(`workspace-logos/${TEAM.bobWs}/logo.png`, JPEG, { token: bob })).status, 200);
    assert.equal((await upload(`workspace-logos/${TEAM.bobWs}/logo.png`, JPEG)).status, 403, 'a member is not the owner');
    assert.equal((await sign(`workspace-logos/${TEAM.bobWs}/logo.png`)).status, 200);
    await upload(`workspace-logos/${TEAM.bobPrivateWs}/logo.png`, JPEG, { token: bob });
    assert.equal((await sign(`workspace-logos/${TEAM.bobPrivateWs}/logo.png`)).status, 404);
  });

  test('unknown buckets and unsafe names are refused', async () => {
    assert.equal((await upload(`secrets/${BLOCK}/a.jpg`, JPEG)).status, 404);
    for (const name of [`${BLOCK}//a.jpg`, `${BLOCK}/a%5Cb.jpg`, `${BLOCK}/a.jpg/`, `${BLOCK}/%00.jpg`]) {
      assert.equal((await upload(`screenshots/${name}`, JPEG)).status, 400, name);
    }
    const badDelete = await ds.api.request('DELETE', '/storage/v1/object/screenshots', { token: alice, body: { prefixes: 'all' } });
    assert.equal(badDelete.status, 400);
  });
});

describe('public downloads', () => {
  const manifest = { version: '0.4.4', platforms: { 'linux-x86_64': { url: 'https://127.0.0.1/x', signature: 'sig' } } };
  before(async () => {
    await ds.api.request('PUT', '/__admin/objects/downloads/latest.json', {
      apikey: null, raw: JSON.stringify(manifest), headers: { 'Content-Type': 'application/json' },
    });
  });

  const getHttps = (path) => new Promise((resolvePromise, reject) => {
    const req = httpsRequest(`${ds.httpsBase}${path}`, { ca: readFileSync(ds.caFile) }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolvePromise({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end();
  });

  test('latest.json over HTTPS, trusted through the printed CA file', async () => {
    assert.ok(ds.caFile && ds.httpsBase, 'devstack printed its HTTPS address and CA file');
    const r = await getHttps('/storage/v1/object/public/downloads/latest.json');
    assert.equal(r.status, 200);
    assert.deepEqual(JSON.parse(r.body), manifest);
    const plain = await ds.api.get('/storage/v1/object/public/downloads/latest.json', { apikey: null });
    assert.deepEqual(plain.json, manifest);
  });

  test('only the downloads bucket is public; the HTTPS listener serves nothing else', async () => {
    await upload(`screenshots/${BLOCK}/public.jpg`, JPEG);
    assert.equal((await ds.api.get(`/storage/v1/object/public/screenshots/${BLOCK}/public.jpg`, { apikey: null })).status, 404);
    assert.equal((await getHttps('/storage/v1/object/public/downloads/missing.exe')).status, 404);
    assert.equal((await getHttps('/rest/v1/profiles')).status, 404);
  });

  test('an untrusted client refuses the certificate', async () => {
    await assert.rejects(new Promise((resolvePromise, reject) => {
      const req = httpsRequest(`${ds.httpsBase}/storage/v1/object/public/downloads/latest.json`, (res) => resolvePromise(res.statusCode));
      req.on('error', reject);
      req.end();
    }));
  });

  test('fault rules apply to the HTTPS listener too (no update: 204)', async () => {
    await ds.admin.fault({ method: 'GET', path: '/storage/v1/object/public/downloads/latest.json', status: 204, count: 1 });
    assert.equal((await getHttps('/storage/v1/object/public/downloads/latest.json')).status, 204);
    assert.equal((await getHttps('/storage/v1/object/public/downloads/latest.json')).status, 200);
  });
});
