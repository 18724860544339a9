// The product website: the consent endpoint, the pages the tracker opens and
// My Activity; also the printed configuration and the demo world.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { DEVSTACK_BIN, PUBLISHABLE_KEY, TEAM, seedTeam, startDevstack } from './harness.mjs';

let ds;
let session;
before(async () => {
  ds = await startDevstack();
  await seedTeam(ds.admin);
  session = await ds.api.login('alice', 'alice-password');
});
after(() => ds?.stop());

describe('consent', () => {
  const agreement = (overrides = {}) => ({
    access_token: session.access_token, guide_version: '3.0', policy_version: '2.1', device_id: 'device-42',
    app_version: '0.4.3', scroll_completed: true, shown_hash: 'h3', ...overrides,
  });
  const consent = (body) => ds.api.request('POST', '/api/desktop/consent', { apikey: null, body });
  const check = (version) => ds.api.get(
    `/rest/v1/tracking_consents?select=id&user_id=eq.${TEAM.alice}&device_id=eq.device-42&surface=eq.desktop-first-launch${version ? `&guide_version=eq.${version}` : ''}&limit=1`,
    { token: session.access_token },
  );

  test('an agreement is found by the tracker\'s consent check for that device and guide', async () => {
    assert.deepEqual((await check('3.0')).json, []);
    const r = await consent(agreement());
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(r.json, { ok: true });
    assert.equal((await check('3.0')).json.length, 1);
    assert.equal((await check('4.0')).json.length, 0, 'a new guide version asks again');
    assert.equal((await check()).json.length, 1);
    const [row] = await ds.admin.rows('tracking_consents', 'device_id=eq.device-42');
    assert.equal(row.user_id, TEAM.alice);
    assert.equal(row.scroll_completed, true);
    assert.equal(row.policy_version, '2.1');
  });

  test('refusals answer ok false with a message for the member', async () => {
    const cases = [
      [agreement({ access_token: 'expired.or.forged' }), 401],
      [agreement({ access_token: undefined }), 401],
      [agreement({ device_id: '' }), 400],
      [agreement({ guide_version: undefined }), 400],
    ];
    for (const [body, status] of cases) {
      const r = await consent(body);
      assert.equal(r.status, status, JSON.stringify(body));
      assert.equal(r.json.ok, false);
      assert.ok(r.json.error.length > 0);
    }
  });
});

describe('pages the tracker opens', () => {
  const pages = ['/', '/signup', '/forgot-password', '/workspaces', '/help', '/settings', '/desktop',
    '/help/windows-blocked-the-tracker-update-or-install-smart-app-control', '/help/some-other-article'];
  for (const path of pages) {
    test(path, async () => {
      const res = await fetch(ds.base + path);
      assert.equal(res.status, 200);
      assert.match(res.headers.get('content-type'), /text\/html/);
      const html = await res.text();
      assert.match(html, /<h1>/);
      if (path === '/settings') assert.match(html, /id="delete"/);
    });
  }
});

