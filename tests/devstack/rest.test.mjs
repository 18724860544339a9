// The table API: the request shapes the tracker sends, upserts, ownership and
// refusals of bad requests.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { TEAM, UPSERT, blockRow, seedTeam, startDevstack } from './harness.mjs';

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

const enc = encodeURIComponent;
const SESSION = 'dddddddd-0000-4000-8000-000000000001';
const BLOCK = 'dddddddd-0000-4000-8000-000000000000';
const DEVICE = 'consent-device-1';

describe('request shapes the tracker sends, in the order a working day sends them', () => {
  const steps = [
    {
      name: 'profile',
      req: () => ['GET', `/rest/v1/profiles?id=eq.${enc(TEAM.alice)}&select=tag,name,family,color,photo_url&limit=1`],
      status: 200,
      body: [{ tag: 'alice', name: 'Alice', family: 'Able', color: '#FF0000', photo_url: null }],
    },
    {
      name: 'owned workspaces',
      req: () => ['GET', `/rest/v1/workspaces?owner_id=eq.${enc(TEAM.alice)}&select=id,name,emoji,logo_url,workspace_code,timezone,week_start_day`],
      status: 200,
      body: [{ id: TEAM.aliceWs, name: 'Alice Studio', emoji: '🎨', logo_url: null, workspace_code: null, timezone: 'UTC+5:30', week_start_day: 1 }],
    },
    {
      name: 'memberships with the embedded workspace',
      req: () => ['GET', `/rest/v1/workspace_members?user_id=eq.${enc(TEAM.alice)}&select=has_seat,workspaces(id,name,emoji,logo_url,workspace_code,timezone,week_start_day)`],
      status: 200,
      body: [{ has_seat: true, workspaces: { id: TEAM.bobWs, name: 'Bob Team', emoji: null, logo_url: null, workspace_code: null, timezone: 'UTC', week_start_day: 0 } }],
    },
    { name: 'free mode', req: () => ['POST', '/rest/v1/rpc/is_free_mode', {}], status: 200, body: false },
    {
      name: 'projects, not archived, by name',
      req: () => ['GET', `/rest/v1/projects?select=id,name,client,color&archived=eq.false&workspace_id=eq.${enc(TEAM.aliceWs)}&order=name.asc`],
      status: 200,
      check: (json) => assert.deepEqual(json.map((p) => [p.name, p.client, p.color]), [['Alpha', null, null], ['Zeta', 'Zed Co', '#00FF00']]),
    },
    {
      name: 'totals',
      req: () => ['POST', '/rest/v1/rpc/my_workspace_totals', { p_workspace: TEAM.aliceWs }],
      status: 200,
      body: [{ today_minutes: 0, week_minutes: 0, month_minutes: 0 }],
    },
    {
      name: 'active guide',
      req: () => ['GET', '/rest/v1/consent_documents?surface=eq.desktop-tracker&doc_type=eq.guide&is_active=eq.true&select=id,version,content,content_hash&limit=1'],
      status: 200,
      check: (json) => {
        assert.equal(json.length, 1);
        assert.deepEqual({ ...json[0], id: undefined }, { id: undefined, version: '3.0', content: '<p>Guide</p>', content_hash: 'h3' });
      },
    },
    {
      name: 'consent check before agreeing',
      req: () => ['GET', `/rest/v1/tracking_consents?select=id&user_id=eq.${enc(TEAM.alice)}&device_id=eq.${enc(DEVICE)}&surface=eq.desktop-first-launch&guide_version=eq.${enc('3.0')}&limit=1`],
      status: 200,
      body: [],
    },
    { name: 'link ping', req: () => ['GET', '/rest/v1/profiles?select=id&limit=1'], status: 200, body: [{ id: TEAM.alice }] },
    {
      name: 'session upsert at Start',
      req: () => ['POST', '/rest/v1/tracking_sessions?on_conflict=id', [{
        id: SESSION, workspace_id: TEAM.aliceWs, user_id: TEAM.alice, started_at: '2025-03-10T08:02:00.000Z', ended_at: null, focus: '', project_id: null,
      }], UPSERT],
      status: 201,
      text: '',
    },
    {
      name: 'live block push',
      req: () => ['POST', '/rest/v1/activity_blocks?on_conflict=workspace_id,user_id,started_at', [blockRow({ id: BLOCK, session_id: SESSION })], UPSERT],
      status: 201,
      text: '',
    },
    { name: 'screenshot row lookup', req: () => ['GET', `/rest/v1/screenshots?select=id&block_id=eq.${BLOCK}&limit=1`], status: 200, body: [] },
    {
      name: 'screenshot row insert',
      req: () => ['POST', '/rest/v1/screenshots', {
        block_id: BLOCK, image_path: `${BLOCK}/image.jpg`, thumb_path: `${BLOCK}/thumb.jpg`, captured_at: '2025-03-10T08:05:10.000Z',
      }, { Prefer: 'return=minimal' }],
      status: 201,
      text: '',
    },
    {
      name: 'screenshot row found on a second attempt',
      req: () => ['GET', `/rest/v1/screenshots?select=id&block_id=eq.${BLOCK}&limit=1`],
      status: 200,
      check: (json) => assert.equal(json.length, 1),
    },
    {
      name: 'crash sweep: open sessions',
      req: () => ['GET', `/rest/v1/tracking_sessions?user_id=eq.${enc(TEAM.alice)}&ended_at=is.null&select=id,workspace_id,started_at`],
      status: 200,
      body: [{ id: SESSION, workspace_id: TEAM.aliceWs, started_at: '2025-03-10T08:02:00+00:00' }],
    },
    {
      name: 'crash sweep: blocks of the session',
      req: () => ['GET', `/rest/v1/activity_blocks?session_id=eq.${SESSION}&select=id,started_at,duration_seconds,is_complete,seq&order=started_at.asc`],
      status: 200,
      body: [{ id: BLOCK, started_at: '2025-03-10T08:02:00+00:00', duration_seconds: 120, is_complete: false, seq: 0 }],
    },
    {
      name: 'crash sweep: flip the last block',
      req: () => ['PATCH', `/rest/v1/activity_blocks?id=eq.${BLOCK}`, { is_complete: true }, { Prefer: 'return=minimal' }],
      status: 204,
      text: '',
    },
    {
      name: 'crash sweep: close the session',
      req: () => ['PATCH', `/rest/v1/tracking_sessions?id=eq.${SESSION}`, { ended_at: '2025-03-10T08:04:00.000Z' }, { Prefer: 'return=minimal' }],
      status: 204,
      text: '',
    },
    {
      name: 'time away',
      req: () => ['POST', '/rest/v1/rpc/mark_away', { p_block: BLOCK, p_idx: [3] }],
      status: 200,
      check: (json) => assert.deepEqual(json.paths, ['dddddddd-0000-4000-8000-000000000000/image.jpg', 'dddddddd-0000-4000-8000-000000000000/thumb.jpg']),
    },
    {
      name: 'screenshot removal after a rewind',
      req: () => ['DELETE', `/rest/v1/screenshots?block_id=eq.${BLOCK}`],
      status: 204,
    },
    {
      name: 'error report',
      req: () => ['POST', '/rest/v1/rpc/report_error', { p_source: 'tracker', p_message: 'boom', p_stack: '', p_url: 's-tracker', p_app: 'tracker 0.4.3 Linux' }],
      status: 204,
    },
  ];
  for (const step of steps) {
    test(step.name, async () => {
      const [method, path, body, headers] = step.req();
      const r = await ds.api.request(method, path, { token: alice, body, headers });
      assert.equal(r.status, step.status, r.text);
      if ('body' in step) assert.deepEqual(r.json, step.body);
      if ('text' in step) assert.equal(r.text, step.text);
      step.check?.(r.json);
    });
  }

  test('what the day wrote is stored as sent', async () => {
    const [session] = await ds.admin.rows('tracking_sessions', `id=eq.${SESSION}`);
    assert.equal(session.ended_at, '2025-03-10T08:04:00+00:00');
    const [block] = await ds.admin.rows('activity_blocks', `id=eq.${BLOCK}`);
    assert.equal(block.is_complete, true);
    assert.equal(block.duration_seconds, 60, 'one minute cut as away');
    assert.deepEqual(block.minutes[3], { m: 0, k: 0, q: [0, 0, 0, 0], x: true, a: true });
    assert.deepEqual(block.minutes[2], { m: 1, k: 2, q: [1, 0, 0, 0] });
    const [report] = await ds.admin.rows('error_reports');
    assert.equal(report.message, 'boom');
    assert.equal(report.user_id, TEAM.alice);
  });
});

