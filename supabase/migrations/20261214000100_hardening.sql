-- Closes what a hostile caller could reach past the earlier migrations:
-- the caller's temporary schema in the owner's functions, unbounded and
-- uncapped error reports, storage objects left behind by ids that come back,
-- paths and projects that point outside their row, unbounded texts, removed
-- members' write access, rewritable consent records and drafts on show.
-- The answers the tracker relies on stay as they were.

-- Limits an operator may change in SQL (see supabase/README.md).
alter table private.settings
  add column error_reports_per_minute integer not null default 30 check (error_reports_per_minute >= 0);

-- A member's own block in a workspace they are still in: what screenshot
-- rows and objects, and mark_away, ask of a block.
create function private.owns_live_block(p_block uuid) returns boolean
language sql stable security definer set search_path = pg_catalog, pg_temp as $$
  select auth.uid() is not null
     and exists (select 1 from public.activity_blocks b
                 where b.id = p_block and b.user_id = auth.uid()
                   and private.is_workspace_member(b.workspace_id));
$$;
revoke all on function private.owns_live_block(uuid) from public;
grant execute on function private.owns_live_block(uuid) to authenticated, service_role;

-- The storage object's uploader as the storage service records it.
create function private.object_owner_is(p_owner_id text, p_uid uuid) returns boolean
language sql stable set search_path = pg_catalog, pg_temp as $$
  select p_uid is not null and p_owner_id = p_uid::text;
$$;
revoke all on function private.object_owner_is(text, uuid) from public;
grant execute on function private.object_owner_is(text, uuid) to authenticated, service_role;

-- Percent-decoding in one pass: the escapes and the plain runs between them
-- are matched once each and joined in order. A value that does not decode
-- to UTF-8 text is kept as it came.
create or replace function private.percent_decode(p_text text) returns text
language plpgsql immutable set search_path = pg_catalog, pg_temp as $$
begin
  if p_text is null or position('%' in p_text) = 0 then
    return p_text;
  end if;
  return convert_from(
    (select string_agg(case when m[1] is not null then decode(substr(m[1], 2), 'hex')
                            else convert_to(m[2], 'UTF8') end, ''::bytea order by n)
     from regexp_matches(p_text, '(%[0-9A-Fa-f]{2})|([^%]+|%)', 'g') with ordinality as t (m, n)),
    'UTF8');
exception when others then
  return p_text;
end;
$$;

-- report_error: stores an error report from the tracker, signed in or not.
-- Long texts are cut, not refused; the device headers name the computer.
-- The device name is cut before it is decoded (400 characters of at most
-- four UTF-8 bytes, each written as three), so a long header costs nothing.
-- Each member, and each device id of the anonymous caller, sends at most
-- private.settings.error_reports_per_minute reports a minute; more answer
-- 429 (PT429), which the tracker ignores as it ignores every failure here.
create or replace function public.report_error(p_message text, p_source text default null, p_stack text default null,
                                               p_url text default null, p_app text default null)
returns void
language plpgsql security definer set search_path = pg_catalog, pg_temp as $$
declare
  uid uuid := auth.uid();
  device text := left(coalesce(private.request_header('x-kelvane-device'), ''), 200);
  per_minute integer := coalesce((select error_reports_per_minute from private.settings), 30);
  recent integer;
begin
  -- One caller's reports are counted one at a time, so a burst cannot slip past the count.
  perform pg_advisory_xact_lock(hashtextextended('report_error:' || coalesce(uid::text, 'anon:' || device), 0));
  if uid is not null then
    select count(*) into recent from public.error_reports r
    where r.user_id = uid and r.created_at > now() - interval '1 minute';
  else
    select count(*) into recent from public.error_reports r
    where r.user_id is null and r.device_id = device and r.created_at > now() - interval '1 minute';
  end if;
  if recent >= per_minute then
    raise exception 'too many error reports' using errcode = 'PT429';
  end if;
  insert into public.error_reports (user_id, source, message, stack, url, app, device_id, device_name, device_os)
  values (uid, left(coalesce(p_source, ''), 100), left(coalesce(p_message, ''), 2000),
          left(coalesce(p_stack, ''), 8000), left(coalesce(p_url, ''), 500), left(coalesce(p_app, ''), 200),
          device,
          left(coalesce(private.percent_decode(left(private.request_header('x-kelvane-device-name'), 4800)), ''), 400),
          left(coalesce(private.request_header('x-kelvane-os'), ''), 200));
