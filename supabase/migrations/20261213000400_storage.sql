-- Storage buckets and who may use their objects. An object belongs to the
-- first folder of its name: a block id in screenshots, a member id in
-- avatars, a workspace id in workspace-logos. downloads is public: the
-- release manifest and installers are read by anyone and written only with
-- the service role.

insert into storage.buckets (id, name, public) values
  ('screenshots', 'screenshots', false),
  ('avatars', 'avatars', false),
  ('workspace-logos', 'workspace-logos', false),
  ('downloads', 'downloads', true)
on conflict (id) do update set public = excluded.public;

-- The first folder of an object name as a uuid; null when it is none.
create function private.first_folder_uuid(p_name text) returns uuid
language plpgsql immutable set search_path = '' as $$
declare
  head text := (storage.foldername(p_name))[1];
begin
  if head is null or head !~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' then
    return null;
  end if;
  return head::uuid;
end;
$$;
revoke all on function private.first_folder_uuid(text) from public;
grant execute on function private.first_folder_uuid(text) to authenticated, service_role;

-- screenshots: objects of the member's own blocks.
create policy "screenshots: read own" on storage.objects for select to authenticated
  using (bucket_id = 'screenshots' and private.owns_block(private.first_folder_uuid(name)));
create policy "screenshots: add own" on storage.objects for insert to authenticated
  with check (bucket_id = 'screenshots' and private.owns_block(private.first_folder_uuid(name)));
create policy "screenshots: replace own" on storage.objects for update to authenticated
  using (bucket_id = 'screenshots' and private.owns_block(private.first_folder_uuid(name)))
  with check (bucket_id = 'screenshots' and private.owns_block(private.first_folder_uuid(name)));
create policy "screenshots: delete own" on storage.objects for delete to authenticated
  using (bucket_id = 'screenshots' and private.owns_block(private.first_folder_uuid(name)));

-- avatars: shown to any signed-in member, written by the member they show.
create policy "avatars: read" on storage.objects for select to authenticated
  using (bucket_id = 'avatars');
create policy "avatars: add own" on storage.objects for insert to authenticated
  with check (bucket_id = 'avatars' and private.first_folder_uuid(name) = auth.uid());
create policy "avatars: replace own" on storage.objects for update to authenticated
  using (bucket_id = 'avatars' and private.first_folder_uuid(name) = auth.uid())
  with check (bucket_id = 'avatars' and private.first_folder_uuid(name) = auth.uid());
create policy "avatars: delete own" on storage.objects for delete to authenticated
  using (bucket_id = 'avatars' and private.first_folder_uuid(name) = auth.uid());

-- workspace-logos: seen by the workspace's members, written by its owner.
create policy "workspace-logos: read as member" on storage.objects for select to authenticated
  using (bucket_id = 'workspace-logos' and private.is_workspace_member(private.first_folder_uuid(name)));
create policy "workspace-logos: add as owner" on storage.objects for insert to authenticated
  with check (bucket_id = 'workspace-logos' and private.is_workspace_owner(private.first_folder_uuid(name)));
create policy "workspace-logos: replace as owner" on storage.objects for update to authenticated
  using (bucket_id = 'workspace-logos' and private.is_workspace_owner(private.first_folder_uuid(name)))
  with check (bucket_id = 'workspace-logos' and private.is_workspace_owner(private.first_folder_uuid(name)));
create policy "workspace-logos: delete as owner" on storage.objects for delete to authenticated
  using (bucket_id = 'workspace-logos' and private.is_workspace_owner(private.first_folder_uuid(name)));

-- downloads: listed by anyone (the public link needs no policy); no writes.
create policy "downloads: read" on storage.objects for select to anon, authenticated
  using (bucket_id = 'downloads');
