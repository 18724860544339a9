-- The functions the tracker calls under /rest/v1/rpc/.

-- is_free_mode: whether every member works as if they had a seat.
create function public.is_free_mode() returns boolean
language sql stable security definer set search_path = '' as $$
  select coalesce((select free_mode from private.settings), false);
$$;

-- Offset in minutes of a workspace time-zone text, read the way the
-- tracker's clock reads it: "UTC", optional blanks, a sign, one or two hour
-- digits (two when there are two), then optionally ":" and exactly two minute
-- digits ("UTC+5:30", "utc-0330"). A zone given by name, or none, counts as
-- UTC. The hour digits are taken first and the minutes only from what
-- follows them, as a backtracking matcher does ("UTC+530" is 53 hours, as
-- the tracker shows it); a single POSIX pattern would prefer the longest
-- match and read 5:30 instead.
create function private.tz_offset_minutes(p_tz text) returns integer
language plpgsql immutable set search_path = '' as $$
declare
  m text[];
  rest text;
  minutes text[];
begin
  m := regexp_match(coalesce(p_tz, ''), 'utc\s*([+-])([0-9][0-9]?)(.*)$', 'i');
  if m is null then
    return 0;
  end if;
  rest := m[3];
  minutes := regexp_match(rest, '^:?([0-9]{2})');
  return (case when m[1] = '-' then -1 else 1 end)
         * (m[2]::integer * 60 + coalesce(minutes[1]::integer, 0));
end;
$$;

-- The member's whole minutes in the workspace's today, this week and this
-- month at the instant p_now. A block counts in the span its start falls in;
-- seconds are summed first, then cut to whole minutes.
create function private.workspace_totals_at(p_workspace uuid, p_now timestamptz)
returns table (today_minutes bigint, week_minutes bigint, month_minutes bigint)
language plpgsql stable security definer set search_path = '' as $$
declare
  uid uuid := auth.uid();
  ws record;
  shift interval;
  local_today date;
  week_start integer;
  day_from timestamptz;
  week_from timestamptz;
  month_from timestamptz;
begin
  if uid is null then
    raise exception 'permission denied for function my_workspace_totals' using errcode = '42501';
  end if;
  if not private.is_workspace_member(p_workspace) then
    raise exception 'not a member of this workspace' using errcode = '42501';
  end if;
  select w.timezone, w.week_start_day into ws from public.workspaces w where w.id = p_workspace;
  shift := make_interval(mins => private.tz_offset_minutes(ws.timezone));
  week_start := case when ws.week_start_day between 0 and 6 then ws.week_start_day else 1 end;
  -- The workspace's wall clock, and its calendar days turned back into instants.
  local_today := ((p_now at time zone 'UTC') + shift)::date;
  day_from := (local_today::timestamp - shift) at time zone 'UTC';
  week_from := ((local_today - ((extract(dow from local_today)::integer - week_start + 7) % 7))::timestamp - shift)
               at time zone 'UTC';
  month_from := (date_trunc('month', local_today::timestamp) - shift) at time zone 'UTC';
  return query
  select coalesce(sum(b.duration_seconds) filter (
           where b.started_at >= day_from and b.started_at < day_from + interval '1 day'), 0) / 60,
         coalesce(sum(b.duration_seconds) filter (
           where b.started_at >= week_from and b.started_at < week_from + interval '7 days'), 0) / 60,
         coalesce(sum(b.duration_seconds) filter (
           where b.started_at >= month_from
             and b.started_at < (date_trunc('month', local_today::timestamp) + interval '1 month' - shift)
                                at time zone 'UTC'), 0) / 60
  from public.activity_blocks b
  where b.user_id = uid and b.workspace_id = p_workspace;
end;
$$;

create function public.my_workspace_totals(p_workspace uuid)
returns table (today_minutes bigint, week_minutes bigint, month_minutes bigint)
language sql stable security definer set search_path = '' as $$
  select * from private.workspace_totals_at(p_workspace, now());
$$;

-- Which minute (0-9) of a block an instant falls in, counting only the time
-- the block really ran: spans given back by a screenshot deletion that ended
-- before the instant move the block's minutes later.
create function private.block_minute_of(p_started timestamptz, p_gaps jsonb, p_at timestamptz)
returns integer
language plpgsql immutable set search_path = '' as $$
declare
  offset_ms bigint := floor(extract(epoch from p_at - p_started) * 1000);
  g jsonb;
  g_from timestamptz;
  g_to timestamptz;