end;
$$;

-- The rate limit's counts.
create index error_reports_user_recent_idx on public.error_reports (user_id, created_at) where user_id is not null;
create index error_reports_device_recent_idx on public.error_reports (device_id, created_at) where user_id is null;

-- Error reports come in through report_error only, which cuts and counts them.
drop policy error_reports_insert on public.error_reports;
revoke insert on public.error_reports from authenticated;

-- mark_away answers a block that is not the caller's as one that is not
-- there: the answer tells nothing about other members' blocks. A removed
-- member's blocks are no longer theirs to change.
create or replace function public.mark_away(p_block uuid, p_idx integer[]) returns jsonb
language plpgsql security definer set search_path = pg_catalog, pg_temp as $$
declare
  uid uuid := auth.uid();
  b public.activity_blocks;
  cut integer[];
  mins jsonb;
  newly_cut integer := 0;
  i integer;
  duration integer;
  gone boolean;
  paths jsonb := '[]';
  shot record;
begin
  if uid is null then
    raise exception 'permission denied for function mark_away' using errcode = '42501';
  end if;
  if p_idx is null or exists (select 1 from unnest(p_idx) v where v is null or v < 0 or v > 9) then
    raise exception 'p_idx must be a list of minute indexes from 0 to 9' using errcode = '22023';
  end if;
  select * into b from public.activity_blocks where id = p_block and user_id = uid for update;
  if not found or not private.is_workspace_member(b.workspace_id) then
    raise exception 'block not found' using errcode = 'P0002';
  end if;
  cut := array(select distinct v from unnest(p_idx) v order by v);

  mins := case when jsonb_typeof(b.minutes) = 'array' then b.minutes else '[]' end;
  while jsonb_array_length(mins) < 10 loop
    mins := mins || jsonb_build_array(jsonb_build_object('m', 0, 'k', 0, 'q', jsonb_build_array(0, 0, 0, 0)));
  end loop;
  foreach i in array cut loop
    continue when (mins -> i) ->> 'x' = 'true';  -- already cut: nothing more to take off
    mins := jsonb_set(mins, array[i::text], jsonb_build_object(
      'm', 0, 'k', 0, 'q', jsonb_build_array(0, 0, 0, 0), 'x', true, 'a', true));
    newly_cut := newly_cut + 1;
  end loop;
  duration := greatest(0, b.duration_seconds - 60 * newly_cut);
  gone := duration <= 30;

  for shot in
    select s.id, s.image_path, s.thumb_path, s.captured_at from public.screenshots s
    where s.block_id = b.id order by s.created_at, s.id
  loop
    continue when not gone and (shot.captured_at is null
      or not (private.block_minute_of(b.started_at, b.gaps, shot.captured_at) = any (cut)));
    if shot.image_path is not null then paths := paths || to_jsonb(shot.image_path); end if;
    if shot.thumb_path is not null then paths := paths || to_jsonb(shot.thumb_path); end if;
    delete from public.screenshots where id = shot.id;
  end loop;

  if gone then
    delete from public.activity_blocks where id = b.id;
  else
    update public.activity_blocks set minutes = mins, duration_seconds = duration where id = b.id;
  end if;
  return jsonb_build_object('paths', paths, 'removed', gone,
                            'duration_seconds', case when gone then 0 else duration end);
end;
$$;

