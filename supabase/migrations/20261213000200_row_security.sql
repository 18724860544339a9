-- Who sees and changes which rows. A member reads and writes their own time
-- rows, in workspaces they own or belong to; workspace data is visible to the
-- workspace's members and changed by its owner; the anonymous role reads
-- nothing and writes nothing. The website's server works with the service role.

-- Membership tests as the definer, so policies on workspaces and
-- workspace_members can ask about each other without recursing.
create function private.is_workspace_member(p_workspace uuid) returns boolean
language sql stable security definer set search_path = '' as $$
  select auth.uid() is not null and (
    exists (select 1 from public.workspaces w where w.id = p_workspace and w.owner_id = auth.uid())
    or exists (select 1 from public.workspace_members m
               where m.workspace_id = p_workspace and m.user_id = auth.uid()));
$$;

create function private.is_workspace_owner(p_workspace uuid) returns boolean
language sql stable security definer set search_path = '' as $$
  select auth.uid() is not null
     and exists (select 1 from public.workspaces w where w.id = p_workspace and w.owner_id = auth.uid());
$$;

create function private.owns_block(p_block uuid) returns boolean
language sql stable security definer set search_path = '' as $$
  select auth.uid() is not null
     and exists (select 1 from public.activity_blocks b where b.id = p_block and b.user_id = auth.uid());
$$;

revoke all on function private.is_workspace_member(uuid), private.is_workspace_owner(uuid),
  private.owns_block(uuid) from public;
grant execute on function private.is_workspace_member(uuid), private.is_workspace_owner(uuid),
  private.owns_block(uuid) to authenticated, service_role;

alter table public.profiles enable row level security;
alter table public.workspaces enable row level security;
alter table public.workspace_members enable row level security;
alter table public.projects enable row level security;
alter table public.tracking_sessions enable row level security;
alter table public.activity_blocks enable row level security;
alter table public.screenshots enable row level security;
alter table public.consent_documents enable row level security;
alter table public.tracking_consents enable row level security;
alter table public.error_reports enable row level security;
alter table private.settings enable row level security;

-- profiles: a member's own; made by the sign-up trigger, never by the API.
create policy profiles_read on public.profiles for select to authenticated
  using (id = auth.uid());
create policy profiles_update on public.profiles for update to authenticated
  using (id = auth.uid()) with check (id = auth.uid());

-- workspaces: seen by members, changed by the owner.
create policy workspaces_read on public.workspaces for select to authenticated
  using (owner_id = auth.uid() or private.is_workspace_member(id));
create policy workspaces_insert on public.workspaces for insert to authenticated
  with check (owner_id = auth.uid());
create policy workspaces_update on public.workspaces for update to authenticated
  using (owner_id = auth.uid()) with check (owner_id = auth.uid());
create policy workspaces_delete on public.workspaces for delete to authenticated
  using (owner_id = auth.uid());

-- workspace_members: a member sees their own memberships, the owner all of
-- the workspace's; only the owner adds, changes and removes them.
create policy members_read on public.workspace_members for select to authenticated
  using (user_id = auth.uid() or private.is_workspace_owner(workspace_id));
create policy members_insert on public.workspace_members for insert to authenticated
  with check (private.is_workspace_owner(workspace_id));
create policy members_update on public.workspace_members for update to authenticated
  using (private.is_workspace_owner(workspace_id)) with check (private.is_workspace_owner(workspace_id));
create policy members_delete on public.workspace_members for delete to authenticated
  using (private.is_workspace_owner(workspace_id));

-- projects: seen by members, changed by the owner.
create policy projects_read on public.projects for select to authenticated
  using (private.is_workspace_member(workspace_id));
create policy projects_insert on public.projects for insert to authenticated
  with check (private.is_workspace_owner(workspace_id));
create policy projects_update on public.projects for update to authenticated
  using (private.is_workspace_owner(workspace_id)) with check (private.is_workspace_owner(workspace_id));