describe('upserts merge and never duplicate', () => {
  const upsertBlocks = (rows, token = alice) =>
    ds.api.post('/rest/v1/activity_blocks?on_conflict=workspace_id,user_id,started_at', rows, { token, headers: UPSERT });

  test('blocks by workspace, user and start, whatever form the start is written in', async () => {
    const start = '2025-04-01T10:00:00.000Z';
    const id = 'eeeeeeee-0000-4000-8000-000000000000';
    assert.equal((await upsertBlocks([blockRow({ id, started_at: start, duration_seconds: 12 })])).status, 201);
    assert.equal((await upsertBlocks([blockRow({ id, started_at: '2025-04-01T10:00:00Z', duration_seconds: 300, focus: 'Report' })])).status, 201);
    assert.equal((await upsertBlocks([blockRow({ id, started_at: '2025-04-01T15:30:00+05:30', duration_seconds: 600, is_complete: true, focus: 'Report' })])).status, 201);
    const rows = await ds.admin.rows('activity_blocks', `started_at=eq.${enc(start)}`);
    assert.equal(rows.length, 1);
    assert.equal(rows[0].duration_seconds, 600);
    assert.equal(rows[0].is_complete, true);
    assert.equal(rows[0].focus, 'Report');
  });

  test('a batch with several blocks writes each once; columns left out keep their values', async () => {
    const a = blockRow({ id: 'eeeeeeee-0000-4000-8000-000000000010', started_at: '2025-04-02T10:00:00Z', active_app: 'Mail' });
    const b = blockRow({ id: 'eeeeeeee-0000-4000-8000-000000000011', started_at: '2025-04-02T10:10:00Z', seq: 1 });
    assert.equal((await upsertBlocks([a, b])).status, 201);
    const partial = { workspace_id: a.workspace_id, user_id: a.user_id, started_at: a.started_at, is_complete: true };
    assert.equal((await upsertBlocks([partial, b])).status, 201);
    const rows = await ds.admin.rows('activity_blocks', 'started_at=gte.2025-04-02T00:00:00Z&started_at=lt.2025-04-03T00:00:00Z&order=started_at.asc');
    assert.equal(rows.length, 2);
    assert.equal(rows[0].active_app, 'Mail');
    assert.equal(rows[0].is_complete, true);
  });

  test('sessions by id', async () => {
    const id = 'eeeeeeee-0000-4000-8000-000000000100';
    const row = { id, workspace_id: TEAM.aliceWs, user_id: TEAM.alice, started_at: '2025-04-03T09:00:00Z', ended_at: null, focus: '', project_id: null };
    const send = (r) => ds.api.post('/rest/v1/tracking_sessions?on_conflict=id', [r], { token: alice, headers: UPSERT });
    assert.equal((await send(row)).status, 201);
    assert.equal((await send({ ...row, focus: 'Docs' })).status, 201);
    assert.equal((await send({ ...row, focus: 'Docs', ended_at: '2025-04-03T10:00:00Z' })).status, 201);
    const rows = await ds.admin.rows('tracking_sessions', `id=eq.${id}`);
    assert.equal(rows.length, 1);
    assert.equal(rows[0].focus, 'Docs');
    assert.equal(rows[0].ended_at, '2025-04-03T10:00:00+00:00');
  });

  test('concurrent pushes of the same block leave one row', async () => {
    const start = '2025-04-06T10:00:00Z';
    const sends = Array.from({ length: 20 }, (_, i) => upsertBlocks([
      blockRow({ id: 'eeeeeeee-0000-4000-8000-000000000400', started_at: start, duration_seconds: 10 + i }),
    ]));
    const statuses = (await Promise.all(sends)).map((r) => r.status);
    assert.deepEqual([...new Set(statuses)], [201]);
    assert.equal((await ds.admin.rows('activity_blocks', `started_at=eq.${enc(start)}`)).length, 1);
  });

  test('without merge a duplicate is a 409; ignore-duplicates keeps the stored row', async () => {
    const row = blockRow({ id: 'eeeeeeee-0000-4000-8000-000000000200', started_at: '2025-04-04T10:00:00Z', duration_seconds: 100 });
    assert.equal((await ds.api.post('/rest/v1/activity_blocks', row, { token: alice })).status, 201);
    const dup = await ds.api.post('/rest/v1/activity_blocks', { ...row, duration_seconds: 200 }, { token: alice });
    assert.equal(dup.status, 409);
    assert.equal(dup.json.code, '23505');
    const ignored = await ds.api.post('/rest/v1/activity_blocks?on_conflict=id', { ...row, duration_seconds: 300 }, {
      token: alice, headers: { Prefer: 'resolution=ignore-duplicates' },
    });
    assert.equal(ignored.status, 201);
    const [stored] = await ds.admin.rows('activity_blocks', `id=eq.${row.id}`);
    assert.equal(stored.duration_seconds, 100);
  });

  test('return=representation answers the written rows, shaped by select', async () => {
    const row = blockRow({ id: 'eeeeeeee-0000-4000-8000-000000000300', started_at: '2025-04-05T10:00:00Z' });
    const r = await ds.api.post('/rest/v1/activity_blocks?on_conflict=workspace_id,user_id,started_at&select=id,started_at,workspaces(name)', [row], {
      token: alice, headers: { Prefer: 'resolution=merge-duplicates,return=representation' },
    });
    assert.equal(r.status, 201);
    assert.deepEqual(r.json, [{ id: row.id, started_at: '2025-04-05T10:00:00+00:00', workspaces: { name: 'Alice Studio' } }]);
  });
});