-- A screenshot's paths name files of its own block: "{block id}/name". A
-- merge that gives the block a new id moves only block_id, so the check runs
-- when the paths are written, not when the block id follows a merge.
create function private.check_screenshot_paths() returns trigger
language plpgsql set search_path = pg_catalog, pg_temp as $$
begin
  if (new.image_path is not null and split_part(new.image_path, '/', 1) <> new.block_id::text)
     or (new.thumb_path is not null and split_part(new.thumb_path, '/', 1) <> new.block_id::text)
     or new.image_path ~ '(^|/)\.\.?(/|$)' or new.thumb_path ~ '(^|/)\.\.?(/|$)' then
    raise exception 'screenshot paths must lie in the folder of their block' using errcode = '23514';
  end if;
  return new;
end;
$$;
create trigger screenshots_paths before insert or update of image_path, thumb_path on public.screenshots
  for each row execute function private.check_screenshot_paths();

-- A session's or block's project belongs to the row's workspace.
alter table public.projects add constraint projects_id_workspace_key unique (id, workspace_id);
alter table public.tracking_sessions drop constraint tracking_sessions_project_id_fkey,
  add constraint tracking_sessions_project_fkey foreign key (project_id, workspace_id)
    references public.projects (id, workspace_id) on delete set null (project_id) not valid;
alter table public.activity_blocks drop constraint activity_blocks_project_id_fkey,
  add constraint activity_blocks_project_fkey foreign key (project_id, workspace_id)
    references public.projects (id, workspace_id) on delete set null (project_id) not valid;

-- Size limits. "not valid": rows already stored stay; every new or changed row is held to them.
alter table public.profiles
  add constraint profiles_sizes check (length(tag) <= 64 and length(name) <= 100 and length(family) <= 100
    and length(color) <= 64 and length(photo_url) <= 2048) not valid;
alter table public.workspaces
  add constraint workspaces_sizes check (length(name) <= 200 and length(emoji) <= 32 and length(logo_url) <= 2048
    and length(workspace_code) <= 64 and length(timezone) <= 64) not valid;
alter table public.projects
  add constraint projects_sizes check (length(name) <= 200 and length(client) <= 200 and length(color) <= 64) not valid;
alter table public.tracking_sessions
  add constraint tracking_sessions_sizes check (length(focus) <= 500) not valid;
alter table public.activity_blocks
  add constraint activity_blocks_sizes check (length(focus) <= 500 and length(active_app) <= 200
    and length(gaps::text) <= 65536 and length(minutes::text) <= 16384) not valid;
alter table public.screenshots
  add constraint screenshots_sizes check (length(image_path) <= 300 and length(thumb_path) <= 300) not valid;
alter table public.tracking_consents
  add constraint tracking_consents_sizes check (length(device_id) <= 200 and length(surface) <= 100
    and length(guide_version) <= 64 and length(policy_version) <= 64 and length(app_version) <= 200
    and length(shown_hash) <= 200) not valid;
alter table public.error_reports
  add constraint error_reports_sizes check (length(source) <= 100 and length(message) <= 2000
    and length(stack) <= 8000 and length(url) <= 500 and length(app) <= 200 and length(device_id) <= 200
    and length(device_name) <= 400 and length(device_os) <= 200) not valid;

-- A removed member keeps reading their own time rows and nothing else:
-- changing and deleting them, and their screenshots, needs membership.
drop policy sessions_update on public.tracking_sessions;
drop policy sessions_delete on public.tracking_sessions;
create policy sessions_update on public.tracking_sessions for update to authenticated
  using (user_id = auth.uid() and private.is_workspace_member(workspace_id))
  with check (user_id = auth.uid() and private.is_workspace_member(workspace_id));
create policy sessions_delete on public.tracking_sessions for delete to authenticated
  using (user_id = auth.uid() and private.is_workspace_member(workspace_id));
