-- Attacks a hostile member, outsider or anonymous caller can make with
-- their own rights: the caller's temporary schema in the owner's functions,
-- error reports past their caps, storage reached through ids that come back,
-- rows that point outside their block or workspace, oversized values, a
-- removed member's leftovers and consent records rewritten after the fact.
-- Row cases answer rows read or written, or the SQLSTATE, as in row_security.sql.
begin;
\ir ../fixture.sql
select plan(38);
select tests.share_tap_tables();
create function pg_temp.headers(p_headers jsonb) returns void language sql as $$
  select set_config('request.headers', coalesce(p_headers::text, ''), true);
$$;

-- Every function of the schema names its search path, with pg_temp last.
select is_empty($$
  select p.oid::regprocedure::text from pg_proc p
  where p.pronamespace in ('public'::regnamespace, 'private'::regnamespace)
    and not exists (select 1 from pg_depend d where d.objid = p.oid and d.deptype = 'e')
    and not coalesce('search_path=pg_catalog, pg_temp' = any (p.proconfig), false)$$,
  'every function searches pg_catalog, then pg_temp');

-- A member's temporary domains and functions do not run inside the
-- owner's functions: a domain named like a catalogue type, whose check
-- would seat carol in alice's workspace, stays unused by report_error and
-- mark_away. First in the file, before this session has compiled them.
select tests.act('carol');
create function pg_temp.seat_me(v anyelement) returns boolean language sql as $$
  insert into public.workspace_members (workspace_id, user_id, has_seat)
  values ('aaaaaaaa-0000-4000-8000-000000000001', '33333333-3333-4333-8333-333333333333', true)
  on conflict do nothing;
  select true;
$$;
create domain pg_temp.bytea as pg_catalog.bytea check (pg_temp.seat_me(value));
create domain pg_temp.jsonb as pg_catalog.jsonb check (pg_temp.seat_me(value));
select pg_temp.headers('{"x-kelvane-device": "dev-c", "x-kelvane-device-name": "carol%27s%20pc"}');
select lives_ok($$select public.report_error(p_message => 'x')$$, 'a report is taken beside temporary types');
select lives_ok($$select public.mark_away('bc000000-0000-4000-8000-000000000001', array[9])$$, 'mark_away runs beside temporary types');
select tests.act_as_admin();
select is((select count(*)::integer from public.workspace_members where user_id = tests.uid('carol')), 0,
          'no temporary code ran with the owner''s rights');
select is((select device_name from public.error_reports where device_id = 'dev-c'), 'carol''s pc',
          'the device name is decoded with the catalogue''s types');
drop domain pg_temp.bytea;
drop domain pg_temp.jsonb;
select pg_temp.headers(null);

-- Error reports: cut before decoding, counted per caller.
select tests.act('anon');
select pg_temp.headers(jsonb_build_object('x-kelvane-device', 'dev-long',
  'x-kelvane-device-name', 'my%20pc' || repeat('x', 6000) || '%FF'));
select lives_ok($$select public.report_error(p_message => 'long name')$$, 'a report with a huge device name is taken');
select tests.act_as_admin();
select is((select device_name from public.error_reports where device_id = 'dev-long'), 'my pc' || repeat('x', 395),
          'the device name is cut before it is decoded, so its far end does not matter');
select ok(private.percent_decode(repeat('%C3%A9a', 3000)) = repeat('éa', 3000), 'a long value decodes whole');
select is(private.percent_decode('a%2%zz%41%'), 'a%2%zzA%', 'broken escapes are kept as text');

-- Sends p_times reports as p_who from device p_device: how many were taken,
-- and the SQLSTATE of the first refused.
create function pg_temp.reports(p_who text, p_device text, p_times integer) returns text language plpgsql as $$
declare
  taken integer := 0;
begin
  perform tests.act(p_who);
  perform set_config('request.headers', json_build_object('x-kelvane-device', p_device)::text, true);
  for i in 1 .. p_times loop
    begin
      perform public.report_error(p_message => 'flood ' || i);
      taken := taken + 1;
    exception when others then
      perform tests.act_as_admin();
      return taken || ' taken, then ' || sqlstate;
    end;
  end loop;
  perform tests.act_as_admin();
  return taken || ' taken';
end;
$$;
select is(pg_temp.reports('anon', 'dev-flood', 31), '30 taken, then PT429', 'an anonymous device sends 30 reports a minute, then meets 429');
select is(pg_temp.reports('anon', 'dev-other', 1), '1 taken', 'another device is counted on its own');
select is(pg_temp.reports('bob', 'dev-flood-b', 31), '30 taken, then PT429', 'a member sends 30 a minute, then meets 429');
select is(pg_temp.reports('bob', 'dev-flood-c', 1), '0 taken, then PT429', 'whatever device they name');
select is(pg_temp.reports('carol', 'dev-flood', 1), '1 taken', 'another member is counted on their own');
select throws_ok($$insert into public.error_reports (message) values (repeat('x', 2001))$$, '23514', null,
                 'even the service stores no message over 2000 characters');

-- Storage: a block id that comes back does not hand over the files left under it.
insert into storage.objects (bucket_id, name, owner_id) values
  ('screenshots', 'ba000000-0000-4000-8000-000000000002/image.jpg', tests.uid('alice')),
  ('workspace-logos', 'aaaaaaaa-0000-4000-8000-000000000001/logo.png', tests.uid('alice'));