describe('ownership: a member reads and writes only their own rows and workspaces', () => {
  const BOB_BLOCK = 'ffffffff-0000-4000-8000-000000000001';
  const BOB_SESSION = 'ffffffff-0000-4000-8000-000000000002';
  before(async () => {
    await ds.admin.seed({
      sessions: [{ id: BOB_SESSION, workspace_id: TEAM.bobWs, user: 'bob', started_at: '2025-05-01T08:00:00Z', focus: 'bob focus' }],
      blocks: [{ id: BOB_BLOCK, workspace_id: TEAM.bobWs, user: 'bob', started_at: '2025-05-01T08:00:00Z', duration_seconds: 600, session_id: BOB_SESSION }],
    });
  });

  test('reads see only own rows and workspaces one belongs to', async () => {
    const reads = [
      [`/rest/v1/activity_blocks?id=eq.${BOB_BLOCK}`, []],
      [`/rest/v1/tracking_sessions?user_id=eq.${TEAM.bob}`, []],
      [`/rest/v1/profiles?id=eq.${TEAM.bob}`, []],
      [`/rest/v1/projects?workspace_id=eq.${TEAM.bobPrivateWs}`, []],
      [`/rest/v1/workspaces?id=eq.${TEAM.bobPrivateWs}`, []],
      [`/rest/v1/error_reports`, []],
    ];
    for (const [path, expected] of reads) {
      const r = await ds.api.get(path, { token: alice });
      assert.equal(r.status, 200, path);
      assert.deepEqual(r.json, expected, path);
    }
    const shared = await ds.api.get(`/rest/v1/workspaces?id=eq.${TEAM.bobWs}&select=name`, { token: alice });
    assert.deepEqual(shared.json, [{ name: 'Bob Team' }], 'a member sees the workspace');
    const own = await ds.api.get(`/rest/v1/activity_blocks?id=eq.${BOB_BLOCK}&select=id`, { token: bob });
    assert.deepEqual(own.json, [{ id: BOB_BLOCK }]);
  });

  test('writes naming another member or a foreign workspace are refused with 403', async () => {
    const writes = [
      ['block for bob', '/rest/v1/activity_blocks?on_conflict=workspace_id,user_id,started_at',
        [blockRow({ id: 'ffffffff-0000-4000-8000-000000000010', user_id: TEAM.bob, workspace_id: TEAM.bobWs })]],
      ['block in a workspace alice is not in', '/rest/v1/activity_blocks?on_conflict=workspace_id,user_id,started_at',
        [blockRow({ id: 'ffffffff-0000-4000-8000-000000000011', workspace_id: TEAM.bobPrivateWs })]],
      ['session with the id of bob\'s session', '/rest/v1/tracking_sessions?on_conflict=id',
        [{ id: BOB_SESSION, workspace_id: TEAM.aliceWs, user_id: TEAM.alice, started_at: '2025-05-01T08:00:00Z' }]],
      ['screenshot row for bob\'s block', '/rest/v1/screenshots',
        { block_id: BOB_BLOCK, image_path: `${BOB_BLOCK}/image.jpg`, thumb_path: `${BOB_BLOCK}/thumb.jpg`, captured_at: '2025-05-01T08:01:00Z' }],
      ['project in bob\'s workspace', '/rest/v1/projects', { workspace_id: TEAM.bobWs, name: 'Mine now' }],
    ];
    for (const [name, path, body] of writes) {
      const r = await ds.api.post(path, body, { token: alice, headers: UPSERT });
      assert.equal(r.status, 403, `${name}: ${r.text}`);
      assert.equal(r.json.code, '42501', name);
    }
    const [session] = await ds.admin.rows('tracking_sessions', `id=eq.${BOB_SESSION}`);
    assert.equal(session.user_id, TEAM.bob);
    assert.equal((await ds.admin.rows('screenshots', `block_id=eq.${BOB_BLOCK}`)).length, 0);
  });

  test('a member may write blocks in a workspace they belong to', async () => {
    const r = await ds.api.post('/rest/v1/activity_blocks?on_conflict=workspace_id,user_id,started_at',
      [blockRow({ id: 'ffffffff-0000-4000-8000-000000000020', workspace_id: TEAM.bobWs, started_at: '2025-05-02T08:00:00Z' })],
      { token: alice, headers: UPSERT });
    assert.equal(r.status, 201, r.text);
  });

  test('PATCH and DELETE do not reach other members\' rows', async () => {
    assert.equal((await ds.api.patch(`/rest/v1/activity_blocks?id=eq.${BOB_BLOCK}`, { duration_seconds: 1 }, { token: alice })).status, 204);
    assert.equal((await ds.api.delete(`/rest/v1/activity_blocks?id=eq.${BOB_BLOCK}`, { token: alice })).status, 204);
    assert.equal((await ds.api.patch(`/rest/v1/tracking_sessions?user_id=eq.${TEAM.bob}`, { focus: 'hijacked' }, { token: alice })).status, 204);
    const [block] = await ds.admin.rows('activity_blocks', `id=eq.${BOB_BLOCK}`);
    assert.equal(block.duration_seconds, 600);
    const [session] = await ds.admin.rows('tracking_sessions', `id=eq.${BOB_SESSION}`);
    assert.equal(session.focus, 'bob focus');
  });

  test('a member cannot move an own row to another member', async () => {
    const id = 'ffffffff-0000-4000-8000-000000000030';
    await ds.api.post('/rest/v1/activity_blocks', blockRow({ id, started_at: '2025-05-03T08:00:00Z' }), { token: alice });
    const r = await ds.api.patch(`/rest/v1/activity_blocks?id=eq.${id}`, { user_id: TEAM.bob }, { token: alice });
    assert.equal(r.status, 403);
    const [block] = await ds.admin.rows('activity_blocks', `id=eq.${id}`);
    assert.equal(block.user_id, TEAM.alice);
  });

  test('the anonymous caller reads nothing and writes nothing', async () => {
    const read = await ds.api.get('/rest/v1/workspaces?select=id');
    assert.equal(read.status, 200);
    assert.deepEqual(read.json, []);
    const write = await ds.api.post('/rest/v1/activity_blocks', blockRow({ id: 'ffffffff-0000-4000-8000-000000000040' }));
    assert.equal(write.status, 401);
    const totals = await ds.api.post('/rest/v1/rpc/my_workspace_totals', { p_workspace: TEAM.aliceWs });
    assert.equal(totals.status, 401);
  });
});

