-- Test helpers, loaded after the migrations: act as a member, as the
-- anonymous caller or as the service, the way the API gateway sets a request up.
\set ON_ERROR_STOP on

create schema tests;
grant usage on schema tests to public;

-- Members are made as the sign-up would: a row in auth.users (its profile follows).
create function tests.member(p_id uuid, p_tag text) returns uuid language sql as $$
  insert into auth.users (id, email, raw_user_meta_data)
  values (p_id, p_tag || '@example.test', jsonb_build_object('tag', p_tag, 'name', initcap(p_tag)))
  returning id;
$$;

-- Acts as the member for the rest of the transaction.
create function tests.act_as(p_uid uuid) returns void language plpgsql as $$
begin
  perform set_config('request.jwt.claims',
                     json_build_object('sub', p_uid, 'role', 'authenticated')::text, true);
  perform set_config('role', 'authenticated', true);
end;
$$;

create function tests.act_as_anon() returns void language plpgsql as $$
begin
  perform set_config('request.jwt.claims', '{"role":"anon"}', true);
  perform set_config('role', 'anon', true);
end;
$$;

-- Back to the test's own (superuser) role, with no claims.
create function tests.act_as_admin() returns void language plpgsql as $$
begin
  perform set_config('role', 'none', true);
  perform set_config('request.jwt.claims', '', true);
end;
$$;

-- pgTAP keeps its bookkeeping in temporary tables made by plan(); the API
-- roles must be able to write them while a test acts as them.
create function tests.share_tap_tables() returns void language plpgsql as $$
declare
  r record;
begin
  for r in select c.oid::regclass as rel from pg_class c
           where c.relnamespace = pg_my_temp_schema() and c.relkind in ('r', 'S') loop
    execute format('grant all on %s to anon, authenticated, service_role', r.rel);
  end loop;
  execute format('grant usage on schema %I to anon, authenticated, service_role',
                 (select nspname from pg_namespace where oid = pg_my_temp_schema()));
end;
$$;
grant execute on all functions in schema tests to public;

-- The people of the fixtures by name.
create table tests.people (name text primary key, id uuid);
insert into tests.people values
  ('alice', '11111111-1111-4111-8111-111111111111'),
  ('bob', '22222222-2222-4222-8222-222222222222'),
  ('carol', '33333333-3333-4333-8333-333333333333');
grant select on tests.people to public;

create function tests.uid(p_name text) returns uuid language sql stable as $$
  select id from tests.people where name = p_name;
$$;

-- Acts as 'alice', 'bob', 'carol', 'anon' or 'service' (the service role).
create function tests.act(p_who text) returns void language plpgsql as $$
begin
  if p_who = 'anon' then
    perform tests.act_as_anon();
  elsif p_who = 'service' then
    perform set_config('request.jwt.claims', '{"role":"service_role"}', true);
    perform set_config('role', 'service_role', true);
  else
    perform tests.act_as(tests.uid(p_who));
  end if;
end;
$$;

-- Runs one statement as p_who and answers what happened: the number of rows
-- it read or wrote, or the SQLSTATE it failed with. Whatever it changed is
-- rolled back, so every case starts from the same fixture.
create function tests.try(p_who text, p_sql text) returns text language plpgsql as $$
declare
  n bigint;
  outcome text;
begin
  begin
    perform tests.act(p_who);
    execute p_sql;
    get diagnostics n = row_count;
    raise exception using errcode = 'KT000', message = n::text;
  exception
    when sqlstate 'KT000' then outcome := sqlerrm;
    when others then outcome := sqlstate;
  end;
  perform tests.act_as_admin();
  return outcome;
end;
$$;
grant execute on all functions in schema tests to public;

-- Runs one query as p_who (or, for 'claims:NAME', as the superuser holding
-- NAME's claims) and keeps what it changed; answers {"ok": its one jsonb
-- value} or {"error": SQLSTATE, "message": ...}. The shared backend cases use it.
create function tests.run(p_who text, p_sql text) returns jsonb language plpgsql as $$
declare
  result jsonb;
begin
  begin
    if p_who like 'claims:%' then
      perform set_config('request.jwt.claims',
                         json_build_object('sub', tests.uid(substr(p_who, 8)), 'role', 'authenticated')::text, true);
    else
      perform tests.act(p_who);
    end if;
    execute p_sql into result;
  exception when others then
    perform tests.act_as_admin();
    return jsonb_build_object('error', sqlstate, 'message', sqlerrm);
  end;
  perform tests.act_as_admin();
  return jsonb_build_object('ok', result);
end;
$$;
grant execute on function tests.run(text, text) to public;