drop policy blocks_update on public.activity_blocks;
drop policy blocks_delete on public.activity_blocks;
create policy blocks_update on public.activity_blocks for update to authenticated
  using (user_id = auth.uid() and private.is_workspace_member(workspace_id))
  with check (user_id = auth.uid() and private.is_workspace_member(workspace_id));
create policy blocks_delete on public.activity_blocks for delete to authenticated
  using (user_id = auth.uid() and private.is_workspace_member(workspace_id));
drop policy screenshots_read on public.screenshots;
drop policy screenshots_insert on public.screenshots;
drop policy screenshots_update on public.screenshots;
drop policy screenshots_delete on public.screenshots;
create policy screenshots_read on public.screenshots for select to authenticated
  using (user_id = auth.uid() and private.owns_live_block(block_id));
create policy screenshots_insert on public.screenshots for insert to authenticated
  with check (user_id = auth.uid() and private.owns_live_block(block_id));
create policy screenshots_update on public.screenshots for update to authenticated
  using (user_id = auth.uid() and private.owns_live_block(block_id))
  with check (user_id = auth.uid() and private.owns_live_block(block_id));
create policy screenshots_delete on public.screenshots for delete to authenticated
  using (user_id = auth.uid() and private.owns_live_block(block_id));

-- Consent records are written once, at the moment they are given.
drop policy consents_update on public.tracking_consents;
drop policy consents_delete on public.tracking_consents;
revoke update, delete on public.tracking_consents from authenticated;
create function private.stamp_consent() returns trigger
language plpgsql set search_path = pg_catalog, pg_temp as $$
begin
  if current_user in ('authenticated', 'anon') then
    new.created_at := now();
  end if;
  return new;
end;
$$;
create trigger tracking_consents_stamp before insert on public.tracking_consents
  for each row execute function private.stamp_consent();

-- Only the documents in force are shown; drafts stay with the website.
drop policy consent_documents_read on public.consent_documents;
create policy consent_documents_read on public.consent_documents for select to authenticated
  using (is_active);

-- Storage: an object is reachable only together with the member who
-- uploaded it, so an id that comes back (a block or workspace deleted and
-- made again by someone else) does not hand over the files left under it.
-- Screenshots: the uploader's own live block. Logos: uploaded by the
-- workspace's owner. Avatars: the member's own folder, as before.
create function private.workspace_owner_uploaded(p_workspace uuid, p_owner_id text) returns boolean
language sql stable security definer set search_path = pg_catalog, pg_temp as $$
  select exists (select 1 from public.workspaces w where w.id = p_workspace and w.owner_id::text = p_owner_id);
$$;
revoke all on function private.workspace_owner_uploaded(uuid, text) from public;
grant execute on function private.workspace_owner_uploaded(uuid, text) to authenticated, service_role;

drop policy "screenshots: read own" on storage.objects;
drop policy "screenshots: add own" on storage.objects;
drop policy "screenshots: replace own" on storage.objects;
drop policy "screenshots: delete own" on storage.objects;
create policy "screenshots: read own" on storage.objects for select to authenticated
  using (bucket_id = 'screenshots' and private.object_owner_is(owner_id, auth.uid())
         and private.owns_live_block(private.first_folder_uuid(name)));
create policy "screenshots: add own" on storage.objects for insert to authenticated
  with check (bucket_id = 'screenshots' and private.object_owner_is(owner_id, auth.uid())
              and private.owns_live_block(private.first_folder_uuid(name)));
create policy "screenshots: replace own" on storage.objects for update to authenticated
  using (bucket_id = 'screenshots' and private.object_owner_is(owner_id, auth.uid())
         and private.owns_live_block(private.first_folder_uuid(name)))
  with check (bucket_id = 'screenshots' and private.object_owner_is(owner_id, auth.uid())
              and private.owns_live_block(private.first_folder_uuid(name)));
create policy "screenshots: delete own" on storage.objects for delete to authenticated
  using (bucket_id = 'screenshots' and private.object_owner_is(owner_id, auth.uid())
         and private.owns_live_block(private.first_folder_uuid(name)));