describe('My Activity', () => {
  const BLOCK = '40000000-0000-4000-8000-000000000001';
  const page = (path, cookie) => fetch(ds.base + path, { headers: cookie ? { Cookie: cookie } : {}, redirect: 'manual' });
  let cookie;

  before(async () => {
    await ds.admin.seed({
      blocks: [{
        id: BLOCK, workspace_id: TEAM.aliceWs, user: 'alice', started_at: '2025-03-12T04:30:00Z', duration_seconds: 420,
        is_complete: true, active_app: 'Figma', focus: '<script>alert(1)</script>',
        minutes: [
          { m: 5, k: 9, q: [1, 1, 1, 1] }, { m: 0, k: 0, q: [0, 0, 0, 0] }, { m: 0, k: 0, q: [0, 0, 0, 0], x: true, a: true },
          ...Array.from({ length: 7 }, () => ({ m: 1, k: 1, q: [1, 0, 0, 0] })),
        ],
      }],
      screenshots: [{ block_id: BLOCK, user: 'alice', image_path: `${BLOCK}/image.jpg`, thumb_path: `${BLOCK}/thumb.jpg`, captured_at: '2025-03-12T04:33:00Z' }],
      objects: [{ bucket: 'screenshots', path: `${BLOCK}/thumb.jpg`, content_type: 'image/jpeg', text: 'thumb-bytes' }],
    });
  });

  test('asks for tag and password first', async () => {
    const res = await page(`/workspaces/${TEAM.aliceWs}/myactivity`);
    assert.equal(res.status, 200);
    const html = await res.text();
    assert.match(html, /name="tag"/);
    assert.match(html, /type="password"/);
  });

  test('a wrong password shows the form again', async () => {
    const res = await fetch(`${ds.base}/workspaces/${TEAM.aliceWs}/myactivity`, {
      method: 'POST', body: new URLSearchParams({ tag: 'alice', password: 'wrong' }), redirect: 'manual',
    });
    assert.equal(res.status, 401);
    assert.match(await res.text(), /Incorrect tag or password/);
  });

  test('after sign-in shows the day\'s blocks in the workspace\'s time', async () => {
    const res = await fetch(`${ds.base}/workspaces/${TEAM.aliceWs}/myactivity?day=2025-03-12`, {
      method: 'POST', body: new URLSearchParams({ tag: 'alice', password: 'alice-password' }), redirect: 'manual',
    });
    assert.equal(res.status, 303);
    cookie = res.headers.get('set-cookie').split(';')[0];
    assert.match(res.headers.get('set-cookie'), /HttpOnly/);

    const html = await (await page(`/workspaces/${TEAM.aliceWs}/myactivity?day=2025-03-12`, cookie)).text();
    assert.match(html, /Alice Studio/);
    assert.match(html, /<b>10:00<\/b>/, '04:30 UTC is 10:00 in UTC+5:30');
    assert.match(html, /7m 0s/);
    assert.equal((html.match(/class="cell /g) || []).length, 10);
    assert.match(html, /cell active/);
    assert.match(html, /cell idle/);
    assert.match(html, /cell cut away/);
    assert.match(html, /cell empty/, 'minutes the block never reached');
    assert.match(html, /Top app: Figma/);
    assert.match(html, /&lt;script&gt;alert\(1\)&lt;\/script&gt;/);
    assert.doesNotMatch(html, /<script>alert/);
    const thumb = html.match(/<img alt="Screenshot" src="([^"]+)"/)[1].replaceAll('&amp;', '&');
    const img = await fetch(ds.base + thumb);
    assert.equal(img.status, 200);
    assert.equal(await img.text(), 'thumb-bytes');

    const other = await (await page(`/workspaces/${TEAM.aliceWs}/myactivity?day=2025-03-13`, cookie)).text();
    assert.match(other, /No tracked time on this day/);
  });

  test('another workspace and bad days are refused', async () => {
    assert.equal((await page(`/workspaces/${TEAM.bobPrivateWs}/myactivity`, cookie)).status, 404);
    assert.equal((await page(`/workspaces/${TEAM.aliceWs}/myactivity?day=2025-02-30`, cookie)).status, 400);
    assert.equal((await page(`/workspaces/${TEAM.aliceWs}/myactivity`, 'kelvane_web=forged')).status, 200);
  });
});

describe('configuration and demo', () => {
  test('--print-config prints the build\'s base URLs and key', () => {
    const cfg = JSON.parse(execFileSync(DEVSTACK_BIN, ['--print-config']).toString());
    assert.equal(cfg.publishable_key, PUBLISHABLE_KEY);
    assert.match(cfg.api_base, /^http/);
    assert.match(cfg.web_base, /^http/);
  });

  test('a bad command line exits with status 2', () => {
    assert.throws(() => execFileSync(DEVSTACK_BIN, ['--port', 'many'], { stdio: 'pipe' }), (e) => e.status === 2);
  });

  test('the demo member signs in with the printed password and sees a working tracker', async () => {
    const demo = await startDevstack({ demo: true });
    try {
      assert.deepEqual(demo.demo, { tag: 'demo', password: 'demo-password-1' });
      const s = await demo.api.login('demo', 'demo-password-1');
      const uid = s.user.id;
      const owned = await demo.api.get(`/rest/v1/workspaces?owner_id=eq.${uid}&select=id,name,timezone`, { token: s.access_token });
      const member = await demo.api.get(`/rest/v1/workspace_members?user_id=eq.${uid}&select=has_seat,workspaces(id,name)`, { token: s.access_token });
      assert.ok(owned.json.length + member.json.length >= 3);
      assert.ok(owned.json.some((w) => w.timezone === 'UTC+5:30'));
      assert.ok(member.json.some((m) => m.has_seat === false), 'one workspace without a seat');
      const projects = await demo.api.get(`/rest/v1/projects?select=id,name,client,color&archived=eq.false&workspace_id=eq.${owned.json[0].id}&order=name.asc`, { token: s.access_token });
      assert.ok(projects.json.length >= 2);
      assert.ok(projects.json.some((p) => p.client && p.color));
      const guide = await demo.api.get('/rest/v1/consent_documents?surface=eq.desktop-tracker&doc_type=eq.guide&is_active=eq.true&select=id,version,content,content_hash&limit=1', { token: s.access_token });
      assert.ok(guide.json[0].content.length > 2000, 'a guide long enough to scroll');
      const profile = await demo.api.get(`/rest/v1/profiles?id=eq.${uid}&select=tag,name,family,color,photo_url&limit=1`, { token: s.access_token });
      assert.equal(profile.json[0].tag, 'demo');
      assert.ok(profile.json[0].color);
    } finally {
      await demo.stop();
    }
  });

  test('a data folder keeps members, sessions and the token secret across restarts', async () => {
    const data = mkdtempSync(join(tmpdir(), 'kelvane-devstack-keep-'));
    try {
      const first = await startDevstack({ data, demo: true });
      const signIn = await first.api.login('demo', 'demo-password-1');
      const manifest = await first.api.get('/storage/v1/object/public/downloads/latest.json', { apikey: null });
      assert.equal(manifest.status, 200);
      assert.match(manifest.json.version, /^\d+\.\d+\.\d+/);
      await first.stop();

      const second = await startDevstack({ data, demo: true, args: ['--demo-password', 'demo-password-2'] });
      try {
        const refreshed = await second.api.refresh(signIn.refresh_token);
        assert.equal(refreshed.status, 200, 'the stored tracker sign-in still works');
        assert.equal((await second.api.request('POST', '/api/desktop/login', { apikey: null, body: { tag: 'demo', password: 'demo-password-1' } })).status, 401);
        const s = await second.api.login('demo', 'demo-password-2');
        const owned = await second.api.get(`/rest/v1/workspaces?owner_id=eq.${s.user.id}&select=id`, { token: s.access_token });
        assert.equal(owned.json.length, 2, 'the demo world is not seeded twice');
      } finally {
        await second.stop();
      }
    } finally {
      rmSync(data, { recursive: true, force: true });
    }
  });
});
