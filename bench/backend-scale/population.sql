-- A large company's population for bench/backend-scale.sh, loaded as the
-- cluster's superuser after the migrations. psql variables: members,
-- workspaces, blocks (history blocks in all), today (the bench's day, UTC).
--
-- Workspace w (1..workspaces) is owned by member w; every other member
-- belongs to workspace ((m - 1) % workspaces) + 1, and every tenth also to
-- the workspace half-way round, where they track on odd days. Each member
-- has blocks / members history blocks, 48 a day (08:00-16:00 UTC) on the
-- days before today, each finished with a screenshot row and a session a
-- day; today each has an open session and the live block being recorded,
-- 09:00 plus m % 60 seconds. Rows are written in time order, members
-- interleaved, as a live system writes them. Ids are made from the numbers
-- above, so the bench scripts can name any member's rows.
\set ON_ERROR_STOP on
set session_replication_role = replica;  -- every row is made consistent here; skip the per-row key checks and triggers
set synchronous_commit = off;

create function pg_temp.id(p_prefix text, p_n bigint) returns uuid language sql immutable as $$
  select (p_prefix || '-0000-4000-8000-' || lpad(to_hex(p_n), 12, '0'))::uuid;
$$;

select greatest(1, :blocks::bigint / :members)::integer as per_member \gset
select (:per_member + 47) / 48 as days \gset
create temp table bench_days as
select d, :'today'::date - (:days - d) as day from generate_series(0, :days - 1) d;

insert into auth.users (id, email, raw_user_meta_data)
select pg_temp.id('00000000', m), 'member' || m || '@example.test',
       jsonb_build_object('tag', 'member' || m, 'name', 'Member', 'family', m::text)
from generate_series(1, :members) m;
insert into public.profiles (id, tag, name, family)
select pg_temp.id('00000000', m), 'member' || m, 'Member', m::text
from generate_series(1, :members) m;

insert into public.workspaces (id, name, emoji, workspace_code, timezone, week_start_day, owner_id)
select pg_temp.id('aaaaaaaa', w), 'Team ' || w, '🧭', 'team-' || w,
       (array['UTC+5:30', 'UTC', 'UTC-5', 'UTC+1'])[1 + w % 4], w % 2, pg_temp.id('00000000', w)
from generate_series(1, :workspaces) w;
insert into public.workspace_members (workspace_id, user_id, has_seat)
select pg_temp.id('aaaaaaaa', (m - 1) % :workspaces + 1), pg_temp.id('00000000', m), m % 7 <> 0
from generate_series(:workspaces + 1, :members) m
union all
select pg_temp.id('aaaaaaaa', (m - 1 + :workspaces / 2) % :workspaces + 1), pg_temp.id('00000000', m), true
from generate_series(:workspaces + 1, :members) m
where m % 10 = 0;
insert into public.projects (id, workspace_id, name, client, color)
select pg_temp.id('a1000000', w * 10 + k), pg_temp.id('aaaaaaaa', w), 'Project ' || k, 'Client ' || k, '#3366cc'
from generate_series(1, :workspaces) w, generate_series(0, 4) k;

insert into public.consent_documents (surface, doc_type, version, content, content_hash, is_active)
select 'desktop-tracker', 'guide', v || '.0', '<p>' || repeat('The tracking guide. ', 400) || '</p>', 'h' || v, v = 3
from generate_series(1, 3) v;
insert into public.tracking_consents (user_id, device_id, surface, guide_version, policy_version, app_version,
                                      scroll_completed, shown_hash)
select pg_temp.id('00000000', m), 'device-' || m, 'desktop-first-launch', '3.0', '1.0', 'Kelvane Tracker 0.4.3', true, 'h3'
from generate_series(1, :members) m;

insert into public.tracking_sessions (id, workspace_id, user_id, started_at, ended_at, focus, project_id)
select pg_temp.id('5e000000', d.d::bigint * :members + m), pg_temp.id('aaaaaaaa', o.w),
       pg_temp.id('00000000', m), (d.day + time '08:00') at time zone 'UTC',
       (d.day + time '16:00') at time zone 'UTC', '', null
from bench_days d, generate_series(1, :members) m, lateral (select case when m > :workspaces and m % 10 = 0 and d.d % 2 = 1
                         then (m - 1 + :workspaces / 2) % :workspaces + 1
                         else (m - 1) % :workspaces + 1 end as w) o
where d.d * 48 < :per_member;

insert into public.activity_blocks (id, workspace_id, user_id, started_at, focus, project_id, is_manual,
                                    duration_seconds, is_complete, session_id, seq, active_app, gaps, minutes)
select pg_temp.id('b0000000', (d.d::bigint * 48 + slot) * :members + m),
       pg_temp.id('aaaaaaaa', o.w), pg_temp.id('00000000', m),
       ((d.day + time '08:00') at time zone 'UTC') + slot * interval '10 minutes' + (m % 60) * interval '1 second',
       case when m % 3 = 0 then 'Reviews' else '' end,
       case when m % 2 = 0 then pg_temp.id('a1000000', o.w * 10 + m % 5) end,
       false, 540 + (m + slot + d.d) % 61, true, pg_temp.id('5e000000', d.d::bigint * :members + m), slot,
       (array['Code', 'Firefox', 'Terminal', 'Slack'])[1 + (m + slot) % 4], '[]',
       case (m + slot) % 4
         when 0 then '[{"m":41,"k":120,"q":[1,1,1,1]},{"m":38,"k":96,"q":[1,1,1,0]},{"m":12,"k":3,"q":[1,0,0,0]},{"m":55,"k":210,"q":[1,1,1,1]},{"m":47,"k":180,"q":[1,1,1,1]},{"m":0,"k":0,"q":[0,0,0,0]},{"m":23,"k":60,"q":[1,1,0,1]},{"m":31,"k":88,"q":[1,1,1,1]},{"m":29,"k":101,"q":[1,1,1,1]},{"m":44,"k":150,"q":[1,1,1,1]}]'::jsonb
         when 1 then '[{"m":12,"k":40,"q":[1,1,0,0]},{"m":61,"k":220,"q":[1,1,1,1]},{"m":35,"k":99,"q":[1,1,1,1]},{"m":8,"k":2,"q":[1,0,0,0]},{"m":0,"k":0,"q":[0,0,0,0]},{"m":0,"k":0,"q":[0,0,0,0]},{"m":19,"k":77,"q":[0,1,1,1]},{"m":50,"k":160,"q":[1,1,1,1]},{"m":42,"k":130,"q":[1,1,1,1]},{"m":37,"k":140,"q":[1,1,1,1]}]'::jsonb
         when 2 then '[{"m":70,"k":300,"q":[1,1,1,1]},{"m":66,"k":250,"q":[1,1,1,1]},{"m":58,"k":199,"q":[1,1,1,1]},{"m":49,"k":170,"q":[1,1,1,1]},{"m":52,"k":180,"q":[1,1,1,1]},{"m":60,"k":240,"q":[1,1,1,1]},{"m":44,"k":120,"q":[1,1,1,1]},{"m":39,"k":110,"q":[1,1,1,0]},{"m":25,"k":70,"q":[1,1,0,0]},{"m":30,"k":90,"q":[1,1,1,1]}]'::jsonb
         else '[{"m":5,"k":1,"q":[1,0,0,0]},{"m":33,"k":140,"q":[0,1,1,1]},{"m":48,"k":175,"q":[1,1,1,1]},{"m":51,"k":190,"q":[1,1,1,1]},{"m":27,"k":64,"q":[1,1,1,0]},{"m":36,"k":120,"q":[1,1,1,1]},{"m":40,"k":133,"q":[1,1,1,1]},{"m":45,"k":160,"q":[1,1,1,1]},{"m":22,"k":51,"q":[1,0,1,1]},{"m":34,"k":99,"q":[1,1,1,1]}]'::jsonb
       end
from bench_days d, generate_series(0, 47) slot, generate_series(1, :members) m, lateral (select case when m > :workspaces and m % 10 = 0 and d.d % 2 = 1
                         then (m - 1 + :workspaces / 2) % :workspaces + 1
                         else (m - 1) % :workspaces + 1 end as w) o
where d.d * 48 + slot < :per_member;

insert into public.screenshots (block_id, user_id, image_path, thumb_path, captured_at)
select b.id, b.user_id, b.id || '/image.jpg', b.id || '/thumb.jpg', b.started_at + interval '4 minutes'
from public.activity_blocks b;

-- Today: an open session and the live block of each member.
insert into public.tracking_sessions (id, workspace_id, user_id, started_at, ended_at, focus)
select pg_temp.id('5e000000', 999999::bigint * :members + m), pg_temp.id('aaaaaaaa', (m - 1) % :workspaces + 1),
       pg_temp.id('00000000', m), (:'today'::date + time '08:00') at time zone 'UTC', null, ''
from generate_series(1, :members) m;
insert into public.activity_blocks (id, workspace_id, user_id, started_at, focus, duration_seconds, is_complete,
                                    session_id, seq, active_app, minutes)
select pg_temp.id('b11e0000', m), pg_temp.id('aaaaaaaa', (m - 1) % :workspaces + 1), pg_temp.id('00000000', m),
       ((:'today'::date + time '09:00') at time zone 'UTC') + (m % 60) * interval '1 second', '', 120, false,
       pg_temp.id('5e000000', 999999::bigint * :members + m), 6, 'Code', '[]'
from generate_series(1, :members) m;
