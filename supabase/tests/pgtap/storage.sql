-- Storage policies: an object belongs to the first folder of its name (a
-- block id in screenshots, a member id in avatars, a workspace id in
-- workspace-logos); downloads is public and written only by the service.
-- Cases answer rows read or written, or the SQLSTATE, as in row_security.sql.
begin;
\ir ../fixture.sql
insert into storage.objects (bucket_id, name, owner_id) values
  ('screenshots', 'ba000000-0000-4000-8000-000000000001/image.jpg', tests.uid('alice')),
  ('avatars', '11111111-1111-4111-8111-111111111111/photo.jpg', tests.uid('alice')),
  ('workspace-logos', 'aaaaaaaa-0000-4000-8000-000000000001/logo.png', tests.uid('alice')),
  ('downloads', 'latest.json', null);

create temp table cases (n serial, who text, sql text, expected text, what text);
insert into cases (who, sql, expected, what) values
  ('alice', $$select * from storage.objects where bucket_id = 'screenshots'$$, '1', 'screenshots: the owner reads her block''s'),
  ('bob', $$select * from storage.objects where bucket_id = 'screenshots'$$, '0', 'screenshots: another member reads none'),
  ('anon', $$select * from storage.objects where bucket_id = 'screenshots'$$, '0', 'screenshots: anonymous reads none'),
  ('alice', $$insert into storage.objects (bucket_id, name) values ('screenshots', 'ba000000-0000-4000-8000-000000000002/image.jpg')$$, '1', 'screenshots: the owner uploads to her block'),
  ('bob', $$insert into storage.objects (bucket_id, name) values ('screenshots', 'ba000000-0000-4000-8000-000000000002/image.jpg')$$, '42501', 'screenshots: not to another member''s block'),
  ('alice', $$insert into storage.objects (bucket_id, name) values ('screenshots', 'ba000000-0000-4000-8000-00000000ffff/image.jpg')$$, '42501', 'screenshots: not to a block that is not there'),
  ('alice', $$insert into storage.objects (bucket_id, name) values ('screenshots', 'image.jpg')$$, '42501', 'screenshots: not outside a block folder'),
  ('alice', $$insert into storage.objects (bucket_id, name) values ('screenshots', 'not-a-uuid/image.jpg')$$, '42501', 'screenshots: not in a folder that names no block'),
  ('anon', $$insert into storage.objects (bucket_id, name) values ('screenshots', 'ba000000-0000-4000-8000-000000000002/image.jpg')$$, '42501', 'screenshots: anonymous uploads nothing'),
  ('alice', $$update storage.objects set metadata = '{}' where bucket_id = 'screenshots'$$, '1', 'screenshots: the owner replaces hers'),
  ('bob', $$update storage.objects set metadata = '{}' where bucket_id = 'screenshots'$$, '0', 'screenshots: another member replaces none'),
  ('alice', $$update storage.objects set name = 'bb000000-0000-4000-8000-000000000001/image.jpg' where bucket_id = 'screenshots'$$, '42501', 'screenshots: not moved to another member''s block'),
  ('bob', $$delete from storage.objects where bucket_id = 'screenshots'$$, '0', 'screenshots: another member deletes none'),
  ('alice', $$delete from storage.objects where bucket_id = 'screenshots'$$, '1', 'screenshots: the owner deletes hers'),
  ('bob', $$select * from storage.objects where bucket_id = 'avatars'$$, '1', 'avatars: any member sees them'),
  ('anon', $$select * from storage.objects where bucket_id = 'avatars'$$, '0', 'avatars: anonymous does not'),
  ('bob', $$insert into storage.objects (bucket_id, name) values ('avatars', '22222222-2222-4222-8222-222222222222/photo.jpg')$$, '1', 'avatars: a member uploads their own'),
  ('bob', $$insert into storage.objects (bucket_id, name) values ('avatars', '11111111-1111-4111-8111-111111111111/other.jpg')$$, '42501', 'avatars: not another member''s'),
  ('bob', $$update storage.objects set metadata = '{}' where bucket_id = 'avatars'$$, '0', 'avatars: another member''s are not replaced'),
  ('alice', $$update storage.objects set metadata = '{}' where bucket_id = 'avatars'$$, '1', 'avatars: the member replaces their own'),
  ('bob', $$delete from storage.objects where bucket_id = 'avatars'$$, '0', 'avatars: another member''s are not deleted'),
  ('alice', $$delete from storage.objects where bucket_id = 'avatars'$$, '1', 'avatars: the member deletes their own'),
  ('bob', $$select * from storage.objects where bucket_id = 'workspace-logos'$$, '1', 'logos: a member sees the workspace''s'),
  ('carol', $$select * from storage.objects where bucket_id = 'workspace-logos'$$, '0', 'logos: an outsider does not'),
  ('anon', $$select * from storage.objects where bucket_id = 'workspace-logos'$$, '0', 'logos: anonymous does not'),
  ('alice', $$insert into storage.objects (bucket_id, name) values ('workspace-logos', 'aaaaaaaa-0000-4000-8000-000000000001/new.png')$$, '1', 'logos: the owner uploads one'),
  ('bob', $$insert into storage.objects (bucket_id, name) values ('workspace-logos', 'aaaaaaaa-0000-4000-8000-000000000001/new.png')$$, '42501', 'logos: a member uploads none'),
  ('bob', $$update storage.objects set metadata = '{}' where bucket_id = 'workspace-logos'$$, '0', 'logos: a member replaces none'),
  ('alice', $$update storage.objects set metadata = '{}' where bucket_id = 'workspace-logos'$$, '1', 'logos: the owner replaces one'),
  ('bob', $$delete from storage.objects where bucket_id = 'workspace-logos'$$, '0', 'logos: a member deletes none'),
  ('alice', $$delete from storage.objects where bucket_id = 'workspace-logos'$$, '1', 'logos: the owner deletes one'),
  ('anon', $$select * from storage.objects where bucket_id = 'downloads'$$, '1', 'downloads: anyone reads them'),
  ('anon', $$insert into storage.objects (bucket_id, name) values ('downloads', 'latest.json.new')$$, '42501', 'downloads: anonymous publishes nothing'),
  ('alice', $$insert into storage.objects (bucket_id, name) values ('downloads', 'latest.json.new')$$, '42501', 'downloads: members publish nothing'),
  ('alice', $$update storage.objects set metadata = '{}' where bucket_id = 'downloads'$$, '0', 'downloads: members replace nothing'),
  ('alice', $$delete from storage.objects where bucket_id = 'downloads'$$, '0', 'downloads: members delete nothing'),
  ('service', $$insert into storage.objects (bucket_id, name) values ('downloads', 'kelvane-tracker-0.4.4.run')$$, '1', 'downloads: the service publishes a release');

select plan((select count(*)::integer + 2 from cases));
select is(tests.try(who, sql), expected, what) from cases order by n;
select results_eq($$select id, public from storage.buckets order by id$$,
                  $$values ('avatars', false), ('downloads', true), ('screenshots', false), ('workspace-logos', false)$$,
                  'the four buckets, downloads public');
select is(storage.foldername('a/b/c.jpg'), array['a', 'b'], 'an object''s folders are its name''s parts before the file');
select * from finish();
rollback;
