// Backend cases that devstack (over HTTP) and the Supabase migrations (on
// PostgreSQL, through SQL) must answer alike. Each case starts from FIXTURE;
// its steps run in order, each as a member (or 'anon') and each with the
// answer expected:
//   { select: table, where: {column: value}, columns: [...] }  -> rows, ordered by started_at, id
//   { upsert: table, onConflict: 'a,b', rows: [...] }          -> 'ok' or an error kind
//   { update: table, where: {...}, set: {...} }                 -> 'ok' or an error kind
//   { insert: table, rows: [...] }                              -> 'ok' or an error kind
//   { delete: table, where: {...} }                             -> 'ok' or an error kind
//   { rpc: name, args: {...} }                                  -> the function's JSON answer ('ok' for
//                                                                  report_error) or an error kind
//   { totals: workspace, at: ISO instant }                      -> my_workspace_totals' row at that instant
// Error kinds: 'denied' (401/403, SQLSTATE 42501), 'not found' (404, P0002),
// 'invalid' (400: 22023, 22P02, 23514, 23502), 'conflict' (409, 23505, 23503),
// 'too many' (429, PT429).

export const ALICE = '11111111-1111-4111-8111-111111111111';
export const BOB = '22222222-2222-4222-8222-222222222222';
export const CAROL = '33333333-3333-4333-8333-333333333333';
export const MEMBERS = { alice: ALICE, bob: BOB, carol: CAROL };

// Alice owns a workspace in UTC+5:30 with weeks from Monday, where bob is a
// member; carol owns one in UTC−3:30 with weeks from Sunday, where alice is a
// member.
export const WS_IN = 'aaaaaaaa-0000-4000-8000-000000000530';
export const WS_NL = 'cccccccc-0000-4000-8000-000000000330';
// The tracker's clock reads "UTC+530" as 53 hours ahead (two hour digits
// first, then no two minute digits left), and the totals must agree with it.
export const WS_ODD = 'aaaaaaaa-0000-4000-8000-000000005300';

const quiet = () => Array.from({ length: 10 }, (_, i) => ({ m: i + 1, k: 2 * i, q: [1, 1, 0, 0] }));
const CUT = { m: 0, k: 0, q: [0, 0, 0, 0], x: true, a: true };

export function block(id, started_at, duration_seconds, extra = {}) {
  return {
    id, workspace_id: WS_IN, user_id: ALICE, started_at, focus: '', project_id: null, is_manual: false,
    duration_seconds, is_complete: true, session_id: null, seq: 0, active_app: 'Editor', gaps: [], minutes: quiet(),
    ...extra,
  };
}