create policy projects_delete on public.projects for delete to authenticated
  using (private.is_workspace_owner(workspace_id));

-- Time rows: the member's own, and a new or changed row must stay in a
-- workspace the member is in.
create policy sessions_read on public.tracking_sessions for select to authenticated
  using (user_id = auth.uid());
create policy sessions_insert on public.tracking_sessions for insert to authenticated
  with check (user_id = auth.uid() and private.is_workspace_member(workspace_id));
create policy sessions_update on public.tracking_sessions for update to authenticated
  using (user_id = auth.uid())
  with check (user_id = auth.uid() and private.is_workspace_member(workspace_id));
create policy sessions_delete on public.tracking_sessions for delete to authenticated
  using (user_id = auth.uid());

create policy blocks_read on public.activity_blocks for select to authenticated
  using (user_id = auth.uid());
create policy blocks_insert on public.activity_blocks for insert to authenticated
  with check (user_id = auth.uid() and private.is_workspace_member(workspace_id));
create policy blocks_update on public.activity_blocks for update to authenticated
  using (user_id = auth.uid())
  with check (user_id = auth.uid() and private.is_workspace_member(workspace_id));
create policy blocks_delete on public.activity_blocks for delete to authenticated
  using (user_id = auth.uid());

-- screenshots: the member's own, each on one of the member's own blocks.
create policy screenshots_read on public.screenshots for select to authenticated
  using (user_id = auth.uid());
create policy screenshots_insert on public.screenshots for insert to authenticated
  with check (user_id = auth.uid() and private.owns_block(block_id));
create policy screenshots_update on public.screenshots for update to authenticated
  using (user_id = auth.uid()) with check (user_id = auth.uid() and private.owns_block(block_id));
create policy screenshots_delete on public.screenshots for delete to authenticated
  using (user_id = auth.uid());

-- consent_documents: read by any signed-in member, written by the website.
create policy consent_documents_read on public.consent_documents for select to authenticated
  using (true);

-- tracking_consents: the member's own.
create policy consents_read on public.tracking_consents for select to authenticated
  using (user_id = auth.uid());
create policy consents_insert on public.tracking_consents for insert to authenticated
  with check (user_id = auth.uid());
create policy consents_update on public.tracking_consents for update to authenticated
  using (user_id = auth.uid()) with check (user_id = auth.uid());
create policy consents_delete on public.tracking_consents for delete to authenticated
  using (user_id = auth.uid());

-- error_reports: sent, never read back through the API.
create policy error_reports_insert on public.error_reports for insert to authenticated
  with check (user_id is null or user_id = auth.uid());

-- Table rights. Supabase grants everything on new tables to anon and
-- authenticated by default; take that back and give only what the policies
-- above need. The anonymous role may read (and finds no rows), so an
-- anonymous read answers an empty list rather than an error.
revoke all on public.profiles, public.workspaces, public.workspace_members, public.projects,
  public.tracking_sessions, public.activity_blocks, public.screenshots, public.consent_documents,
  public.tracking_consents, public.error_reports from anon, authenticated;
revoke all on private.settings from public, anon, authenticated;

grant select on public.profiles, public.workspaces, public.workspace_members, public.projects,
  public.tracking_sessions, public.activity_blocks, public.screenshots, public.consent_documents,
  public.tracking_consents, public.error_reports to anon, authenticated;
grant update (tag, name, family, color, photo_url) on public.profiles to authenticated;
grant insert, update, delete on public.workspaces, public.workspace_members, public.projects,
  public.tracking_sessions, public.activity_blocks, public.screenshots, public.tracking_consents
  to authenticated;
grant insert on public.error_reports to authenticated;
grant all on public.profiles, public.workspaces, public.workspace_members, public.projects,
  public.tracking_sessions, public.activity_blocks, public.screenshots, public.consent_documents,
  public.tracking_consents, public.error_reports, private.settings to service_role;