drop policy "workspace-logos: read as member" on storage.objects;
drop policy "workspace-logos: add as owner" on storage.objects;
drop policy "workspace-logos: replace as owner" on storage.objects;
drop policy "workspace-logos: delete as owner" on storage.objects;
create policy "workspace-logos: read as member" on storage.objects for select to authenticated
  using (bucket_id = 'workspace-logos' and private.is_workspace_member(private.first_folder_uuid(name))
         and private.workspace_owner_uploaded(private.first_folder_uuid(name), owner_id));
create policy "workspace-logos: add as owner" on storage.objects for insert to authenticated
  with check (bucket_id = 'workspace-logos' and private.is_workspace_owner(private.first_folder_uuid(name))
              and private.object_owner_is(owner_id, auth.uid()));
create policy "workspace-logos: replace as owner" on storage.objects for update to authenticated
  using (bucket_id = 'workspace-logos' and private.is_workspace_owner(private.first_folder_uuid(name))
         and private.object_owner_is(owner_id, auth.uid()))
  with check (bucket_id = 'workspace-logos' and private.is_workspace_owner(private.first_folder_uuid(name))
              and private.object_owner_is(owner_id, auth.uid()));
create policy "workspace-logos: delete as owner" on storage.objects for delete to authenticated
  using (bucket_id = 'workspace-logos' and private.is_workspace_owner(private.first_folder_uuid(name))
         and private.object_owner_is(owner_id, auth.uid()));

drop policy "avatars: add own" on storage.objects;
drop policy "avatars: replace own" on storage.objects;
create policy "avatars: add own" on storage.objects for insert to authenticated
  with check (bucket_id = 'avatars' and private.first_folder_uuid(name) = auth.uid()
              and private.object_owner_is(owner_id, auth.uid()));
create policy "avatars: replace own" on storage.objects for update to authenticated
  using (bucket_id = 'avatars' and private.first_folder_uuid(name) = auth.uid())
  with check (bucket_id = 'avatars' and private.first_folder_uuid(name) = auth.uid()
              and private.object_owner_is(owner_id, auth.uid()));

-- What each bucket takes: the storage service refuses larger files and other types.
update storage.buckets set file_size_limit = 5 * 1024 * 1024, allowed_mime_types = array['image/jpeg']
  where id = 'screenshots';
update storage.buckets set file_size_limit = 2 * 1024 * 1024,
  allowed_mime_types = array['image/png', 'image/jpeg', 'image/webp', 'image/gif']
  where id in ('avatars', 'workspace-logos');

-- The caller's temporary schema is searched first for tables and types
-- unless search_path names it; naming it last, after pg_catalog, keeps every
-- name in these functions the catalogue's own.
alter function private.touch_updated_at() set search_path = pg_catalog, pg_temp;
alter function private.create_profile_for_user() set search_path = pg_catalog, pg_temp;
alter function private.is_workspace_member(uuid) set search_path = pg_catalog, pg_temp;
alter function private.is_workspace_owner(uuid) set search_path = pg_catalog, pg_temp;
alter function private.owns_block(uuid) set search_path = pg_catalog, pg_temp;
alter function public.is_free_mode() set search_path = pg_catalog, pg_temp;
alter function private.tz_offset_minutes(text) set search_path = pg_catalog, pg_temp;
alter function private.workspace_totals_at(uuid, timestamptz) set search_path = pg_catalog, pg_temp;
alter function public.my_workspace_totals(uuid) set search_path = pg_catalog, pg_temp;
alter function private.block_minute_of(timestamptz, jsonb, timestamptz) set search_path = pg_catalog, pg_temp;
alter function private.request_header(text) set search_path = pg_catalog, pg_temp;
alter function private.first_folder_uuid(text) set search_path = pg_catalog, pg_temp;

revoke all on function private.check_screenshot_paths(), private.stamp_consent() from public;