const id = (n) => `b0000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
const shot = (blockId, captured_at) => ({
  block_id: blockId, user_id: ALICE, image_path: `${blockId}/image.jpg`, thumb_path: `${blockId}/thumb.jpg`, captured_at,
});

export const PROJECT_IN = 'a1000000-0000-4000-8000-000000000530';
export const PROJECT_NL = 'c1000000-0000-4000-8000-000000000330';

export const FIXTURE = {
  workspaces: [
    { id: WS_IN, name: 'Pune', owner_id: ALICE, timezone: 'UTC+5:30', week_start_day: 1 },
    { id: WS_NL, name: 'St. John’s', owner_id: CAROL, timezone: 'utc-0330', week_start_day: 0 },
    { id: WS_ODD, name: 'Odd', owner_id: ALICE, timezone: 'UTC+530', week_start_day: 1 },
  ],
  projects: [
    { id: PROJECT_IN, workspace_id: WS_IN, name: 'Alpha' },
    { id: PROJECT_NL, workspace_id: WS_NL, name: 'Gamma' },
  ],
  consent_documents: [
    { surface: 'desktop-tracker', doc_type: 'guide', version: '3.0', content: '<p>Guide</p>', content_hash: 'h3', is_active: true },
    { surface: 'desktop-tracker', doc_type: 'guide', version: '4.0-draft', content: '<p>Draft</p>', content_hash: 'h4', is_active: false },
  ],
  workspace_members: [
    { workspace_id: WS_IN, user_id: BOB, has_seat: true },
    { workspace_id: WS_NL, user_id: ALICE, has_seat: false },
  ],
  activity_blocks: [
    // UTC+5:30: local midnight of Tuesday 1 April is 2025-03-31T18:30Z.
    block(id(1), '2025-03-31T18:30:00.000Z', 600), // Tue 1 Apr 00:00 local
    block(id(2), '2025-03-31T18:29:59.000Z', 300), // Mon 31 Mar 23:59:59 local
    block(id(3), '2025-03-30T18:30:00.000Z', 120), // Mon 31 Mar 00:00 local: the week's first instant
    block(id(4), '2025-03-30T18:20:00.000Z', 600), // Sun 30 Mar 23:50 local: the week before
    block(id(5), '2025-03-31T19:00:00.000Z', 45), // Tue 1 Apr 00:30 local
    { ...block(id(6), '2025-03-31T19:00:00.000Z', 600), user_id: BOB },
    // UTC−3:30: local midnight of Sunday 1 June is 2025-06-01T03:30Z.
    block(id(11), '2025-06-01T03:30:00.000Z', 300, { workspace_id: WS_NL }), // Sun 1 Jun 00:00 local
    block(id(12), '2025-06-01T03:29:00.000Z', 600, { workspace_id: WS_NL }), // Sat 31 May 23:59 local
    block(id(13), '2025-05-31T03:30:00.000Z', 120, { workspace_id: WS_NL }), // Sat 31 May 00:00 local
    block(id(14), '2025-05-25T03:29:59.000Z', 600, { workspace_id: WS_NL }), // Sat 24 May local: the week before
    // UTC+53:00: Monday 31 March 18:45Z is Thursday 3 April minus 15 minutes there.
    block(id(15), '2025-03-31T18:45:00.000Z', 600, { workspace_id: WS_ODD }),
    // For mark_away (mid-January, outside every total above): a minute given back at 08:02-08:03 moves the 08:06:30 shot to minute 5.
    block(id(21), '2025-01-15T08:00:00.000Z', 600, { gaps: [{ from: '2025-01-15T08:02:00.000Z', to: '2025-01-15T08:03:00.000Z' }] }),
    block(id(22), '2025-01-15T08:10:00.000Z', 150),
    // Only a gap that ended before the shot counts: the 08:24:30 shot is in minute 2.
    block(id(23), '2025-01-15T08:20:00.000Z', 600, { gaps: [
      { from: '2025-01-15T08:21:00.000Z', to: '2025-01-15T08:23:00.000Z' },
      { from: '2025-01-15T08:25:00.000Z', to: '2025-01-15T08:26:00.000Z' }] }),
    block(id(24), '2025-01-15T08:30:00.000Z', 91),
  ],
  screenshots: [
    shot(id(21), '2025-01-15T08:06:30.000Z'),
    shot(id(22), '2025-01-15T08:10:30.000Z'),
    shot(id(23), '2025-01-15T08:24:30.000Z'),
  ],
};

const NEW = 'b0000000-0000-4000-8000-0000000000ff';
const SESSION = '5e000000-0000-4000-8000-000000000001';
const ids = (...ns) => ns.map((n) => ({ id: id(n) }));

export const CASES = [
  {
    name: 'a member reads and writes only their own time rows, in workspaces they are in',
    steps: [
      { as: 'bob', select: 'activity_blocks', where: { user_id: ALICE }, columns: ['id'], answer: [] },
      { as: 'bob', select: 'activity_blocks', columns: ['id'], answer: ids(6) },
      { as: 'anon', select: 'activity_blocks', columns: ['id'], answer: [] },
      { as: 'bob', upsert: 'activity_blocks', onConflict: 'workspace_id,user_id,started_at',
        rows: [{ ...block(NEW, '2025-04-03T08:00:00.000Z', 60), user_id: ALICE }], answer: 'denied' },
      { as: 'carol', upsert: 'activity_blocks', onConflict: 'workspace_id,user_id,started_at',
        rows: [{ ...block(NEW, '2025-04-03T08:00:00.000Z', 60), user_id: CAROL }], answer: 'denied' },
      { as: 'anon', upsert: 'activity_blocks', onConflict: 'workspace_id,user_id,started_at',
        rows: [block(NEW, '2025-04-03T08:00:00.000Z', 60)], answer: 'denied' },
      { as: 'bob', update: 'activity_blocks', where: { id: id(1) }, set: { duration_seconds: 1 }, answer: 'ok' },
      { as: 'alice', update: 'activity_blocks', where: { id: id(1) }, set: { workspace_id: 'bbbbbbbb-0000-4000-8000-000000000000' }, answer: 'denied' },
      { as: 'alice', select: 'activity_blocks', where: { id: id(1) }, columns: ['duration_seconds', 'workspace_id'],
        answer: [{ duration_seconds: 600, workspace_id: WS_IN }] },
      { as: 'bob', upsert: 'activity_blocks', onConflict: 'workspace_id,user_id,started_at',
        rows: [{ ...block(NEW, '2025-04-03T08:00:00.000Z', 60), user_id: BOB }], answer: 'ok' },
      { as: 'bob', select: 'activity_blocks', columns: ['id'], answer: [{ id: id(6) }, { id: NEW }] },
      { as: 'bob', rpc: 'mark_away', args: { p_block: id(1), p_idx: [1] }, answer: 'not found' },
      { as: 'anon', rpc: 'mark_away', args: { p_block: id(1), p_idx: [1] }, answer: 'denied' },
      { as: 'carol', rpc: 'my_workspace_totals', args: { p_workspace: WS_IN }, answer: 'denied' },
      { as: 'anon', rpc: 'my_workspace_totals', args: { p_workspace: WS_IN }, answer: 'denied' },
    ],
  },
  {
    name: 'an upsert merges on workspace, member and start; columns left out keep their values',
    steps: [
      { as: 'alice', upsert: 'activity_blocks', onConflict: 'workspace_id,user_id,started_at',
        rows: [block(NEW, '2025-04-03T08:00:00.000Z', 120, { is_complete: false, focus: 'Specs', active_app: 'Browser' })], answer: 'ok' },
      { as: 'alice', upsert: 'activity_blocks', onConflict: 'workspace_id,user_id,started_at',
        rows: [{ id: NEW, workspace_id: WS_IN, user_id: ALICE, started_at: '2025-04-03T08:00:00.000Z', duration_seconds: 600, is_complete: true },
          { id: id(5), workspace_id: WS_IN, user_id: ALICE, started_at: '2025-03-31T19:00:00.000Z', duration_seconds: 50, is_complete: true }],
        answer: 'ok' },
      { as: 'alice', select: 'activity_blocks', where: { id: NEW }, columns: ['id', 'duration_seconds', 'is_complete', 'focus', 'active_app'],
        answer: [{ id: NEW, duration_seconds: 600, is_complete: true, focus: 'Specs', active_app: 'Browser' }] },
      { as: 'alice', select: 'activity_blocks', where: { started_at: '2025-03-31T19:00:00.000Z' }, columns: ['id', 'duration_seconds'],
        answer: [{ id: id(5), duration_seconds: 50 }] },
      // The same instant written in another form is the same key.
      { as: 'alice', upsert: 'activity_blocks', onConflict: 'workspace_id,user_id,started_at',
        rows: [{ id: id(1), workspace_id: WS_IN, user_id: ALICE, started_at: '2025-04-01T00:00:00+05:30', duration_seconds: 300 }], answer: 'ok' },
      { as: 'alice', select: 'activity_blocks', where: { workspace_id: WS_IN, started_at: '2025-03-31T18:30:00+00:00' }, columns: ['id', 'duration_seconds'],
        answer: [{ id: id(1), duration_seconds: 300 }] },
      { as: 'alice', upsert: 'activity_blocks', onConflict: 'workspace_id,user_id,started_at',
        rows: [block(NEW, '2025-04-03T08:00:00.000Z', 601)], answer: 'invalid' },
      { as: 'alice', upsert: 'tracking_sessions', onConflict: 'id',
        rows: [{ id: SESSION, workspace_id: WS_IN, user_id: ALICE, started_at: '2025-04-03T08:00:00.000Z', ended_at: null, focus: 'Specs', project_id: null }],
        answer: 'ok' },
      { as: 'alice', upsert: 'tracking_sessions', onConflict: 'id',
        rows: [{ id: SESSION, workspace_id: WS_IN, user_id: ALICE, started_at: '2025-04-03T08:00:00.000Z', ended_at: '2025-04-03T09:00:00.000Z' }],
        answer: 'ok' },
      { as: 'bob', upsert: 'tracking_sessions', onConflict: 'id',
        rows: [{ id: SESSION, workspace_id: WS_IN, user_id: BOB, started_at: '2025-04-03T08:00:00.000Z', ended_at: null }],
        answer: 'denied' },
      { as: 'alice', select: 'tracking_sessions', where: { id: SESSION }, columns: ['user_id', 'ended_at', 'focus'],
        answer: [{ user_id: ALICE, ended_at: '2025-04-03T09:00:00.000Z', focus: 'Specs' }] },
    ],
  },
  {
    name: 'totals across a day, week and month boundary in UTC+5:30, weeks from Monday',
    steps: [
      // Tue 1 Apr 01:30 local: blocks 1 and 5 today (645 s), 1, 2, 3 and 5 this week, 1 and 5 this month.
      { as: 'alice', totals: WS_IN, at: '2025-03-31T20:00:00.000Z', answer: { today_minutes: 10, week_minutes: 17, month_minutes: 10 } },
      // Mon 31 Mar 23:59 local: blocks 2 and 3 today; the whole week to Sunday holds 1, 2, 3 and 5
      // (block 4 is the Sunday before); 2, 3 and 4 this month.
      { as: 'alice', totals: WS_IN, at: '2025-03-31T18:29:00.000Z', answer: { today_minutes: 7, week_minutes: 17, month_minutes: 17 } },
      { as: 'bob', totals: WS_IN, at: '2025-03-31T20:00:00.000Z', answer: { today_minutes: 10, week_minutes: 10, month_minutes: 10 } },
    ],
  },
  {
    name: 'totals across a day, week and month boundary in UTC−3:30, weeks from Sunday',
    steps: [
      // Sun 1 Jun 00:10 local: day, week and month all begin at 03:30Z.
      { as: 'alice', totals: WS_NL, at: '2025-06-01T03:40:00.000Z', answer: { today_minutes: 5, week_minutes: 5, month_minutes: 5 } },
      // Sat 31 May 23:59 local: blocks 12 and 13 today and this week (from Sun 25 May); 12, 13 and 14 in May.
      { as: 'alice', totals: WS_NL, at: '2025-06-01T03:29:00.000Z', answer: { today_minutes: 12, week_minutes: 12, month_minutes: 22 } },
    ],
  },
  {
    name: 'totals read the time zone as the tracker\'s clock does',
    steps: [
      // 20:00Z is Thursday 3 April 01:00 at UTC+53:00: block 15 fell on Wednesday, in this week and in April.
      { as: 'alice', totals: WS_ODD, at: '2025-03-31T20:00:00.000Z', answer: { today_minutes: 0, week_minutes: 10, month_minutes: 10 } },
    ],
  },
  {
    name: 'mark_away cuts each minute once and answers the paths of screenshots in cut minutes',
    steps: [
      { as: 'alice', rpc: 'mark_away', args: { p_block: id(21), p_idx: [1, 2] }, answer: { paths: [], removed: false, duration_seconds: 480 } },
      { as: 'alice', rpc: 'mark_away', args: { p_block: id(21), p_idx: [2] }, answer: { paths: [], removed: false, duration_seconds: 480 } },
      { as: 'alice', rpc: 'mark_away', args: { p_block: id(21), p_idx: [5] },
        answer: { paths: [`${id(21)}/image.jpg`, `${id(21)}/thumb.jpg`], removed: false, duration_seconds: 420 } },
      { as: 'alice', select: 'screenshots', where: { block_id: id(21) }, columns: ['id'], answer: [] },
      { as: 'alice', select: 'activity_blocks', where: { id: id(21) }, columns: ['duration_seconds', 'minutes'],
        answer: [{ duration_seconds: 420, minutes: quiet().map((m, i) => ([1, 2, 5].includes(i) ? CUT : m)) }] },
      { as: 'alice', rpc: 'mark_away', args: { p_block: id(23), p_idx: [4] }, answer: { paths: [], removed: false, duration_seconds: 540 } },
      { as: 'alice', rpc: 'mark_away', args: { p_block: id(23), p_idx: [2] },
        answer: { paths: [`${id(23)}/image.jpg`, `${id(23)}/thumb.jpg`], removed: false, duration_seconds: 480 } },
      { as: 'alice', rpc: 'mark_away', args: { p_block: id(21), p_idx: [10] }, answer: 'invalid' },
      { as: 'alice', rpc: 'mark_away', args: { p_block: 'b0000000-0000-4000-8000-00000000dead', p_idx: [1] }, answer: 'not found' },
    ],
  },
  {
    name: 'what a hostile member sends is refused, and answers tell nothing of others\' rows',
    steps: [
      // Another member's block answers as one that is not there.
      { as: 'bob', rpc: 'mark_away', args: { p_block: id(21), p_idx: [1] }, answer: 'not found' },
      { as: 'bob', rpc: 'mark_away', args: { p_block: 'b0000000-0000-4000-8000-00000000dead', p_idx: [1] }, answer: 'not found' },
      // A row's project belongs to the row's workspace.
      { as: 'alice', upsert: 'tracking_sessions', onConflict: 'id',
        rows: [{ id: SESSION, workspace_id: WS_IN, user_id: ALICE, started_at: '2025-04-03T08:00:00.000Z', project_id: PROJECT_NL }],
        answer: 'conflict' },
      { as: 'alice', upsert: 'activity_blocks', onConflict: 'workspace_id,user_id,started_at',
        rows: [block(NEW, '2025-04-03T08:00:00.000Z', 60, { project_id: PROJECT_NL })], answer: 'conflict' },
      { as: 'alice', upsert: 'activity_blocks', onConflict: 'workspace_id,user_id,started_at',
        rows: [block(NEW, '2025-04-03T08:00:00.000Z', 60, { project_id: PROJECT_IN })], answer: 'ok' },
      // Sizes.
      { as: 'alice', upsert: 'activity_blocks', onConflict: 'workspace_id,user_id,started_at',
        rows: [block(NEW, '2025-04-03T08:00:00.000Z', 60, { focus: 'x'.repeat(501) })], answer: 'invalid' },
      { as: 'alice', upsert: 'activity_blocks', onConflict: 'workspace_id,user_id,started_at',
        rows: [block(NEW, '2025-04-03T08:00:00.000Z', 60, {
          gaps: Array.from({ length: 2000 }, () => ({ from: '2025-04-03T08:00:00.000Z', to: '2025-04-03T08:00:01.000Z' })) })],
        answer: 'invalid' },
      // A screenshot row names files of its own block only.
      { as: 'alice', insert: 'screenshots',
        rows: [{ block_id: id(24), image_path: `${id(21)}/image.jpg`, thumb_path: `${id(24)}/thumb.jpg`, captured_at: '2025-01-15T08:30:30.000Z' }],
        answer: 'invalid' },
      { as: 'alice', insert: 'screenshots',
        rows: [{ block_id: id(24), image_path: `${id(24)}/image.jpg`, thumb_path: `${id(24)}/thumb.jpg`, captured_at: '2025-01-15T08:30:30.000Z' }],
        answer: 'ok' },
      // Error reports come in through report_error only.
      { as: 'bob', insert: 'error_reports', rows: [{ message: 'm' }], answer: 'denied' },
      // Consent records are written once; drafts are not shown.
      { as: 'alice', insert: 'tracking_consents', rows: [{ device_id: 'dev-a', surface: 'desktop-first-launch', guide_version: '3.0' }], answer: 'ok' },
      { as: 'alice', update: 'tracking_consents', where: { device_id: 'dev-a' }, set: { guide_version: '9' }, answer: 'denied' },
      { as: 'alice', delete: 'tracking_consents', where: { device_id: 'dev-a' }, answer: 'denied' },
      { as: 'alice', select: 'tracking_consents', columns: ['guide_version'], answer: [{ guide_version: '3.0' }] },
      { as: 'carol', select: 'consent_documents', columns: ['version'], answer: [{ version: '3.0' }] },
    ],
  },
  {
    name: 'a removed member keeps reading their own time and changes none of it',
    steps: [
      { as: 'carol', delete: 'workspace_members', where: { workspace_id: WS_NL, user_id: ALICE }, answer: 'ok' },
      { as: 'alice', select: 'activity_blocks', where: { workspace_id: WS_NL }, columns: ['id'], answer: ids(11, 12, 13, 14) },
      { as: 'alice', update: 'activity_blocks', where: { id: id(11) }, set: { duration_seconds: 1 }, answer: 'ok' },
      { as: 'alice', delete: 'activity_blocks', where: { id: id(12) }, answer: 'ok' },
      { as: 'alice', select: 'activity_blocks', where: { workspace_id: WS_NL }, columns: ['id', 'duration_seconds'],
        answer: [{ id: id(11), duration_seconds: 300 }, { id: id(12), duration_seconds: 600 }, { id: id(13), duration_seconds: 120 },
          { id: id(14), duration_seconds: 600 }] },
      { as: 'alice', rpc: 'mark_away', args: { p_block: id(11), p_idx: [1] }, answer: 'not found' },
    ],
  },
  {
    name: 'report_error takes 30 reports a minute from each member and each anonymous device',
    steps: [
      ...Array.from({ length: 30 }, () => ({ as: 'anon', rpc: 'report_error', args: { p_message: 'boom' }, answer: 'ok' })),
      { as: 'anon', rpc: 'report_error', args: { p_message: 'boom' }, answer: 'too many' },
      ...Array.from({ length: 30 }, () => ({ as: 'bob', rpc: 'report_error', args: { p_message: 'boom', p_source: 'tracker' }, answer: 'ok' })),
      { as: 'bob', rpc: 'report_error', args: { p_message: 'boom' }, answer: 'too many' },
      { as: 'alice', rpc: 'report_error', args: { p_message: 'boom' }, answer: 'ok' },
    ],
  },
  {
    name: 'mark_away removes a block left with 30 seconds or less, with its screenshots',
    steps: [
      { as: 'alice', rpc: 'mark_away', args: { p_block: id(24), p_idx: [0] }, answer: { paths: [], removed: false, duration_seconds: 31 } },
      { as: 'alice', rpc: 'mark_away', args: { p_block: id(22), p_idx: [1] }, answer: { paths: [], removed: false, duration_seconds: 90 } },
      { as: 'alice', rpc: 'mark_away', args: { p_block: id(22), p_idx: [2] },
        answer: { paths: [`${id(22)}/image.jpg`, `${id(22)}/thumb.jpg`], removed: true, duration_seconds: 0 } },
      { as: 'alice', select: 'activity_blocks', where: { id: id(22) }, columns: ['id'], answer: [] },
      { as: 'alice', select: 'screenshots', where: { block_id: id(22) }, columns: ['id'], answer: [] },
    ],
  },
];

// Timestamps in one form, whichever way a backend writes them.
export function normalise(value) {
  if (Array.isArray(value)) return value.map(normalise);
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, normalise(v)]));
  }
  if (typeof value === 'string' && /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$/.test(value)) {
    return new Date(value).toISOString();
  }
  return value;
}

// Rows in a stable order for comparison.
export function sortRows(rows, keys) {
  const key = (r) => keys.map((k) => String(r[k] ?? '')).join('|');
  return [...rows].sort((a, b) => key(a).localeCompare(key(b)));
}
