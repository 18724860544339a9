-- Row-level security of every table, tried as the owner (alice), another
-- member of her workspace (bob), the owner of another workspace (carol), the
-- anonymous caller and the service. Each case runs alone on the fixture and
-- answers the number of rows read or written, or the error's SQLSTATE
-- (42501: refused by a policy or by the table's rights; 23505: duplicate).
begin;
\ir ../fixture.sql

create temp table cases (n serial, who text, sql text, expected text, what text);
insert into cases (who, sql, expected, what) values
  -- profiles: own only; made by sign-up, never inserted or deleted through the API
  ('alice', 'select * from profiles', '1', 'profiles: a member reads only their own'),
  ('anon', 'select * from profiles', '0', 'profiles: anonymous reads nothing'),
  ('alice', $$update profiles set name = 'Al' where true$$, '1', 'profiles: a member renames only themself'),
  ('alice', $$update profiles set id = 'b0000000-0000-4000-8000-000000000000'$$, '42501', 'profiles: the id cannot be changed'),
  ('alice', $$insert into profiles (id, tag) values ('b0000000-0000-4000-8000-000000000000', 'x')$$, '42501', 'profiles: no inserts'),
  ('alice', 'delete from profiles', '42501', 'profiles: no deletes'),
  ('anon', $$update profiles set name = 'x'$$, '42501', 'profiles: anonymous changes nothing'),
  -- workspaces: seen by members, changed by the owner
  ('alice', 'select * from workspaces', '1', 'workspaces: the owner reads hers'),
  ('bob', $$select * from workspaces where id = 'aaaaaaaa-0000-4000-8000-000000000001'$$, '1', 'workspaces: a member reads the workspace'),
  ('carol', $$select * from workspaces where id = 'aaaaaaaa-0000-4000-8000-000000000001'$$, '0', 'workspaces: an outsider does not'),
  ('anon', 'select * from workspaces', '0', 'workspaces: anonymous reads nothing'),
  ('alice', $$insert into workspaces (name) values ('New')$$, '1', 'workspaces: a member creates one she owns'),
  ('alice', $$insert into workspaces (name, owner_id) values ('New', tests.uid('bob'))$$, '42501', 'workspaces: not in another member''s name'),
  ('anon', $$insert into workspaces (name, owner_id) values ('New', tests.uid('bob'))$$, '42501', 'workspaces: anonymous creates nothing'),
  ('alice', $$update workspaces set name = 'Renamed'$$, '1', 'workspaces: the owner renames hers'),
  ('bob', $$update workspaces set name = 'Renamed'$$, '0', 'workspaces: a member renames nothing'),
  ('alice', $$update workspaces set owner_id = tests.uid('bob')$$, '42501', 'workspaces: ownership is not given away'),
  ('bob', 'delete from workspaces', '0', 'workspaces: a member deletes nothing'),
  ('carol', $$delete from workspaces where id = 'aaaaaaaa-0000-4000-8000-000000000001'$$, '0', 'workspaces: an outsider deletes nothing'),
  ('alice', $$delete from workspaces where id = 'aaaaaaaa-0000-4000-8000-000000000001'$$, '1', 'workspaces: the owner deletes hers'),
  -- workspace_members: own memberships and the owner's workspace's; the owner changes them
  ('alice', 'select * from workspace_members', '1', 'members: the owner reads her workspace''s'),
  ('bob', 'select * from workspace_members', '1', 'members: a member reads their own'),
  ('carol', 'select * from workspace_members', '0', 'members: an outsider reads none'),
  ('anon', 'select * from workspace_members', '0', 'members: anonymous reads nothing'),
  ('alice', $$insert into workspace_members (workspace_id, user_id) values ('aaaaaaaa-0000-4000-8000-000000000001', tests.uid('carol'))$$, '1', 'members: the owner adds a member'),
  ('bob', $$insert into workspace_members (workspace_id, user_id) values ('aaaaaaaa-0000-4000-8000-000000000001', tests.uid('carol'))$$, '42501', 'members: a member adds nobody'),
  ('carol', $$insert into workspace_members (workspace_id, user_id) values ('aaaaaaaa-0000-4000-8000-000000000001', tests.uid('carol'))$$, '42501', 'members: nobody joins by themself'),
  ('bob', 'update workspace_members set has_seat = true', '0', 'members: a member gives themself no seat'),
  ('alice', 'update workspace_members set has_seat = false', '1', 'members: the owner changes seats'),
  ('bob', 'delete from workspace_members', '0', 'members: a member removes nobody'),
  ('alice', 'delete from workspace_members', '1', 'members: the owner removes a member'),
  -- projects: seen by members, changed by the owner
  ('alice', 'select * from projects', '1', 'projects: the owner reads her workspace''s'),
  ('bob', 'select * from projects', '1', 'projects: a member reads the workspace''s'),
  ('carol', $$select * from projects where workspace_id = 'aaaaaaaa-0000-4000-8000-000000000001'$$, '0', 'projects: an outsider does not'),
  ('anon', 'select * from projects', '0', 'projects: anonymous reads nothing'),
  ('alice', $$insert into projects (workspace_id, name) values ('aaaaaaaa-0000-4000-8000-000000000001', 'P')$$, '1', 'projects: the owner adds one'),
  ('bob', $$insert into projects (workspace_id, name) values ('aaaaaaaa-0000-4000-8000-000000000001', 'P')$$, '42501', 'projects: a member adds none'),
  ('bob', $$update projects set archived = true$$, '0', 'projects: a member changes none'),
  ('alice', $$update projects set archived = true$$, '1', 'projects: the owner archives one'),
  ('alice', $$update projects set workspace_id = 'cccccccc-0000-4000-8000-000000000003'$$, '42501', 'projects: not moved to a workspace she does not own'),
  ('bob', 'delete from projects', '0', 'projects: a member deletes none'),
  ('alice', 'delete from projects', '1', 'projects: the owner deletes one'),
  -- tracking_sessions: the member's own, in a workspace they are in
  ('alice', 'select * from tracking_sessions', '1', 'sessions: the owner reads only her own'),
  ('bob', 'select * from tracking_sessions', '1', 'sessions: a member reads only their own'),
  ('carol', $$select * from tracking_sessions where workspace_id = 'aaaaaaaa-0000-4000-8000-000000000001'$$, '0', 'sessions: an outsider reads none'),
  ('anon', 'select * from tracking_sessions', '0', 'sessions: anonymous reads nothing'),
  ('bob', $$insert into tracking_sessions (workspace_id, started_at) values ('aaaaaaaa-0000-4000-8000-000000000001', now())$$, '1', 'sessions: a member starts one'),
  ('bob', $$insert into tracking_sessions (workspace_id, user_id, started_at) values ('aaaaaaaa-0000-4000-8000-000000000001', tests.uid('alice'), now())$$, '42501', 'sessions: not in another member''s name'),
  ('carol', $$insert into tracking_sessions (workspace_id, started_at) values ('aaaaaaaa-0000-4000-8000-000000000001', now())$$, '42501', 'sessions: not in a workspace one is not in'),
  ('anon', $$insert into tracking_sessions (workspace_id, user_id, started_at) values ('aaaaaaaa-0000-4000-8000-000000000001', tests.uid('alice'), now())$$, '42501', 'sessions: anonymous starts none'),
  ('alice', $$insert into tracking_sessions (id, workspace_id, user_id, started_at, ended_at) values ('5a000000-0000-4000-8000-000000000001', 'aaaaaaaa-0000-4000-8000-000000000001', tests.uid('alice'), '2025-03-10T08:00Z', '2025-03-10T09:00Z') on conflict (id) do update set ended_at = excluded.ended_at$$, '1', 'sessions: the owner upserts her own'),
  ('bob', $$insert into tracking_sessions (id, workspace_id, user_id, started_at) values ('5a000000-0000-4000-8000-000000000001', 'aaaaaaaa-0000-4000-8000-000000000001', tests.uid('bob'), now()) on conflict (id) do update set user_id = excluded.user_id, started_at = excluded.started_at$$, '42501', 'sessions: an upsert does not take over another member''s'),
  ('bob', $$update tracking_sessions set ended_at = now() where id = '5a000000-0000-4000-8000-000000000001'$$, '0', 'sessions: another member''s are not closed'),
  ('alice', $$update tracking_sessions set ended_at = now()$$, '1', 'sessions: the owner closes her own'),
  ('alice', $$update tracking_sessions set workspace_id = 'cccccccc-0000-4000-8000-000000000003'$$, '42501', 'sessions: not moved out of her workspaces'),
  ('bob', $$delete from tracking_sessions where id = '5a000000-0000-4000-8000-000000000001'$$, '0', 'sessions: another member''s are not deleted'),
  ('alice', 'delete from tracking_sessions', '1', 'sessions: the owner deletes her own'),
  -- activity_blocks: the member's own; upserts merge on (workspace_id, user_id, started_at)
  ('alice', 'select * from activity_blocks', '2', 'blocks: the owner reads only her own'),
  ('bob', 'select * from activity_blocks', '1', 'blocks: a member reads only their own'),
  ('carol', $$select * from activity_blocks where workspace_id = 'aaaaaaaa-0000-4000-8000-000000000001'$$, '0', 'blocks: an outsider reads none'),
  ('anon', 'select * from activity_blocks', '0', 'blocks: anonymous reads nothing'),
  ('bob', $$insert into activity_blocks (workspace_id, user_id, started_at, duration_seconds) values ('aaaaaaaa-0000-4000-8000-000000000001', tests.uid('bob'), '2025-03-10T09:00Z', 60) on conflict (workspace_id, user_id, started_at) do update set duration_seconds = excluded.duration_seconds$$, '1', 'blocks: a member upserts a new block'),
  ('bob', $$insert into activity_blocks (id, workspace_id, user_id, started_at, duration_seconds) values ('bb000000-0000-4000-8000-000000000001', 'aaaaaaaa-0000-4000-8000-000000000001', tests.uid('bob'), '2025-03-10T08:00Z', 120) on conflict (workspace_id, user_id, started_at) do update set duration_seconds = excluded.duration_seconds$$, '1', 'blocks: a member merges into their own'),
  ('bob', $$insert into activity_blocks (id, workspace_id, user_id, started_at) values ('ba000000-0000-4000-8000-000000000001', 'aaaaaaaa-0000-4000-8000-000000000001', tests.uid('alice'), '2025-03-10T08:00Z') on conflict (workspace_id, user_id, started_at) do update set duration_seconds = 1$$, '42501', 'blocks: an upsert in another member''s name is refused'),
  ('carol', $$insert into activity_blocks (workspace_id, user_id, started_at) values ('aaaaaaaa-0000-4000-8000-000000000001', tests.uid('carol'), '2025-03-10T08:00Z') on conflict (workspace_id, user_id, started_at) do update set duration_seconds = 1$$, '42501', 'blocks: an upsert into a workspace one is not in is refused'),
  ('anon', $$insert into activity_blocks (workspace_id, user_id, started_at) values ('aaaaaaaa-0000-4000-8000-000000000001', tests.uid('alice'), now())$$, '42501', 'blocks: anonymous inserts none'),
  ('alice', $$insert into activity_blocks (workspace_id, started_at, duration_seconds) values ('aaaaaaaa-0000-4000-8000-000000000001', now(), 601)$$, '23514', 'blocks: no more than 600 seconds'),
  ('bob', $$update activity_blocks set is_complete = true where user_id = tests.uid('alice')$$, '0', 'blocks: another member''s are not changed'),
  ('alice', $$update activity_blocks set is_complete = true$$, '2', 'blocks: the owner changes her own'),
  ('alice', $$update activity_blocks set user_id = tests.uid('bob')$$, '42501', 'blocks: not handed to another member'),
  ('bob', $$delete from activity_blocks where user_id = tests.uid('alice')$$, '0', 'blocks: another member''s are not deleted'),
  ('alice', 'delete from activity_blocks', '2', 'blocks: the owner deletes her own'),
  -- screenshots: the member's own, on their own blocks
  ('alice', 'select * from screenshots', '1', 'screenshots: the owner reads only her own'),
  ('carol', 'select * from screenshots', '0', 'screenshots: an outsider reads none'),
  ('anon', 'select * from screenshots', '0', 'screenshots: anonymous reads nothing'),
  ('alice', $$insert into screenshots (block_id, image_path) values ('ba000000-0000-4000-8000-000000000002', 'x/image.jpg')$$, '1', 'screenshots: the owner records one on her block'),
  ('alice', $$insert into screenshots (block_id, image_path) values ('ba000000-0000-4000-8000-000000000001', 'x/image.jpg')$$, '23505', 'screenshots: one per block'),
  ('bob', $$insert into screenshots (block_id, image_path) values ('ba000000-0000-4000-8000-000000000002', 'x/image.jpg')$$, '42501', 'screenshots: not on another member''s block'),
  ('bob', $$update screenshots set image_path = 'y' where user_id = tests.uid('alice')$$, '0', 'screenshots: another member''s are not changed'),
  ('bob', $$delete from screenshots where user_id = tests.uid('alice')$$, '0', 'screenshots: another member''s are not deleted'),
  ('alice', 'delete from screenshots', '1', 'screenshots: the owner deletes her own'),
  -- consent_documents: read by any signed-in member, written by nobody through the API
  ('carol', 'select * from consent_documents', '1', 'consent documents: any member reads them'),
  ('anon', 'select * from consent_documents', '0', 'consent documents: anonymous reads nothing'),
  ('alice', $$insert into consent_documents (surface, doc_type) values ('s', 'guide')$$, '42501', 'consent documents: members add none'),
  ('alice', 'update consent_documents set is_active = false', '42501', 'consent documents: members change none'),
  ('alice', 'delete from consent_documents', '42501', 'consent documents: members delete none'),
  -- tracking_consents: the member's own
  ('alice', 'select * from tracking_consents', '1', 'consents: the owner reads her own'),
  ('bob', 'select * from tracking_consents', '0', 'consents: another member reads none'),
  ('anon', 'select * from tracking_consents', '0', 'consents: anonymous reads nothing'),
  ('bob', $$insert into tracking_consents (device_id, surface) values ('dev-b', 'desktop-first-launch')$$, '1', 'consents: a member records their own'),
  ('bob', $$insert into tracking_consents (user_id, device_id, surface) values (tests.uid('alice'), 'dev-b', 'desktop-first-launch')$$, '42501', 'consents: not in another member''s name'),
  ('bob', $$update tracking_consents set guide_version = '9'$$, '0', 'consents: another member''s are not changed'),
  ('bob', 'delete from tracking_consents', '0', 'consents: another member''s are not deleted'),
  ('alice', 'delete from tracking_consents', '1', 'consents: the owner deletes her own'),
  -- error_reports: sent, never read back
  ('alice', 'select * from error_reports', '0', 'error reports: not read back, even one''s own'),
  ('anon', 'select * from error_reports', '0', 'error reports: anonymous reads nothing'),
  ('bob', $$insert into error_reports (message) values ('m')$$, '1', 'error reports: a member sends one'),
  ('bob', $$insert into error_reports (user_id, message) values (tests.uid('alice'), 'm')$$, '42501', 'error reports: not in another member''s name'),
  ('anon', $$insert into error_reports (message) values ('m')$$, '42501', 'error reports: anonymous sends through report_error only'),
  ('alice', 'delete from error_reports', '42501', 'error reports: not deleted through the API'),
  -- the service works past the policies
  ('service', 'select * from activity_blocks', '4', 'the service reads every block'),
  ('service', 'select * from private.settings', '1', 'the service reads the settings'),
  ('alice', 'select * from private.settings', '42501', 'members do not read the settings'),
  ('anon', 'select * from private.settings', '42501', 'anonymous does not read the settings');

select plan((select count(*)::integer from cases));
select is(tests.try(who, sql), expected, what) from cases order by n;
select * from finish();
rollback;