describe('bad requests answer 400 with a JSON error', () => {
  const cases = [
    ['unknown column in a filter', 'GET', '/rest/v1/activity_blocks?nope=eq.1'],
    ['unknown operator', 'GET', '/rest/v1/activity_blocks?seq=approx.1'],
    ['filter without operator', 'GET', '/rest/v1/activity_blocks?seq=1'],
    ['value that is not a UUID', 'GET', '/rest/v1/activity_blocks?id=eq.42'],
    ['value that is not a time', 'GET', '/rest/v1/activity_blocks?started_at=eq.yesterday'],
    ['value that is not a number', 'GET', '/rest/v1/activity_blocks?seq=gt.two'],
    ['is. with another value', 'GET', '/rest/v1/tracking_sessions?ended_at=is.maybe'],
    ['order on an unknown column', 'GET', '/rest/v1/projects?order=colour.asc'],
    ['order with a bad direction', 'GET', '/rest/v1/projects?order=name.up'],
    ['negative limit', 'GET', '/rest/v1/projects?limit=-1'],
    ['select of an unknown column', 'GET', '/rest/v1/projects?select=id,secret'],
    ['embedding two levels deep', 'GET', '/rest/v1/workspace_members?select=workspaces(id,projects(id))'],
    ['embedding an unknown relation', 'GET', '/rest/v1/workspace_members?select=teams(id)'],
    ['unbalanced select', 'GET', '/rest/v1/workspace_members?select=workspaces(id'],
    ['body that is not JSON', 'POST', '/rest/v1/activity_blocks', { raw: '[{"id":' }],
    ['body that is a string', 'POST', '/rest/v1/activity_blocks', { raw: '"row"' }],
    ['list of non-objects', 'POST', '/rest/v1/activity_blocks', { body: [1, 2] }],
    ['unknown key in a row', 'POST', '/rest/v1/activity_blocks', { body: blockRow({ id: 'abababab-0000-4000-8000-000000000001', extra: 1 }) }],
    ['missing required column', 'POST', '/rest/v1/activity_blocks', { body: { id: 'abababab-0000-4000-8000-000000000002', workspace_id: TEAM.aliceWs } }],
    ['wrong type in a row', 'POST', '/rest/v1/activity_blocks', { body: blockRow({ id: 'abababab-0000-4000-8000-000000000003', duration_seconds: 'ten' }) }],
    ['duration over 600', 'POST', '/rest/v1/activity_blocks', { body: blockRow({ id: 'abababab-0000-4000-8000-000000000004', started_at: '2025-06-01T00:00:00Z', duration_seconds: 601 }) }],
    ['on_conflict that is not a key', 'POST', '/rest/v1/activity_blocks?on_conflict=focus', { body: blockRow({ id: 'abababab-0000-4000-8000-000000000005' }), headers: UPSERT }],
    ['unknown resolution', 'POST', '/rest/v1/activity_blocks', { body: blockRow(), headers: { Prefer: 'resolution=overwrite' } }],
    ['PATCH with a list', 'PATCH', '/rest/v1/activity_blocks?id=eq.abababab-0000-4000-8000-000000000001', { body: [{ seq: 1 }] }],
    ['RPC with a list', 'POST', '/rest/v1/rpc/mark_away', { body: [1] }],
    ['mark_away with a bad index', 'POST', '/rest/v1/rpc/mark_away', { body: { p_block: 'abababab-0000-4000-8000-000000000001', p_idx: [12] } }],
    ['totals for a workspace id that is not a UUID', 'POST', '/rest/v1/rpc/my_workspace_totals', { body: { p_workspace: 'nope' } }],
  ];
  for (const [name, method, path, opts = {}] of cases) {
    test(name, async () => {
      const r = await ds.api.request(method, path, { token: alice, headers: { 'Content-Type': 'application/json', ...opts.headers }, ...opts });
      assert.equal(r.status, 400, r.text);
      assert.equal(typeof r.json?.message, 'string');
    });
  }

  test('unknown tables and functions answer 404', async () => {
    assert.equal((await ds.api.get('/rest/v1/auth_users', { token: alice })).status, 404);
    assert.equal((await ds.api.post('/rest/v1/rpc/drop_everything', {}, { token: alice })).status, 404);
    assert.equal((await ds.api.post('/rest/v1/rpc/is_free_mode', { p_extra: 1 }, { token: alice })).status, 404);
  });

  test('filter values that look like SQL are only values', async () => {
    const r = await ds.api.get(`/rest/v1/projects?name=eq.${enc("x' OR '1'='1")}`, { token: alice });
    assert.equal(r.status, 200);
    assert.deepEqual(r.json, []);
    const like = await ds.api.get(`/rest/v1/projects?name=like.${enc('*ph*')}&select=name`, { token: alice });
    assert.deepEqual(like.json, [{ name: 'Alpha' }]);
    const list = await ds.api.get(`/rest/v1/projects?name=in.(Alpha,"Zeta")&select=name&order=name.desc`, { token: alice });
    assert.deepEqual(list.json, [{ name: 'Zeta' }, { name: 'Alpha' }]);
  });
});
