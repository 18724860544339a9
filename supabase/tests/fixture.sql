-- Three members: alice owns workspace A, bob is a member of it, carol owns
-- workspace C and is in no other. Each has a session and a block in their
-- workspace; alice's and bob's blocks have a screenshot.
select tests.member(tests.uid('alice'), 'alice');
select tests.member(tests.uid('bob'), 'bob');
select tests.member(tests.uid('carol'), 'carol');

insert into public.workspaces (id, name, owner_id, timezone, week_start_day) values
  ('aaaaaaaa-0000-4000-8000-000000000001', 'Alice Studio', tests.uid('alice'), 'UTC+5:30', 1),
  ('cccccccc-0000-4000-8000-000000000003', 'Carol Co', tests.uid('carol'), 'UTC-3:30', 0);
insert into public.workspace_members (workspace_id, user_id, has_seat) values
  ('aaaaaaaa-0000-4000-8000-000000000001', tests.uid('bob'), true);
insert into public.projects (id, workspace_id, name) values
  ('a1000000-0000-4000-8000-000000000001', 'aaaaaaaa-0000-4000-8000-000000000001', 'Alpha'),
  ('c1000000-0000-4000-8000-000000000001', 'cccccccc-0000-4000-8000-000000000003', 'Gamma');
insert into public.tracking_sessions (id, workspace_id, user_id, started_at) values
  ('5a000000-0000-4000-8000-000000000001', 'aaaaaaaa-0000-4000-8000-000000000001', tests.uid('alice'), '2025-03-10T08:00Z'),
  ('5b000000-0000-4000-8000-000000000001', 'aaaaaaaa-0000-4000-8000-000000000001', tests.uid('bob'), '2025-03-10T08:00Z'),
  ('5c000000-0000-4000-8000-000000000001', 'cccccccc-0000-4000-8000-000000000003', tests.uid('carol'), '2025-03-10T08:00Z');
insert into public.activity_blocks (id, workspace_id, user_id, started_at, duration_seconds, session_id) values
  ('ba000000-0000-4000-8000-000000000001', 'aaaaaaaa-0000-4000-8000-000000000001', tests.uid('alice'), '2025-03-10T08:00Z', 600, '5a000000-0000-4000-8000-000000000001'),
  ('ba000000-0000-4000-8000-000000000002', 'aaaaaaaa-0000-4000-8000-000000000001', tests.uid('alice'), '2025-03-10T08:10Z', 300, '5a000000-0000-4000-8000-000000000001'),
  ('bb000000-0000-4000-8000-000000000001', 'aaaaaaaa-0000-4000-8000-000000000001', tests.uid('bob'), '2025-03-10T08:00Z', 600, '5b000000-0000-4000-8000-000000000001'),
  ('bc000000-0000-4000-8000-000000000001', 'cccccccc-0000-4000-8000-000000000003', tests.uid('carol'), '2025-03-10T08:00Z', 600, '5c000000-0000-4000-8000-000000000001');
insert into public.screenshots (block_id, user_id, image_path, thumb_path, captured_at) values
  ('ba000000-0000-4000-8000-000000000001', tests.uid('alice'), 'ba000000-0000-4000-8000-000000000001/image.jpg', 'ba000000-0000-4000-8000-000000000001/thumb.jpg', '2025-03-10T08:04:30Z'),
  ('bb000000-0000-4000-8000-000000000001', tests.uid('bob'), 'bb000000-0000-4000-8000-000000000001/image.jpg', 'bb000000-0000-4000-8000-000000000001/thumb.jpg', '2025-03-10T08:04:30Z');
insert into public.consent_documents (surface, doc_type, version, content, content_hash, is_active) values
  ('desktop-tracker', 'guide', '3.0', '<p>Guide</p>', 'h3', true);
insert into public.tracking_consents (user_id, device_id, surface, guide_version) values
  (tests.uid('alice'), 'dev-a', 'desktop-first-launch', '3.0');
insert into public.error_reports (user_id, message) values (tests.uid('alice'), 'boom');
