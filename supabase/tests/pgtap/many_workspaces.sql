-- The policies compare each row with the caller's workspaces, read once per
-- statement: a member who owns one workspace and belongs to another writes
-- in both and in no third, one statement over rows of several workspaces
-- sorts them row by row, a workspace made by the statement itself is the
-- caller's to read back at once through its owner, and leaving a workspace
-- counts from the next statement on. Cases answer rows read or written, or the SQLSTATE,
-- as in row_security.sql.
begin;
\ir ../fixture.sql
-- Alice also belongs to carol's workspace C, with a block and a logo there.
insert into public.workspace_members (workspace_id, user_id) values
  ('cccccccc-0000-4000-8000-000000000003', tests.uid('alice'));
insert into public.activity_blocks (id, workspace_id, user_id, started_at, duration_seconds) values
  ('ba000000-0000-4000-8000-0000000000c1', 'cccccccc-0000-4000-8000-000000000003', tests.uid('alice'), '2025-03-11T08:00Z', 600);
insert into storage.objects (bucket_id, name, owner_id) values
  ('workspace-logos', 'cccccccc-0000-4000-8000-000000000003/logo.png', tests.uid('carol'));

create temp table cases (n serial, who text, sql text, expected text, what text, phase integer default 1);
insert into cases (who, sql, expected, what) values
  ('alice', $$insert into activity_blocks (workspace_id, started_at, duration_seconds) values ('cccccccc-0000-4000-8000-000000000003', '2025-03-12T08:00Z', 60) on conflict (workspace_id, user_id, started_at) do update set duration_seconds = excluded.duration_seconds$$, '1', 'a member who owns another workspace writes where she belongs'),
  ('alice', $$insert into activity_blocks (workspace_id, started_at, duration_seconds) values ('aaaaaaaa-0000-4000-8000-000000000001', '2025-03-12T08:00Z', 60) on conflict (workspace_id, user_id, started_at) do update set duration_seconds = excluded.duration_seconds$$, '1', 'and where she owns'),
  ('bob', $$insert into activity_blocks (workspace_id, started_at, duration_seconds) values ('cccccccc-0000-4000-8000-000000000003', '2025-03-12T08:00Z', 60)$$, '42501', 'a member of one workspace writes in no other'),
  ('alice', $$insert into activity_blocks (workspace_id, started_at, duration_seconds) values ('aaaaaaaa-0000-4000-8000-000000000001', '2025-03-12T09:00Z', 60), ('cccccccc-0000-4000-8000-000000000003', '2025-03-12T09:00Z', 60)$$, '2', 'one statement writes rows of both her workspaces'),
  ('alice', $$insert into activity_blocks (workspace_id, started_at, duration_seconds) values ('aaaaaaaa-0000-4000-8000-000000000001', '2025-03-12T09:00Z', 60), ('99999999-0000-4000-8000-000000000009', '2025-03-12T09:00Z', 60)$$, '42501', 'and refuses the whole of one with a row elsewhere'),
  ('alice', 'update activity_blocks set is_complete = true', '3', 'one update reaches her blocks in both workspaces'),
  ('alice', 'select * from projects', '2', 'she reads the projects of both'),
  ('alice', 'select * from workspaces', '2', 'and both workspaces'),
  ('alice', 'select * from workspace_members', '2', 'the memberships of hers and her own elsewhere'),
  ('carol', 'select * from workspace_members', '1', 'the other owner sees hers'),
  ('alice', $$select * from storage.objects where bucket_id = 'workspace-logos'$$, '1', 'she sees the logo of the workspace she belongs to'),
  ('alice', $$insert into screenshots (block_id, image_path) values ('ba000000-0000-4000-8000-0000000000c1', 'ba000000-0000-4000-8000-0000000000c1/image.jpg')$$, '1', 'she records a screenshot on her block there'),
  ('alice', $$insert into workspaces (name) values ('New') returning id$$, '1', 'a workspace made by the statement is hers to read back at once'),
  ('alice', $$with w as (insert into workspaces (name) values ('New') returning id) insert into projects (workspace_id, name) select id, 'P' from w$$, '42501', 'but not hers to fill in the same statement');
insert into cases (who, sql, expected, what, phase) values
  ('alice', 'update activity_blocks set is_complete = false', '2', 'after she leaves, one update reaches only the workspace she owns', 2),
  ('alice', 'select * from activity_blocks', '3', 'while she still reads all her blocks', 2),
  ('alice', 'select * from projects', '1', 'and only her own workspace''s projects', 2),
  ('alice', $$select * from storage.objects where bucket_id = 'workspace-logos'$$, '0', 'and no longer the logo', 2),
  ('alice', $$insert into screenshots (block_id, image_path) values ('ba000000-0000-4000-8000-0000000000c1', 'ba000000-0000-4000-8000-0000000000c1/image.jpg')$$, '42501', 'nor records screenshots there', 2);

select plan((select count(*)::integer from cases));
select is(tests.try(who, sql), expected, what) from cases where phase = 1 order by n;
delete from public.workspace_members where user_id = tests.uid('alice');
select is(tests.try(who, sql), expected, what) from cases where phase = 2 order by n;
select * from finish();
rollback;
