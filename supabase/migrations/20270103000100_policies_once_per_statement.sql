-- The row policies ask who the caller is once per statement instead of
-- once per row, and no longer call a security-definer SQL function per row.
-- Before, every row an upsert, a scan or an embedded read touched called
-- auth.uid() (which parses the request's claims each time) and the owner's
-- membership functions: SQL functions, which PostgreSQL plans afresh in
-- every statement that calls them, each with its own search path. The
-- tracker's live push paid for three such calls, a month of blocks for a
-- thousand uid parses. Now the caller's id comes from scalar sub-selects,
-- which PostgreSQL evaluates once as an InitPlan; a time row's workspace is
-- checked with index probes inside the statement's own plan; and the lists
-- the owner's and the workspace policies need come from PL/pgSQL functions,
-- whose plans are kept, called once per statement. Who reaches what is
-- unchanged.

-- The workspaces the caller owns or belongs to, and those they own. Called
-- from policies as `(select private.my_workspaces())::uuid[]`, so once per
-- statement (the cast keeps `= any (...)` from reading the sub-select as a
-- set of rows to compare with). As the definer: the policies of workspaces
-- and workspace_members ask about each other, and would recurse as the caller.
create function private.my_workspaces() returns uuid[]
language plpgsql stable security definer set search_path = pg_catalog, pg_temp as $$
declare
  uid uuid := auth.uid();
begin
  return array(select w.id from public.workspaces w where w.owner_id = uid
               union
               select m.workspace_id from public.workspace_members m where m.user_id = uid);
end;
$$;

create function private.my_owned_workspaces() returns uuid[]
language plpgsql stable security definer set search_path = pg_catalog, pg_temp as $$
declare
  uid uuid := auth.uid();
begin
  return array(select w.id from public.workspaces w where w.owner_id = uid);
end;
$$;

revoke all on function private.my_workspaces(), private.my_owned_workspaces() from public;
grant execute on function private.my_workspaces(), private.my_owned_workspaces() to authenticated, service_role;

-- profiles
drop policy profiles_read on public.profiles;
drop policy profiles_update on public.profiles;
create policy profiles_read on public.profiles for select to authenticated
  using (id = (select auth.uid()));
create policy profiles_update on public.profiles for update to authenticated
  using (id = (select auth.uid())) with check (id = (select auth.uid()));

-- workspaces. The owner test stays on the row itself: a workspace made by
-- this very statement (insert ... returning) is not yet in the list.
drop policy workspaces_read on public.workspaces;
drop policy workspaces_insert on public.workspaces;
drop policy workspaces_update on public.workspaces;
drop policy workspaces_delete on public.workspaces;
create policy workspaces_read on public.workspaces for select to authenticated
  using (owner_id = (select auth.uid()) or id = any ((select private.my_workspaces())::uuid[]));
create policy workspaces_insert on public.workspaces for insert to authenticated
  with check (owner_id = (select auth.uid()));
create policy workspaces_update on public.workspaces for update to authenticated
  using (owner_id = (select auth.uid())) with check (owner_id = (select auth.uid()));
create policy workspaces_delete on public.workspaces for delete to authenticated
  using (owner_id = (select auth.uid()));

-- workspace_members
drop policy members_read on public.workspace_members;
drop policy members_insert on public.workspace_members;
drop policy members_update on public.workspace_members;
drop policy members_delete on public.workspace_members;
create policy members_read on public.workspace_members for select to authenticated
  using (user_id = (select auth.uid()) or workspace_id = any ((select private.my_owned_workspaces())::uuid[]));
create policy members_insert on public.workspace_members for insert to authenticated
  with check (workspace_id = any ((select private.my_owned_workspaces())::uuid[]));
create policy members_update on public.workspace_members for update to authenticated
  using (workspace_id = any ((select private.my_owned_workspaces())::uuid[]))
  with check (workspace_id = any ((select private.my_owned_workspaces())::uuid[]));
create policy members_delete on public.workspace_members for delete to authenticated
  using (workspace_id = any ((select private.my_owned_workspaces())::uuid[]));

-- projects
drop policy projects_read on public.projects;
drop policy projects_insert on public.projects;
drop policy projects_update on public.projects;
drop policy projects_delete on public.projects;
create policy projects_read on public.projects for select to authenticated
  using (workspace_id = any ((select private.my_workspaces())::uuid[]));
create policy projects_insert on public.projects for insert to authenticated
  with check (workspace_id = any ((select private.my_owned_workspaces())::uuid[]));
create policy projects_update on public.projects for update to authenticated
  using (workspace_id = any ((select private.my_owned_workspaces())::uuid[]))
  with check (workspace_id = any ((select private.my_owned_workspaces())::uuid[]));
create policy projects_delete on public.projects for delete to authenticated
  using (workspace_id = any ((select private.my_owned_workspaces())::uuid[]));

-- Time rows: read as one's own; written only in a workspace one is still in.
-- The workspace is probed with the row's own user, which the policy has
-- just required to be the caller: a membership row of theirs, or a
-- workspace they own. Both are rows the caller's own read policies show
-- them, so the probes see exactly what the owner's functions saw.
drop policy sessions_read on public.tracking_sessions;
drop policy sessions_insert on public.tracking_sessions;
drop policy sessions_update on public.tracking_sessions;
drop policy sessions_delete on public.tracking_sessions;
create policy sessions_read on public.tracking_sessions for select to authenticated
  using (user_id = (select auth.uid()));
create policy sessions_insert on public.tracking_sessions for insert to authenticated
  with check (user_id = (select auth.uid())
         and (exists (select 1 from public.workspace_members m where m.workspace_id = tracking_sessions.workspace_id and m.user_id = tracking_sessions.user_id)
              or exists (select 1 from public.workspaces w where w.id = tracking_sessions.workspace_id and w.owner_id = tracking_sessions.user_id)));
create policy sessions_update on public.tracking_sessions for update to authenticated
  using (user_id = (select auth.uid())
         and (exists (select 1 from public.workspace_members m where m.workspace_id = tracking_sessions.workspace_id and m.user_id = tracking_sessions.user_id)
              or exists (select 1 from public.workspaces w where w.id = tracking_sessions.workspace_id and w.owner_id = tracking_sessions.user_id)))
  with check (user_id = (select auth.uid())
         and (exists (select 1 from public.workspace_members m where m.workspace_id = tracking_sessions.workspace_id and m.user_id = tracking_sessions.user_id)
              or exists (select 1 from public.workspaces w where w.id = tracking_sessions.workspace_id and w.owner_id = tracking_sessions.user_id)));
create policy sessions_delete on public.tracking_sessions for delete to authenticated
  using (user_id = (select auth.uid())
         and (exists (select 1 from public.workspace_members m where m.workspace_id = tracking_sessions.workspace_id and m.user_id = tracking_sessions.user_id)
              or exists (select 1 from public.workspaces w where w.id = tracking_sessions.workspace_id and w.owner_id = tracking_sessions.user_id)));

drop policy blocks_read on public.activity_blocks;
drop policy blocks_insert on public.activity_blocks;
drop policy blocks_update on public.activity_blocks;
drop policy blocks_delete on public.activity_blocks;
create policy blocks_read on public.activity_blocks for select to authenticated
  using (user_id = (select auth.uid()));
create policy blocks_insert on public.activity_blocks for insert to authenticated
  with check (user_id = (select auth.uid())
         and (exists (select 1 from public.workspace_members m where m.workspace_id = activity_blocks.workspace_id and m.user_id = activity_blocks.user_id)
              or exists (select 1 from public.workspaces w where w.id = activity_blocks.workspace_id and w.owner_id = activity_blocks.user_id)));
create policy blocks_update on public.activity_blocks for update to authenticated
  using (user_id = (select auth.uid())
         and (exists (select 1 from public.workspace_members m where m.workspace_id = activity_blocks.workspace_id and m.user_id = activity_blocks.user_id)
              or exists (select 1 from public.workspaces w where w.id = activity_blocks.workspace_id and w.owner_id = activity_blocks.user_id)))
  with check (user_id = (select auth.uid())
         and (exists (select 1 from public.workspace_members m where m.workspace_id = activity_blocks.workspace_id and m.user_id = activity_blocks.user_id)
              or exists (select 1 from public.workspaces w where w.id = activity_blocks.workspace_id and w.owner_id = activity_blocks.user_id)));
create policy blocks_delete on public.activity_blocks for delete to authenticated
  using (user_id = (select auth.uid())
         and (exists (select 1 from public.workspace_members m where m.workspace_id = activity_blocks.workspace_id and m.user_id = activity_blocks.user_id)
              or exists (select 1 from public.workspaces w where w.id = activity_blocks.workspace_id and w.owner_id = activity_blocks.user_id)));

-- screenshots: the member's own, on their own block in a workspace they are
-- still in.
drop policy screenshots_read on public.screenshots;
drop policy screenshots_insert on public.screenshots;
drop policy screenshots_update on public.screenshots;
drop policy screenshots_delete on public.screenshots;
create policy screenshots_read on public.screenshots for select to authenticated
  using (user_id = (select auth.uid())
         and exists (select 1 from public.activity_blocks b
                     where b.id = screenshots.block_id and b.user_id = screenshots.user_id
                       and (exists (select 1 from public.workspace_members m where m.workspace_id = b.workspace_id and m.user_id = b.user_id)
                            or exists (select 1 from public.workspaces w where w.id = b.workspace_id and w.owner_id = b.user_id))));
create policy screenshots_insert on public.screenshots for insert to authenticated
  with check (user_id = (select auth.uid())
         and exists (select 1 from public.activity_blocks b
                     where b.id = screenshots.block_id and b.user_id = screenshots.user_id
                       and (exists (select 1 from public.workspace_members m where m.workspace_id = b.workspace_id and m.user_id = b.user_id)
                            or exists (select 1 from public.workspaces w where w.id = b.workspace_id and w.owner_id = b.user_id))));
create policy screenshots_update on public.screenshots for update to authenticated
  using (user_id = (select auth.uid())
         and exists (select 1 from public.activity_blocks b
                     where b.id = screenshots.block_id and b.user_id = screenshots.user_id
                       and (exists (select 1 from public.workspace_members m where m.workspace_id = b.workspace_id and m.user_id = b.user_id)
                            or exists (select 1 from public.workspaces w where w.id = b.workspace_id and w.owner_id = b.user_id))))
  with check (user_id = (select auth.uid())
         and exists (select 1 from public.activity_blocks b
                     where b.id = screenshots.block_id and b.user_id = screenshots.user_id
                       and (exists (select 1 from public.workspace_members m where m.workspace_id = b.workspace_id and m.user_id = b.user_id)
                            or exists (select 1 from public.workspaces w where w.id = b.workspace_id and w.owner_id = b.user_id))));
create policy screenshots_delete on public.screenshots for delete to authenticated
  using (user_id = (select auth.uid())
         and exists (select 1 from public.activity_blocks b
                     where b.id = screenshots.block_id and b.user_id = screenshots.user_id
                       and (exists (select 1 from public.workspace_members m where m.workspace_id = b.workspace_id and m.user_id = b.user_id)
                            or exists (select 1 from public.workspaces w where w.id = b.workspace_id and w.owner_id = b.user_id))));

-- tracking_consents: insert-only, the member's own.
drop policy consents_read on public.tracking_consents;
drop policy consents_insert on public.tracking_consents;
create policy consents_read on public.tracking_consents for select to authenticated
  using (user_id = (select auth.uid()));
create policy consents_insert on public.tracking_consents for insert to authenticated
  with check (user_id = (select auth.uid()));

-- Storage. Screenshots: uploaded by the member, in the folder of their own
-- block in a workspace they are still in. Logos: seen by the workspace's
-- members when its owner uploaded them, written by the owner. Avatars: the
-- member's own folder.
drop policy "screenshots: read own" on storage.objects;
drop policy "screenshots: add own" on storage.objects;
drop policy "screenshots: replace own" on storage.objects;
drop policy "screenshots: delete own" on storage.objects;
create policy "screenshots: read own" on storage.objects for select to authenticated
  using (bucket_id = 'screenshots' and owner_id = (select auth.uid())::text
         and exists (select 1 from public.activity_blocks b
                     where b.id = private.first_folder_uuid(objects.name) and b.user_id = (select auth.uid())
                       and (exists (select 1 from public.workspace_members m where m.workspace_id = b.workspace_id and m.user_id = b.user_id)
                            or exists (select 1 from public.workspaces w where w.id = b.workspace_id and w.owner_id = b.user_id))));
create policy "screenshots: add own" on storage.objects for insert to authenticated
  with check (bucket_id = 'screenshots' and owner_id = (select auth.uid())::text
              and exists (select 1 from public.activity_blocks b
                     where b.id = private.first_folder_uuid(objects.name) and b.user_id = (select auth.uid())
                       and (exists (select 1 from public.workspace_members m where m.workspace_id = b.workspace_id and m.user_id = b.user_id)
                            or exists (select 1 from public.workspaces w where w.id = b.workspace_id and w.owner_id = b.user_id))));
create policy "screenshots: replace own" on storage.objects for update to authenticated
  using (bucket_id = 'screenshots' and owner_id = (select auth.uid())::text
         and exists (select 1 from public.activity_blocks b
                     where b.id = private.first_folder_uuid(objects.name) and b.user_id = (select auth.uid())
                       and (exists (select 1 from public.workspace_members m where m.workspace_id = b.workspace_id and m.user_id = b.user_id)
                            or exists (select 1 from public.workspaces w where w.id = b.workspace_id and w.owner_id = b.user_id))))
  with check (bucket_id = 'screenshots' and owner_id = (select auth.uid())::text
              and exists (select 1 from public.activity_blocks b
                     where b.id = private.first_folder_uuid(objects.name) and b.user_id = (select auth.uid())
                       and (exists (select 1 from public.workspace_members m where m.workspace_id = b.workspace_id and m.user_id = b.user_id)
                            or exists (select 1 from public.workspaces w where w.id = b.workspace_id and w.owner_id = b.user_id))));
create policy "screenshots: delete own" on storage.objects for delete to authenticated
  using (bucket_id = 'screenshots' and owner_id = (select auth.uid())::text
         and exists (select 1 from public.activity_blocks b
                     where b.id = private.first_folder_uuid(objects.name) and b.user_id = (select auth.uid())
                       and (exists (select 1 from public.workspace_members m where m.workspace_id = b.workspace_id and m.user_id = b.user_id)
                            or exists (select 1 from public.workspaces w where w.id = b.workspace_id and w.owner_id = b.user_id))));

drop policy "workspace-logos: read as member" on storage.objects;
drop policy "workspace-logos: add as owner" on storage.objects;
drop policy "workspace-logos: replace as owner" on storage.objects;
drop policy "workspace-logos: delete as owner" on storage.objects;
create policy "workspace-logos: read as member" on storage.objects for select to authenticated
  using (bucket_id = 'workspace-logos'
         and private.first_folder_uuid(objects.name) = any ((select private.my_workspaces())::uuid[])
         and exists (select 1 from public.workspaces w
                     where w.id = private.first_folder_uuid(objects.name) and w.owner_id::text = objects.owner_id));
create policy "workspace-logos: add as owner" on storage.objects for insert to authenticated
  with check (bucket_id = 'workspace-logos'
              and private.first_folder_uuid(objects.name) = any ((select private.my_owned_workspaces())::uuid[])
              and owner_id = (select auth.uid())::text);
create policy "workspace-logos: replace as owner" on storage.objects for update to authenticated
  using (bucket_id = 'workspace-logos'
         and private.first_folder_uuid(objects.name) = any ((select private.my_owned_workspaces())::uuid[])
         and owner_id = (select auth.uid())::text)
  with check (bucket_id = 'workspace-logos'
              and private.first_folder_uuid(objects.name) = any ((select private.my_owned_workspaces())::uuid[])
              and owner_id = (select auth.uid())::text);
create policy "workspace-logos: delete as owner" on storage.objects for delete to authenticated
  using (bucket_id = 'workspace-logos'
         and private.first_folder_uuid(objects.name) = any ((select private.my_owned_workspaces())::uuid[])
         and owner_id = (select auth.uid())::text);

drop policy "avatars: add own" on storage.objects;
drop policy "avatars: replace own" on storage.objects;
drop policy "avatars: delete own" on storage.objects;
create policy "avatars: add own" on storage.objects for insert to authenticated
  with check (bucket_id = 'avatars' and private.first_folder_uuid(objects.name) = (select auth.uid())
              and owner_id = (select auth.uid())::text);
create policy "avatars: replace own" on storage.objects for update to authenticated
  using (bucket_id = 'avatars' and private.first_folder_uuid(objects.name) = (select auth.uid()))
  with check (bucket_id = 'avatars' and private.first_folder_uuid(objects.name) = (select auth.uid())
              and owner_id = (select auth.uid())::text);
create policy "avatars: delete own" on storage.objects for delete to authenticated
  using (bucket_id = 'avatars' and private.first_folder_uuid(objects.name) = (select auth.uid()));
