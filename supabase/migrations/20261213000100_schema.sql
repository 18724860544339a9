-- Tables the tracker and the website read and write, with the keys the
-- tracker's upserts rely on: sessions merge on id, blocks on
-- (workspace_id, user_id, started_at). Times are timestamptz, durations whole
-- seconds, minute records and gaps JSON as the tracker sends them.

-- Helpers the row policies and functions share; not exposed through the API.
create schema if not exists private;
revoke all on schema private from public;
grant usage on schema private to anon, authenticated, service_role;

-- One-row backend settings an operator changes in SQL.
create table private.settings (
  singleton boolean primary key default true check (singleton),
  free_mode boolean not null default false
);
insert into private.settings (singleton) values (true);

create table public.profiles (
  id uuid primary key default auth.uid() references auth.users (id) on delete cascade,
  tag text,
  name text,
  family text,
  color text,
  photo_url text,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);
create unique index profiles_tag_key on public.profiles (lower(tag));

create table public.workspaces (
  id uuid primary key default gen_random_uuid(),
  name text not null,
  emoji text,
  logo_url text,
  workspace_code text unique,
  timezone text,
  -- 0 = Sunday ... 6 = Saturday; anything else counts as Monday.
  week_start_day integer not null default 1,
  owner_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
  created_at timestamptz not null default now()
);
create index workspaces_owner_idx on public.workspaces (owner_id);

create table public.workspace_members (
  id uuid primary key default gen_random_uuid(),
  workspace_id uuid not null references public.workspaces (id) on delete cascade,
  user_id uuid not null references public.profiles (id) on delete cascade,
  has_seat boolean not null default false,
  created_at timestamptz not null default now(),
  unique (workspace_id, user_id)
);
create index workspace_members_user_idx on public.workspace_members (user_id);

create table public.projects (
  id uuid primary key default gen_random_uuid(),
  workspace_id uuid not null references public.workspaces (id) on delete cascade,
  name text not null,
  client text,
  color text,
  archived boolean not null default false,
  created_at timestamptz not null default now()
);
create index projects_workspace_idx on public.projects (workspace_id);

create table public.tracking_sessions (
  id uuid primary key default gen_random_uuid(),
  workspace_id uuid not null references public.workspaces (id) on delete cascade,
  user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
  started_at timestamptz not null,
  ended_at timestamptz,
  focus text default '',
  project_id uuid references public.projects (id) on delete set null,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);
-- The crash sweep looks for a member's open sessions.
create index tracking_sessions_open_idx on public.tracking_sessions (user_id) where ended_at is null;

create table public.activity_blocks (
  id uuid primary key default gen_random_uuid(),
  workspace_id uuid not null references public.workspaces (id) on delete cascade,
  user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
  started_at timestamptz not null,
  focus text default '',
  project_id uuid references public.projects (id) on delete set null,
  is_manual boolean not null default false,
  duration_seconds integer not null default 0 check (duration_seconds between 0 and 600),
  is_complete boolean not null default false,
  -- No foreign key: a live push may reach the backend before its session row.
  session_id uuid,
  seq integer not null default 0 check (seq >= 0),
  active_app text,
  gaps jsonb not null default '[]',
  minutes jsonb not null default '[]',
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  unique (workspace_id, user_id, started_at)
);
create index activity_blocks_session_idx on public.activity_blocks (session_id);

create table public.screenshots (
  id uuid primary key default gen_random_uuid(),
  -- A merge that gives a block a new id carries its screenshot along.
  block_id uuid not null unique references public.activity_blocks (id) on update cascade on delete cascade,
  user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
  image_path text,
  thumb_path text,
  captured_at timestamptz,
  created_at timestamptz not null default now()
);

create table public.consent_documents (
  id uuid primary key default gen_random_uuid(),
  surface text not null,
  doc_type text not null,
  version text,
  content text,
  content_hash text,
  is_active boolean not null default false,
  created_at timestamptz not null default now()
);

create table public.tracking_consents (
  id uuid primary key default gen_random_uuid(),
  user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
  device_id text not null,
  surface text not null,
  guide_version text,
  policy_version text,
  app_version text,
  scroll_completed boolean not null default false,
  shown_hash text,
  created_at timestamptz not null default now()
);
create index tracking_consents_lookup_idx on public.tracking_consents (user_id, device_id, surface);

create table public.error_reports (
  id uuid primary key default gen_random_uuid(),
  user_id uuid default auth.uid() references auth.users (id) on delete set null,
  source text,
  message text,
  stack text,
  url text,
  app text,
  device_id text,
  device_name text,
  device_os text,
  created_at timestamptz not null default now()
);

-- updated_at follows every change.
create function private.touch_updated_at() returns trigger
language plpgsql set search_path = '' as $$
begin
  new.updated_at := now();
  return new;
end;
$$;

create trigger profiles_touch before update on public.profiles
  for each row execute function private.touch_updated_at();
create trigger tracking_sessions_touch before update on public.tracking_sessions
  for each row execute function private.touch_updated_at();
create trigger activity_blocks_touch before update on public.activity_blocks
  for each row execute function private.touch_updated_at();

-- Every new account gets its profile, named from the sign-up metadata.
create function private.create_profile_for_user() returns trigger
language plpgsql security definer set search_path = '' as $$
begin
  insert into public.profiles (id, tag, name, family)
  values (new.id,
          nullif(new.raw_user_meta_data ->> 'tag', ''),
          new.raw_user_meta_data ->> 'name',
          new.raw_user_meta_data ->> 'family')
  on conflict (id) do nothing;
  return new;
end;
$$;

create trigger on_auth_user_created after insert on auth.users
  for each row execute function private.create_profile_for_user();