begin
  if jsonb_typeof(p_gaps) = 'array' then
    for g in select value from jsonb_array_elements(p_gaps) loop
      continue when jsonb_typeof(g) <> 'object'
        or jsonb_typeof(g -> 'from') <> 'string' or jsonb_typeof(g -> 'to') <> 'string';
      begin
        g_from := (g ->> 'from')::timestamptz;
        g_to := (g ->> 'to')::timestamptz;
      exception when others then
        continue;
      end;
      if g_to <= p_at and g_to > g_from then
        offset_ms := offset_ms - floor(extract(epoch from g_to - g_from) * 1000);
      end if;
    end loop;
  end if;
  return least(9, greatest(0, trunc(offset_ms / 60000.0)::integer));
end;
$$;

-- mark_away: cuts the given minutes of the member's block as time away.
-- Each minute is cut once (60 s off the duration per newly cut minute).
-- Screenshots taken in a cut minute lose their rows and their Storage paths
-- are answered for the caller to delete; a block left with 30 s or less is
-- removed with all its screenshots, as the tracker removes it locally.
create function public.mark_away(p_block uuid, p_idx integer[]) returns jsonb
language plpgsql security definer set search_path = '' as $$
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
  select * into b from public.activity_blocks where id = p_block for update;
  if not found then
    raise exception 'block not found' using errcode = 'P0002';
  end if;
  if b.user_id <> uid then
    raise exception 'not your block' using errcode = '42501';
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

-- A header of the current API request, as the API gateway passes them on.
create function private.request_header(p_name text) returns text
language sql stable set search_path = '' as $$
  select nullif(current_setting('request.headers', true), '')::json ->> p_name;
$$;

-- Percent-decoding of a header value ("my%20pc" -> "my pc"); a value that
-- does not decode to UTF-8 text is kept as it came.
create function private.percent_decode(p_text text) returns text
language plpgsql immutable set search_path = '' as $$
declare
  bytes bytea := '';
  i integer := 1;
  n integer := length(p_text);
  c text;
begin
  if p_text is null or position('%' in p_text) = 0 then
    return p_text;
  end if;
  while i <= n loop
    c := substr(p_text, i, 1);
    if c = '%' and substr(p_text, i + 1, 2) ~ '^[0-9A-Fa-f]{2}$' then
      bytes := bytes || decode(substr(p_text, i + 1, 2), 'hex');
      i := i + 3;
    else
      bytes := bytes || convert_to(c, 'UTF8');
      i := i + 1;
    end if;
  end loop;
  return convert_from(bytes, 'UTF8');
exception when others then
  return p_text;
end;
$$;

-- report_error: stores an error report from the tracker, signed in or not.
-- Long texts are cut, not refused; the device headers name the computer.
create function public.report_error(p_message text, p_source text default null, p_stack text default null,
                                    p_url text default null, p_app text default null)
returns void
language plpgsql security definer set search_path = '' as $$
begin
  insert into public.error_reports (user_id, source, message, stack, url, app, device_id, device_name, device_os)
  values (auth.uid(), left(coalesce(p_source, ''), 100), left(coalesce(p_message, ''), 2000),
          left(coalesce(p_stack, ''), 8000), left(coalesce(p_url, ''), 500), left(coalesce(p_app, ''), 200),
          left(coalesce(private.request_header('x-kelvane-device'), ''), 200),
          left(coalesce(private.percent_decode(private.request_header('x-kelvane-device-name')), ''), 400),
          left(coalesce(private.request_header('x-kelvane-os'), ''), 200));
end;
$$;

-- Functions run for whom they are granted to, not for everybody.
revoke all on function public.is_free_mode(), public.my_workspace_totals(uuid), public.mark_away(uuid, integer[]),
  public.report_error(text, text, text, text, text) from public, anon, authenticated;
revoke all on function private.tz_offset_minutes(text), private.workspace_totals_at(uuid, timestamptz),
  private.block_minute_of(timestamptz, jsonb, timestamptz), private.request_header(text),
  private.percent_decode(text), private.touch_updated_at(), private.create_profile_for_user() from public;
grant execute on function public.is_free_mode(), public.report_error(text, text, text, text, text)
  to anon, authenticated, service_role;
grant execute on function public.my_workspace_totals(uuid), public.mark_away(uuid, integer[])
  to authenticated, service_role;
