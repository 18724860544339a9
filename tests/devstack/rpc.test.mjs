// The functions: totals in the workspace's own calendar, time away, free mode
// and error reports.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { PUBLISHABLE_KEY, TEAM, seedTeam, startDevstack } from './harness.mjs';

let ds;
let alice;
let bob;
before(async () => {
  ds = await startDevstack();
  await seedTeam(ds.admin);
  alice = (await ds.api.login('alice', 'alice-password')).access_token;
  bob = (await ds.api.login('bob', 'bob-password')).access_token;
});
after(() => ds?.stop());

const block = (id, workspace_id, started_at, duration_seconds, extra = {}) => ({
  id, workspace_id, user: 'alice', started_at, duration_seconds, ...extra,
});
const totals = (ws, token = alice) => ds.api.post('/rest/v1/rpc/my_workspace_totals', { p_workspace: ws }, { token });

describe('my_workspace_totals', () => {
  before(async () => {
    // Wednesday 20:00 UTC: already Thursday 01:30 in UTC+5:30.
    await ds.admin.settings({ clock: '2025-03-12T20:00:00Z' });
    await ds.admin.seed({
      blocks: [
        block('10000000-0000-4000-8000-000000000001', TEAM.aliceWs, '2025-03-12T19:00:00Z', 600), // local Thu 00:30
        block('10000000-0000-4000-8000-000000000002', TEAM.aliceWs, '2025-03-12T18:00:00Z', 300), // local Wed 23:30
        block('10000000-0000-4000-8000-000000000003', TEAM.aliceWs, '2025-03-09T19:00:00Z', 600), // local Mon 00:30
        block('10000000-0000-4000-8000-000000000004', TEAM.aliceWs, '2025-03-09T18:00:00Z', 120), // local Sun 23:30
        block('10000000-0000-4000-8000-000000000005', TEAM.aliceWs, '2025-02-28T19:00:00Z', 90), // local Mar 1 00:30
        block('10000000-0000-4000-8000-000000000006', TEAM.aliceWs, '2025-02-28T18:00:00Z', 600), // local Feb 28
        block('10000000-0000-4000-8000-000000000007', TEAM.bobWs, '2025-03-12T19:30:00Z', 600),
        block('10000000-0000-4000-8000-000000000008', TEAM.bobWs, '2025-03-09T00:00:00Z', 60), // Sunday: this week there
        block('10000000-0000-4000-8000-000000000009', TEAM.bobWs, '2025-03-08T23:59:59Z', 60),
        { ...block('10000000-0000-4000-8000-000000000010', TEAM.bobWs, '2025-03-12T19:40:00Z', 600), user: 'bob' },
      ],
    });
  });
  after(() => ds.admin.settings({ clock: null }));

  test('day, week and month follow the workspace time zone and week start', async () => {
    const cases = [
      [TEAM.aliceWs, { today_minutes: 10, week_minutes: 25, month_minutes: 28 }], // UTC+5:30, weeks from Monday
      [TEAM.bobWs, { today_minutes: 10, week_minutes: 11, month_minutes: 12 }], // UTC, weeks from Sunday; bob's block not counted
    ];
    for (const [ws, expected] of cases) {
      const r = await totals(ws);
      assert.equal(r.status, 200, r.text);
      assert.deepEqual(r.json, [expected]);
    }
  });

  test('a workspace the member is not in is refused', async () => {
    assert.equal((await totals(TEAM.bobPrivateWs)).status, 403);
    assert.equal((await totals('99999999-0000-4000-8000-000000000000')).status, 403);
  });
});

