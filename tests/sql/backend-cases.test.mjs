// The shared backend cases (tests/backend/cases.mjs) on the Supabase
// migrations, through SQL shaped like the statements the hosted API runs for
// each request. scripts/test-sql runs this with PGHOST/PGPORT/PGDATABASE set
// to its throwaway cluster; each case runs in one transaction that is rolled back.
import { spawnSync } from 'node:child_process';

import { MEMBERS } from '../backend/cases.mjs';
import { errorKind, runCases } from '../backend/run.mjs';

// SQL text literal.
const lit = (v) => `'${String(v).replaceAll("'", "''")}'`;
const ident = (name) => {
  if (!/^[a-z_]+$/.test(name)) throw new Error(`bad name ${name}`);
  return name;
};
const keysOf = (rows) => [...new Set(rows.flatMap((r) => Object.keys(r)))].map(ident);
const where = (w = {}) => {
  const parts = Object.entries(w).map(([k, v]) => `t.${ident(k)} = ${lit(v)}`);
  return parts.length ? `where ${parts.join(' and ')}` : '';
};

// Rows as PostgREST inserts them: the JSON body read as records of the table.
function insertSql(table, rows, conflict) {
  const cols = keysOf(rows).join(', ');
  let sql = `insert into public.${ident(table)} (${cols}) select ${cols} from jsonb_populate_recordset(null::public.${ident(table)}, ${lit(JSON.stringify(rows))})`;
  if (conflict) {
    const set = keysOf(rows).map((c) => `${c} = excluded.${c}`).join(', ');
    sql += ` on conflict (${conflict.split(',').map(ident).join(', ')}) do update set ${set}`;
  }
  return sql;
}

function stepSql(s) {
  if (s.select) {
    const fields = s.columns.map((c) => `${lit(c)}, t.${ident(c)}`).join(', ');
    return [s.as, `select coalesce(jsonb_agg(jsonb_build_object(${fields})), '[]') from public.${ident(s.select)} t ${where(s.where)}`];
  }
  if (s.upsert) return [s.as, `with w as (${insertSql(s.upsert, s.rows, s.onConflict)} returning 1) select to_jsonb(count(*)) from w`];
  if (s.insert) return [s.as, `with w as (${insertSql(s.insert, s.rows)} returning 1) select to_jsonb(count(*)) from w`];
  if (s.delete) return [s.as, `with w as (delete from public.${ident(s.delete)} t ${where(s.where)} returning 1) select to_jsonb(count(*)) from w`];
  if (s.update) {
    const set = Object.keys(s.set).map(ident)
      .map((c) => `${c} = (jsonb_populate_record(null::public.${ident(s.update)}, ${lit(JSON.stringify(s.set))})).${c}`).join(', ');
    return [s.as, `with w as (update public.${ident(s.update)} t set ${set} ${where(s.where)} returning 1) select to_jsonb(count(*)) from w`];
  }
  if (s.rpc === 'mark_away') {
    return [s.as, `select to_jsonb(public.mark_away(${lit(s.args.p_block)}::uuid, ${lit(`{${s.args.p_idx.join(',')}}`)}::integer[]))`];
  }
  if (s.rpc === 'report_error') {
    const args = Object.entries(s.args).map(([k, v]) => `${ident(k)} => ${lit(v)}`).join(', ');
    return [s.as, `select '"ok"'::jsonb from public.report_error(${args})`];
  }
  if (s.rpc === 'my_workspace_totals') {
    return [s.as, `select coalesce(jsonb_agg(to_jsonb(r)), '[]') from public.my_workspace_totals(${lit(s.args.p_workspace)}::uuid) r`];
  }
  if (s.totals) {
    // The totals at a chosen instant: the superuser with the member's claims.
    return [`claims:${s.as}`, `select to_jsonb(r) from private.workspace_totals_at(${lit(s.totals)}::uuid, ${lit(s.at)}::timestamptz) r`];
  }
  throw new Error(`unknown step ${JSON.stringify(s)}`);
}

function fixtureSql(fixture) {
  const users = Object.entries(MEMBERS).map(([tag, id]) => ({ id, email: `${tag}@example.test`, raw_user_meta_data: { tag } }));
  const lines = [`insert into auth.users (id, email, raw_user_meta_data) select id, email, raw_user_meta_data from jsonb_populate_recordset(null::auth.users, ${lit(JSON.stringify(users))});`];
  for (const [table, rows] of Object.entries(fixture)) lines.push(`${insertSql(table, rows)};`);
  return lines.join('\n');
}

// The steps of one case run in one psql session, one answer line each.
function answer(s, out) {
  if (out.error) return errorKind({ sqlstate: out.error });
  return s.select || s.rpc || s.totals ? out.ok : 'ok';
}

const postgres = {
  async answers(fixture, steps) {
    const script = ['\\set ON_ERROR_STOP on', 'begin;', fixtureSql(fixture),
      ...steps.map((s) => {
        const [who, sql] = stepSql(s);
        return `select tests.run(${lit(who)}, ${lit(sql)});`;
      }), 'rollback;'].join('\n');
    const r = spawnSync('psql', ['-X', '-q', '-A', '-t', '--no-psqlrc', '-f', '-'], { input: script, encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`psql failed: ${r.stderr}`);
    const lines = r.stdout.trim().split('\n');
    return steps.map((s, i) => answer(s, JSON.parse(lines[i])));
  },
};

runCases('postgres', postgres);
