-- The functions under /rest/v1/rpc: totals, mark_away, is_free_mode and
-- report_error, called as the API roles would call them.
begin;
select plan(49);
\ir ../fixture.sql
select tests.share_tap_tables();

-- Time-zone texts read as the tracker's clock reads them.
select is(private.tz_offset_minutes(tz), minutes, format('time zone %L is %s minutes', tz, minutes))
from (values ('UTC+5:30', 330), ('UTC-3:30', -210), ('UTC+0530', 330), ('utc-0330', -210), ('UTC-0:30', -30),
             ('utc+2', 120), ('UTC +5:30', 330), ('UTC + 5:30', 0),
             ('UTC+530', 53 * 60), ('UTC+5:3', 300), ('UTC+12345', 12 * 60 + 34), ('Europe/Berlin', 0), ('', 0), (null, 0)) as t (tz, minutes);

-- Who may call what.
select ok(not has_function_privilege('anon', 'public.my_workspace_totals(uuid)', 'execute'), 'anonymous gets no totals');
select ok(not has_function_privilege('anon', 'public.mark_away(uuid, integer[])', 'execute'), 'anonymous marks nothing away');
select ok(has_function_privilege('anon', 'public.report_error(text, text, text, text, text)', 'execute'), 'anonymous may report errors');
select ok(has_function_privilege('anon', 'public.is_free_mode()', 'execute'), 'anonymous may ask for free mode');
select ok(not has_function_privilege('authenticated', 'private.workspace_totals_at(uuid, timestamptz)', 'execute'), 'the clock of the totals is not the caller''s to choose');

-- Totals at a chosen instant are asked as the superuser holding the member's
-- claims. Alice's two blocks start at 13:30 and 13:40 on Monday 10 March in UTC+5:30.
create function pg_temp.claims(p_who text) returns void language sql as $$
  select tests.act_as_admin();
  select set_config('request.jwt.claims', json_build_object('sub', tests.uid(p_who))::text, true);
$$;
select pg_temp.claims('alice');
select results_eq($$select * from private.workspace_totals_at('aaaaaaaa-0000-4000-8000-000000000001', '2025-03-10T12:00Z')$$,
                  $$values (15::bigint, 15::bigint, 15::bigint)$$, 'totals sum the member''s blocks in whole minutes');
select results_eq($$select * from private.workspace_totals_at('aaaaaaaa-0000-4000-8000-000000000001', '2025-03-11T12:00Z')$$,
                  $$values (0::bigint, 15::bigint, 15::bigint)$$, 'the next day has none, the week and month keep them');
select tests.act('alice');
select is((select count(*)::integer from public.my_workspace_totals('aaaaaaaa-0000-4000-8000-000000000001')), 1,
          'my_workspace_totals answers one row');
select throws_ok($$select * from public.my_workspace_totals('cccccccc-0000-4000-8000-000000000003')$$, '42501',
                 'not a member of this workspace', 'totals of a workspace one is not in are refused');
select throws_ok($$select * from public.my_workspace_totals('99999999-0000-4000-8000-000000000000')$$, '42501',
                 'not a member of this workspace', 'totals of an unknown workspace are refused');
select pg_temp.claims('bob');
select results_eq($$select * from private.workspace_totals_at('aaaaaaaa-0000-4000-8000-000000000001', '2025-03-10T12:00Z')$$,
                  $$values (10::bigint, 10::bigint, 10::bigint)$$, 'a member counts only their own blocks');
select tests.act_as_admin();
update public.workspaces set week_start_day = 9, timezone = 'Asia/Kolkata' where id = 'aaaaaaaa-0000-4000-8000-000000000001';
select pg_temp.claims('alice');
select results_eq($$select * from private.workspace_totals_at('aaaaaaaa-0000-4000-8000-000000000001', '2025-03-16T23:59Z')$$,
                  $$values (0::bigint, 15::bigint, 15::bigint)$$, 'an unknown week start counts weeks from Monday; a named zone is UTC');
select tests.act('alice');

-- mark_away on alice's 600-second block, whose screenshot was taken at 08:04:30.
select is(public.mark_away('ba000000-0000-4000-8000-000000000001', array[1, 2, 2]),
          '{"paths": [], "removed": false, "duration_seconds": 480}', 'cuts each given minute once');
select is((select minutes -> 1 from public.activity_blocks where id = 'ba000000-0000-4000-8000-000000000001'),
          '{"m": 0, "k": 0, "q": [0, 0, 0, 0], "x": true, "a": true}', 'a cut minute is marked away');