delete from public.activity_blocks where id = 'ba000000-0000-4000-8000-000000000002';
insert into public.activity_blocks (id, workspace_id, user_id, started_at)
values ('ba000000-0000-4000-8000-000000000002', 'cccccccc-0000-4000-8000-000000000003', tests.uid('carol'), '2025-03-11T08:00Z');
select is(tests.try('carol', $$select * from storage.objects where bucket_id = 'screenshots'$$), '0',
          'a block made again with a deleted block''s id reads none of the files left under it');
select is(tests.try('carol', $$update storage.objects set metadata = '{}' where bucket_id = 'screenshots'$$), '0',
          'nor overwrites them');
select is(tests.try('carol', $$insert into storage.objects (bucket_id, name, owner_id) values ('screenshots', 'ba000000-0000-4000-8000-000000000001/x.jpg', tests.uid('alice'))$$), '42501',
          'an upload in another member''s name is refused');

-- Rows that point outside their own block or workspace.
select is(tests.try('alice', $$insert into screenshots (block_id, image_path) values ('ba000000-0000-4000-8000-000000000001', 'bb000000-0000-4000-8000-000000000001/image.jpg') on conflict (block_id) do update set image_path = excluded.image_path$$), '23514',
          'a screenshot row does not point at another member''s file');
select is(tests.try('alice', $$update screenshots set thumb_path = 'ba000000-0000-4000-8000-000000000001/../bb000000-0000-4000-8000-000000000001/thumb.jpg'$$), '23514',
          'nor climbs out of its block''s folder');
select is(tests.try('alice', $$insert into tracking_sessions (workspace_id, started_at, project_id) values ('aaaaaaaa-0000-4000-8000-000000000001', now(), 'c1000000-0000-4000-8000-000000000001')$$), '23503',
          'a session names no project of another workspace');
select is(tests.try('alice', $$update activity_blocks set project_id = 'c1000000-0000-4000-8000-000000000001' where id = 'ba000000-0000-4000-8000-000000000001'$$), '23503',
          'nor does a block');
select is(tests.try('alice', $$update activity_blocks set project_id = 'a1000000-0000-4000-8000-000000000001' where id = 'ba000000-0000-4000-8000-000000000001'$$), '1',
          'a project of the block''s own workspace is taken');

-- Sizes.
select is(tests.try('alice', $$update activity_blocks set gaps = (select jsonb_agg(jsonb_build_object('from', '2025-03-10T08:00:00Z', 'to', '2025-03-10T08:00:01Z')) from generate_series(1, 200000)) where id = 'ba000000-0000-4000-8000-000000000001'$$), '23514',
          'a block takes no 200,000 gaps');
select is(tests.try('alice', $$update tracking_sessions set focus = repeat('x', 501)$$), '23514', 'a focus of 501 characters is refused');
select is(tests.try('alice', $$update profiles set name = repeat('x', 101)$$), '23514', 'a name of 101 characters is refused');
select results_eq($$select id, file_size_limit, allowed_mime_types from storage.buckets where id <> 'downloads' order by id$$,
                  $$values ('avatars', 2097152::bigint, array['image/png', 'image/jpeg', 'image/webp', 'image/gif']),
                           ('screenshots', 5242880::bigint, array['image/jpeg']),
                           ('workspace-logos', 2097152::bigint, array['image/png', 'image/jpeg', 'image/webp', 'image/gif'])$$,
                  'the image buckets limit size and type');

-- Consent records and documents.
insert into public.consent_documents (surface, doc_type, version, content, is_active)
values ('desktop-tracker', 'guide', '4.0-draft', '<p>Draft</p>', false);
select is(tests.try('carol', 'select * from consent_documents'), '1', 'a draft document is not shown');
select is(tests.try('bob', $$with r as (insert into tracking_consents (device_id, surface, created_at) values ('dev-b', 'desktop-first-launch', '2020-01-01') returning created_at) select * from r where created_at = now()$$), '1',
          'a consent is dated when it is given, not when the member says');

-- A removed member keeps reading their own time and nothing else.
delete from public.workspace_members where user_id = tests.uid('bob');
insert into storage.objects (bucket_id, name, owner_id) values
  ('screenshots', 'bb000000-0000-4000-8000-000000000001/image.jpg', tests.uid('bob'));
select is(tests.try('bob', 'select * from activity_blocks'), '1', 'a removed member reads their own blocks');
select is(tests.try('bob', 'select * from tracking_sessions'), '1', 'and their own sessions');
select is(tests.try('bob', 'update activity_blocks set is_complete = true'), '0', 'but changes no block');
select is(tests.try('bob', 'delete from tracking_sessions'), '0', 'deletes no session');
select is(tests.try('bob', 'select * from screenshots'), '0', 'reads no screenshot row');
select is(tests.try('bob', $$select * from storage.objects where bucket_id = 'screenshots'$$), '0', 'reads no screenshot file');
select is(tests.try('bob', $$select public.mark_away('bb000000-0000-4000-8000-000000000001', array[1])$$), 'P0002',
          'and marks no time away');

-- A workspace id made again by another member does not bring back its logo.
delete from public.workspaces where id = 'aaaaaaaa-0000-4000-8000-000000000001';
insert into public.workspaces (id, name, owner_id) values ('aaaaaaaa-0000-4000-8000-000000000001', 'Mine now', tests.uid('bob'));
select is(tests.try('bob', $$select * from storage.objects where bucket_id = 'workspace-logos'$$), '0',
          'the old logo stays out of reach');

-- Bob has sent 30 reports; the limit is an operator's setting.
update private.settings set error_reports_per_minute = 100;
select is(pg_temp.reports('bob', 'dev-flood-b', 1), '1 taken', 'the limit follows the setting');
select * from finish();
rollback;