describe('mark_away', () => {
  const ID = '20000000-0000-4000-8000-000000000001';
  const minutes = () => Array.from({ length: 10 }, (_, i) => ({ m: i, k: i, q: [1, 1, 0, 0] }));
  const markAway = (p_block, p_idx, token = alice) => ds.api.post('/rest/v1/rpc/mark_away', { p_block, p_idx }, { token });

  before(() => ds.admin.seed({
    blocks: [
      block(ID, TEAM.aliceWs, '2025-03-20T08:00:00Z', 600, {
        minutes: minutes(),
        // A minute given back by a screenshot deletion moves later minutes on.
        gaps: [{ from: '2025-03-20T08:02:00.000Z', to: '2025-03-20T08:03:00.000Z' }],
      }),
      block('20000000-0000-4000-8000-000000000002', TEAM.aliceWs, '2025-03-20T08:10:00Z', 150, { minutes: minutes() }),
    ],
    screenshots: [
      { block_id: ID, user: 'alice', image_path: `${ID}/image.jpg`, thumb_path: `${ID}/thumb.jpg`, captured_at: '2025-03-20T08:06:30Z' },
      { block_id: '20000000-0000-4000-8000-000000000002', user: 'alice', image_path: 'b2/image.jpg', thumb_path: 'b2/thumb.jpg', captured_at: '2025-03-20T08:10:30Z' },
    ],
  }));

  test('cuts the given minutes, lowers the duration and keeps a screenshot outside them', async () => {
    const r = await markAway(ID, [1, 2]);
    assert.equal(r.status, 200, r.text);
    assert.deepEqual(r.json.paths, []);
    const [stored] = await ds.admin.rows('activity_blocks', `id=eq.${ID}`);
    assert.equal(stored.duration_seconds, 480);
    assert.deepEqual(stored.minutes[1], { m: 0, k: 0, q: [0, 0, 0, 0], x: true, a: true });
    assert.deepEqual(stored.minutes[3], { m: 3, k: 3, q: [1, 1, 0, 0] });
    assert.equal((await ds.admin.rows('screenshots', `block_id=eq.${ID}`)).length, 1);
  });

  test('minutes already cut are not taken off twice', async () => {
    await markAway(ID, [2]);
    const [stored] = await ds.admin.rows('activity_blocks', `id=eq.${ID}`);
    assert.equal(stored.duration_seconds, 480);
  });

  test('answers the paths of a screenshot taken in a cut minute and deletes its row', async () => {
    // Taken at 08:06:30, less the minute given back: minute 5.
    const r = await markAway(ID, [5]);
    assert.deepEqual(r.json.paths, [`${ID}/image.jpg`, `${ID}/thumb.jpg`]);
    assert.equal((await ds.admin.rows('screenshots', `block_id=eq.${ID}`)).length, 0);
    const [stored] = await ds.admin.rows('activity_blocks', `id=eq.${ID}`);
    assert.equal(stored.duration_seconds, 420);
  });

  test('a block left with 30 seconds or less is removed with its screenshots', async () => {
    const r = await markAway('20000000-0000-4000-8000-000000000002', [0, 1]);
    assert.equal(r.status, 200);
    assert.deepEqual(r.json.paths, ['b2/image.jpg', 'b2/thumb.jpg']);
    assert.equal(r.json.removed, true);
    assert.equal((await ds.admin.rows('activity_blocks', 'id=eq.20000000-0000-4000-8000-000000000002')).length, 0);
  });

  test('another member\'s block answers as an unknown one: not found', async () => {
    assert.equal((await markAway(ID, [7], bob)).status, 404);
    assert.equal((await markAway('20000000-0000-4000-8000-00000000ffff', [1])).status, 404);
    const [stored] = await ds.admin.rows('activity_blocks', `id=eq.${ID}`);
    assert.equal(stored.minutes[7].x, undefined);
  });
});

describe('is_free_mode and report_error', () => {
  test('free mode is a setting', async () => {
    assert.equal((await ds.api.post('/rest/v1/rpc/is_free_mode', {}, { token: alice })).json, false);
    await ds.admin.settings({ free_mode: true });
    assert.equal((await ds.api.post('/rest/v1/rpc/is_free_mode', {}, { token: alice })).json, true);
    await ds.admin.settings({ free_mode: false });
  });

  test('a report without a session is stored with the device headers', async () => {
    const r = await ds.api.post('/rest/v1/rpc/report_error', {
      p_source: 'tracker', p_message: 'x'.repeat(5000), p_stack: 'at main.js:1', p_url: '', p_app: 'tracker 0.4.3 Linux',
    }, {
      token: PUBLISHABLE_KEY,
      headers: { 'x-kelvane-device': 'dev-1', 'x-kelvane-app': 'tracker 0.4.3', 'x-kelvane-device-name': 'my%20pc', 'x-kelvane-os': 'linux x86_64' },
    });
    assert.equal(r.status, 204, r.text);
    const reports = await ds.admin.rows('error_reports', 'device_id=eq.dev-1');
    assert.equal(reports.length, 1);
    assert.equal(reports[0].user_id, null);
    // The HTTP library hands header values over percent-decoded.
    assert.equal(reports[0].device_name, 'my pc');
    assert.equal(reports[0].message.length, 2000, 'long messages are cut, not refused');
  });
});