select is((select jsonb_array_length(minutes) from public.activity_blocks where id = 'ba000000-0000-4000-8000-000000000001'),
          10, 'a block without minute records gets all ten');
select is(public.mark_away('ba000000-0000-4000-8000-000000000001', array[2])->>'duration_seconds', '480',
          'a minute already cut takes nothing more off');
select is(public.mark_away('ba000000-0000-4000-8000-000000000001', array[4]),
          '{"paths": ["ba000000-0000-4000-8000-000000000001/image.jpg", "ba000000-0000-4000-8000-000000000001/thumb.jpg"], "removed": false, "duration_seconds": 420}',
          'the paths of a screenshot taken in a cut minute are answered');
select is((select count(*)::integer from public.screenshots where block_id = 'ba000000-0000-4000-8000-000000000001'), 0,
          'and its row is gone');
select is(public.mark_away('ba000000-0000-4000-8000-000000000001', '{}'), '{"paths": [], "removed": false, "duration_seconds": 420}',
          'no minutes change nothing');
select throws_ok($$select public.mark_away('bb000000-0000-4000-8000-000000000001', array[1])$$, 'P0002', 'block not found',
                 'another member''s block is answered as one that is not there');
select throws_ok($$select public.mark_away('ba000000-0000-4000-8000-00000000ffff', array[1])$$, 'P0002', 'block not found',
                 'an unknown block is not found');
select throws_ok($$select public.mark_away('ba000000-0000-4000-8000-000000000001', array[10])$$, '22023', null,
                 'a minute index above 9 is refused');
select throws_ok($$select public.mark_away('ba000000-0000-4000-8000-000000000001', array[null]::integer[])$$, '22023', null,
                 'an empty minute index is refused');
-- 300 seconds less four minutes leaves 60; less five leaves none: gone.
select is(public.mark_away('ba000000-0000-4000-8000-000000000002', array[0, 1, 2, 3]) ->> 'duration_seconds', '60',
          'a block with more than 30 s left stays');
select is(public.mark_away('ba000000-0000-4000-8000-000000000002', array[4]),
          '{"paths": [], "removed": true, "duration_seconds": 0}', 'a block left with 30 s or less is removed');
select is((select count(*)::integer from public.activity_blocks where id = 'ba000000-0000-4000-8000-000000000002'), 0,
          'and its row is gone');

-- is_free_mode and report_error, as the anonymous caller too.
select tests.act('anon');
select is(public.is_free_mode(), false, 'free mode is off by default');
select set_config('request.headers', '{"x-kelvane-device": "dev-1", "x-kelvane-device-name": "my%20pc%20%C3%A9", "x-kelvane-os": "linux x86_64"}', true);
select lives_ok($$select public.report_error(p_message => repeat('x', 5000), p_source => 'tracker', p_stack => 'at main.js:1', p_url => '', p_app => 'tracker 0.4.3 Linux')$$,
                'an anonymous report is taken');
select tests.act('bob');
select lives_ok($$select public.report_error(p_message => 'oops')$$, 'a member''s report needs only the message');
select tests.act_as_admin();
update private.settings set free_mode = true;
select tests.act('anon');
select is(public.is_free_mode(), true, 'free mode follows the setting');
select tests.act_as_admin();
select results_eq($$select user_id, length(message), device_id, device_name, device_os from public.error_reports where device_id = 'dev-1' and user_id is null$$,
                  $$values (null::uuid, 2000, 'dev-1', 'my pc é', 'linux x86_64')$$,
                  'the anonymous report is stored cut, with the decoded device headers');
select results_eq($$select user_id, source, message from public.error_reports where message = 'oops'$$,
                  $$values (tests.uid('bob'), '', 'oops')$$, 'a member''s report names the member');
select is(private.percent_decode('100%'), '100%', 'a lone percent sign is kept');

-- Sign-up makes the profile; a change stamps updated_at.
insert into auth.users (id, email, raw_user_meta_data)
values ('44444444-4444-4444-8444-444444444444', 'dana@example.test', '{"tag": "dana", "name": "Dana", "family": "Doe"}');
select results_eq($$select tag, name, family from public.profiles where id = '44444444-4444-4444-8444-444444444444'$$,
                  $$values ('dana', 'Dana', 'Doe')$$, 'a new account gets its profile from the sign-up metadata');
update public.profiles set updated_at = '2000-01-01', color = '#000000' where id = '44444444-4444-4444-8444-444444444444';
select ok((select updated_at > '2000-01-01' from public.profiles where id = '44444444-4444-4444-8444-444444444444'),
          'a changed profile gets a new updated_at');
select * from finish();
rollback;
