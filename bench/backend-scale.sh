#!/usr/bin/env bash
# The backend at a large company's scale: a throwaway PostgreSQL 15 cluster
# with the Supabase shim, the migrations and a generated population
# (bench/backend-scale/population.sql), then pgbench over every request the
# tracker makes of the tables, each sent the way PostgREST sends it (its
# settings query with the role and the member's JWT claims, then its
# statement, in one transaction) once through row-level security as
# `authenticated` and once as the tables' owner. Prints each request's
# transactions a second on both sides at each client count, the ratio and
# PASS/ABOVE (writes ≤ 1.3×, reads ≤ 1.5×), the plans of the statements
# with the policy functions' calls per statement, and how many members
# tracking at once (one live push per 12 s) the server holds.
#
# Settings (environment):
#   BENCH_BACKEND_BLOCKS      history blocks in all (19500000: with 200
#                             workspaces and 10,000 members, about 34 GB with
#                             a screenshot row a block, 15 minutes to build);
#                             a short run takes a fraction, e.g. 1000000
#   BENCH_BACKEND_MEMBERS     members (10000); BENCH_BACKEND_WORKSPACES (200)
#   BENCH_BACKEND_SECONDS     seconds per pgbench run (5)
#   BENCH_BACKEND_CLIENTS     client counts ("1 8 32")
#   BENCH_BACKEND_CPUS        CPUs the server is held to (2), as on a 2-core
#                             database server; 0 leaves it on all of them
#   BENCH_BACKEND_UNTIL       load only the migrations whose file names sort
#                             at or before this one (the figures of an older
#                             schema, e.g. 20261214000100_hardening.sql)
#   BENCH_BACKEND_DIR         where the cluster lives (${TMPDIR:-/tmp})
#   BENCH_BACKEND_KEEP        set: leave the stopped cluster's folder behind
# Runs as root like scripts/test-sql: the server as the postgres user.
set -euo pipefail
cd "$(dirname "$0")/.."

PG_BIN="${PG_BIN:-/usr/lib/postgresql/15/bin}"
BLOCKS="${BENCH_BACKEND_BLOCKS:-19500000}"
MEMBERS="${BENCH_BACKEND_MEMBERS:-10000}"
WORKSPACES="${BENCH_BACKEND_WORKSPACES:-200}"
RUN_SECONDS="${BENCH_BACKEND_SECONDS:-5}"
CLIENTS="${BENCH_BACKEND_CLIENTS:-1 8 32}"
CPUS="${BENCH_BACKEND_CPUS:-2}"
UNTIL="${BENCH_BACKEND_UNTIL:-}"
WRITE_GOAL=1.3
READ_GOAL=1.5
PUSH_EVERY=12
MEMBERS_GOAL=20000

for n in "$BLOCKS" "$MEMBERS" "$WORKSPACES" "$RUN_SECONDS" "$CPUS"; do
  [[ "$n" =~ ^[0-9]+$ ]] || { echo "backend-scale: settings must be whole numbers, got '$n'" >&2; exit 2; }
done
(( MEMBERS > WORKSPACES && WORKSPACES >= 2 )) || { echo "backend-scale: needs more members than workspaces, and two workspaces" >&2; exit 2; }
[[ -x "$PG_BIN/pg_ctl" && -x "$PG_BIN/pgbench" ]] \
  || { echo "backend-scale: no PostgreSQL 15 with pgbench in $PG_BIN (scripts/install-deps installs it)" >&2; exit 2; }

as_server=()
if [[ $(id -u) == 0 ]]; then
  id postgres >/dev/null 2>&1 || { echo "backend-scale: running as root needs the postgres user" >&2; exit 2; }
  as_server=(runuser -u postgres --)
fi

base="${BENCH_BACKEND_DIR:-${TMPDIR:-/tmp}}"
# About 1.8 kB a block with its screenshot row and indexes, and room for the WAL.
need_kb=$(( BLOCKS * 18 / 10 + 4 * 1024 * 1024 ))
free_kb=$(df -Pk "$base" | awk 'NR == 2 { print $4 }')
if (( free_kb < need_kb )); then
  echo "backend-scale: $BLOCKS blocks need about $(( need_kb / 1024 / 1024 )) GiB in $base, which has $(( free_kb / 1024 / 1024 )) GiB free;" \
       "set BENCH_BACKEND_BLOCKS lower or BENCH_BACKEND_DIR elsewhere" >&2
  exit 2
fi

dir="$(mktemp -d "$base/kelvane-bench-pg.XXXXXX")"
chmod 755 "$dir"
mkdir "$dir/data" "$dir/socket" "$dir/log" "$dir/scripts"
[[ ${#as_server[@]} -eq 0 ]] || chown postgres: "$dir/data" "$dir/socket" "$dir/log"
stop() {
  "${as_server[@]}" "$PG_BIN/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
  [[ -n "${BENCH_BACKEND_KEEP:-}" ]] || rm -rf "$dir"
}
trap stop EXIT
trap 'exit 130' INT TERM

# The server held to CPUS of the CPUs this process may use.
pin=()
all_cpus=$(nproc)
if (( CPUS > 0 && CPUS < all_cpus )) && command -v taskset >/dev/null; then
  cpu_list=$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' \
    | awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }' | head -n "$CPUS" | paste -sd,)
  pin=(taskset -c "$cpu_list")
  server_cpus="$CPUS of this machine's $all_cpus CPUs ($cpu_list)"
else
  server_cpus="all $all_cpus CPUs of this machine"
fi

export PGHOST="$dir/socket" PGPORT="${KELVANE_PG_PORT:-54339}" PGUSER=postgres PGDATABASE=kelvane
"${as_server[@]}" "$PG_BIN/initdb" -D "$dir/data" -U postgres --auth=trust --no-sync -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
  || { cat "$dir/initdb.log" >&2; exit 1; }
# Durability is off: the figures are the database's own work per request,
# not this machine's disk. JIT is off as on the hosted service, and function
# calls are counted for the plans below.
server_opts="-c listen_addresses='' -k $dir/socket -p $PGPORT -c max_connections=80 -c shared_buffers=2GB \
 -c fsync=off -c full_page_writes=off -c synchronous_commit=off -c max_wal_size=32GB -c checkpoint_timeout=1h \
 -c maintenance_work_mem=1GB -c work_mem=16MB -c jit=off -c track_functions=all -c timezone=UTC"
"${as_server[@]}" "${pin[@]}" "$PG_BIN/pg_ctl" -D "$dir/data" -l "$dir/log/server.log" -w -t 60 -o "$server_opts" start >/dev/null \
  || { cat "$dir/log/server.log" >&2; exit 1; }

psql_q=(psql -X -q -v ON_ERROR_STOP=1 --no-psqlrc)
"${psql_q[@]}" -d postgres -c 'create database kelvane'
"${psql_q[@]}" -f supabase/tests/shim.sql
loaded=()
for migration in supabase/migrations/*.sql; do
  name=$(basename "$migration")
  [[ -z "$UNTIL" || ! "$name" > "$UNTIL" ]] || continue
  "${psql_q[@]}" -f "$migration"
  loaded+=("$name")
done
echo "schema: ${#loaded[@]} migrations, the last ${loaded[-1]}"
echo "server: PostgreSQL $("${psql_q[@]}" -Atc 'show server_version' | cut -d' ' -f1) on $server_cpus; pgbench on the rest"

today=$(date -u +%F)
started=$SECONDS
"${psql_q[@]}" -v members="$MEMBERS" -v workspaces="$WORKSPACES" -v blocks="$BLOCKS" -v today="$today" \
  -f bench/backend-scale/population.sql
"${psql_q[@]}" -c 'vacuum (analyze)'
read -r n_blocks size < <("${psql_q[@]}" -Atc "select count(*), pg_size_pretty(pg_database_size(current_database()))
                                              from public.activity_blocks" | tr '|' ' ')
echo "population: $WORKSPACES workspaces, $MEMBERS members, $n_blocks blocks with a screenshot row each, $size, built in $(( SECONDS - started )) s"

# ---- the requests -----------------------------------------------------------------------------
# Ids as population.sql makes them, from pgbench's variables.
uuid() { echo "('$1-0000-4000-8000-' || lpad(to_hex($2), 12, '0'))"; }
MEMBER=$(uuid 00000000 ':m::int')
WS=$(uuid aaaaaaaa ':w::int')
LIVE=$(uuid b11e0000 ':m::int')
TODAY_SESSION=$(uuid 5e000000 ':sess::bigint')
# A signed-in member's claims as the Auth service issues them.
CLAIMS="'{\"aud\":\"authenticated\",\"exp\":1798000000,\"iat\":1797996400,\"iss\":\"https://bench.supabase.co/auth/v1\",\"sub\":\"' || $MEMBER || '\",\"email\":\"member' || :m::int || '@example.test\",\"phone\":\"\",\"app_metadata\":{\"provider\":\"email\",\"providers\":[\"email\"]},\"user_metadata\":{\"family\":\"' || :m::int || '\",\"name\":\"Member\",\"tag\":\"member' || :m::int || '\"},\"role\":\"authenticated\",\"aal\":\"aal1\",\"amr\":[{\"method\":\"password\",\"timestamp\":1797996400}],\"session_id\":\"6b4d3f0e-8a51-4c2e-9d7a-0c1f2e3d4b5a\",\"is_anonymous\": false}'"
HEADERS="'{\"accept\":\"*/*\",\"apikey\":\"sb_publishable_bench\",\"content-type\":\"application/json\",\"x-kelvane-device\":\"device-' || :m::int || '\",\"x-kelvane-device-name\":\"workstation\",\"x-kelvane-os\":\"Linux\",\"user-agent\":\"Kelvane Tracker 0.4.3\"}'"
MINUTES='[{"m":41,"k":120,"q":[1,1,1,1]},{"m":38,"k":96,"q":[1,1,1,0]},{"m":12,"k":3,"q":[1,0,0,0]},{"m":55,"k":210,"q":[1,1,1,1]},{"m":47,"k":180,"q":[1,1,1,1]},{"m":0,"k":0,"q":[0,0,0,0]},{"m":23,"k":60,"q":[1,1,0,1]},{"m":31,"k":88,"q":[1,1,1,1]},{"m":29,"k":101,"q":[1,1,1,1]},{"m":44,"k":150,"q":[1,1,1,1]}]'

# One request: PostgREST's settings query, then the statement, in one transaction.
request() { # METHOD PATH STATEMENT
  cat <<EOF
BEGIN;
select set_config('search_path', '"public", "extensions"', true), set_config('role', :role, true), set_config('request.jwt.claims', $CLAIMS, true), set_config('request.method', '$1', true), set_config('request.path', '$2', true), set_config('request.headers', $HEADERS, true), set_config('request.cookies', '{}', true);
$3;
COMMIT;
EOF
}
# A table read with PostgREST's wrapping.
read_of() { # SELECT... (the inner query)
  echo "WITH pgrst_source AS ( $1 ) SELECT null::bigint AS total_result_set, pg_catalog.count(_postgrest_t) AS page_total, coalesce(json_agg(_postgrest_t), '[]') AS body, nullif(current_setting('response.headers', true), '') AS response_headers, nullif(current_setting('response.status', true), '') AS response_status, '' AS response_inserted FROM ( SELECT * FROM pgrst_source ) _postgrest_t"
}
# A write with return=minimal.
write_of() { # INSERT... / UPDATE...
  echo "WITH pgrst_source AS ($1 RETURNING 1) SELECT '' AS total_result_set, pg_catalog.count(_postgrest_t) AS page_total, array[]::text[] AS header, ''::text AS body, nullif(current_setting('response.headers', true), '') AS response_headers, nullif(current_setting('response.status', true), '') AS response_status, '' AS response_inserted FROM (SELECT * FROM pgrst_source) _postgrest_t"
}
# An upsert of a JSON body into TABLE with the given columns and types, merging on CONFLICT.
upsert_of() { # TABLE "col type, ..." CONFLICT BODY
  local cols types sel set
  types=$(echo "$2" | sed -E 's/(^|, )([a-z_]+) /\1"\2" /g')
  cols=$(echo "$2" | sed -E 's/([a-z_]+) [^,]+/"\1"/g')
  sel=$(echo "$2" | sed -E 's/([a-z_]+) [^,]+/"pgrst_body"."\1"/g')
  set=$(echo "$2" | sed -E 's/([a-z_]+) [^,]+/"\1" = EXCLUDED."\1"/g')
  local conflict=""
  [[ -z "$3" ]] || conflict=" ON CONFLICT($(echo "$3" | sed -E 's/([a-z_]+)/"\1"/g')) DO UPDATE SET $set"
  write_of "INSERT INTO \"public\".\"$1\"($cols) SELECT $sel FROM (SELECT ($4)::json AS json_data) pgrst_payload, LATERAL (SELECT $cols FROM json_to_recordset(pgrst_payload.json_data) AS _($types) ) pgrst_body$conflict"
}
rpc_of() { # FUNCTION "param type" BODY
  read_of "SELECT \"pgrst_call\".* FROM (SELECT ($3)::json AS json_data) pgrst_payload, LATERAL (SELECT \"${2%% *}\" FROM json_to_record(pgrst_payload.json_data) AS _(\"${2%% *}\" ${2#* }) LIMIT 1) pgrst_body, LATERAL \"public\".\"$1\"(\"${2%% *}\" := pgrst_body.\"${2%% *}\") pgrst_call"
}
rpc0_of() { # FUNCTION returning a scalar, no arguments
  read_of "SELECT \"pgrst_call\".\"pgrst_scalar\" FROM (SELECT \"public\".\"$1\"() pgrst_scalar) pgrst_call"
}

BLOCK_COLS="active_app text, duration_seconds integer, focus text, gaps jsonb, id uuid, is_complete boolean, is_manual boolean, minutes jsonb, project_id uuid, seq integer, session_id uuid, started_at timestamp with time zone, user_id uuid, workspace_id uuid"
SESSION_COLS="ended_at timestamp with time zone, focus text, id uuid, project_id uuid, started_at timestamp with time zone, user_id uuid, workspace_id uuid"
SHOT_COLS="block_id uuid, captured_at timestamp with time zone, image_path text, thumb_path text"
WS_COLS='"id", "name", "emoji", "logo_url", "workspace_code", "timezone", "week_start_day"'

# The tracker's live push: the block being recorded, every 12 s.
LIVE_BODY="'[{\"id\":\"' || $LIVE || '\",\"workspace_id\":\"' || $WS || '\",\"user_id\":\"' || $MEMBER || '\",\"started_at\":\"' || :day::text || 'T09:00:' || lpad(:ss::text, 2, '0') || '.000Z\",\"focus\":\"\",\"project_id\": null,\"is_manual\": false,\"duration_seconds\":' || :dur::int || ',\"is_complete\": false,\"session_id\":\"' || $TODAY_SESSION || '\",\"seq\":6,\"active_app\":\"Code\",\"gaps\":[],\"minutes\":$MINUTES}]'"
# A finished block: a new block each time (its id and start from the client's own count).
FLIP_BLOCK=$(uuid f11b0000 ':k::bigint')
FLIP_START="(((:day::date + time '12:00') at time zone 'UTC') + :k::bigint * interval '1 microsecond')::text"
FLIP_BODY="'[{\"id\":\"' || $FLIP_BLOCK || '\",\"workspace_id\":\"' || $WS || '\",\"user_id\":\"' || $MEMBER || '\",\"started_at\":\"' || $FLIP_START || '\",\"focus\":\"Reviews\",\"project_id\": null,\"is_manual\": false,\"duration_seconds\":600,\"is_complete\": true,\"session_id\":\"' || $TODAY_SESSION || '\",\"seq\":7,\"active_app\":\"Code\",\"gaps\":[],\"minutes\":$MINUTES}]'"
SESSION_BODY="'[{\"id\":\"' || $TODAY_SESSION || '\",\"workspace_id\":\"' || $WS || '\",\"user_id\":\"' || $MEMBER || '\",\"started_at\":\"' || :day::text || 'T08:00:00.000Z\",\"ended_at\": null,\"focus\":\"Reviews\",\"project_id\": null}]'"
SHOT_BODY="'{\"block_id\":\"' || $FLIP_BLOCK || '\",\"image_path\":\"' || $FLIP_BLOCK || '/image.jpg\",\"thumb_path\":\"' || $FLIP_BLOCK || '/thumb.jpg\",\"captured_at\":\"' || $FLIP_START || '\"}'"

# Statements by name, for the scripts and the plans.
declare -A SQL
SQL[block upsert]=$(upsert_of activity_blocks "$BLOCK_COLS" "workspace_id,user_id,started_at" "$LIVE_BODY")
SQL[finished block upsert]=$(upsert_of activity_blocks "$BLOCK_COLS" "workspace_id,user_id,started_at" "$FLIP_BODY")
SQL[session upsert]=$(upsert_of tracking_sessions "$SESSION_COLS" "id" "$SESSION_BODY")
SQL[screenshot lookup]=$(read_of "SELECT \"public\".\"screenshots\".\"id\" FROM \"public\".\"screenshots\" WHERE \"public\".\"screenshots\".\"block_id\" = ($FLIP_BLOCK)::uuid LIMIT 1 OFFSET 0")
SQL[screenshot insert]=$(upsert_of screenshots "$SHOT_COLS" "" "$SHOT_BODY" | sed 's/json_to_recordset/json_to_record/')
SQL[totals]=$(rpc_of my_workspace_totals "p_workspace uuid" "'{\"p_workspace\":\"' || $WS || '\"}'")
SQL[owned workspaces]=$(read_of "SELECT $(echo "$WS_COLS" | sed -E 's/"([a-z_]+)"/"public"."workspaces"."\1"/g') FROM \"public\".\"workspaces\" WHERE \"public\".\"workspaces\".\"owner_id\" = ($MEMBER)::uuid")
SQL[memberships]=$(read_of "SELECT \"public\".\"workspace_members\".\"has_seat\", row_to_json(\"workspace_members_workspaces_1\".*)::jsonb AS \"workspaces\" FROM \"public\".\"workspace_members\" LEFT JOIN LATERAL ( SELECT $(echo "$WS_COLS" | sed -E 's/"([a-z_]+)"/"workspaces_1"."\1"/g') FROM \"public\".\"workspaces\" AS \"workspaces_1\" WHERE \"workspaces_1\".\"id\" = \"public\".\"workspace_members\".\"workspace_id\" ) AS \"workspace_members_workspaces_1\" ON TRUE WHERE \"public\".\"workspace_members\".\"user_id\" = ($MEMBER)::uuid")
SQL[free mode]=$(rpc0_of is_free_mode)
SQL[active guide]=$(read_of "SELECT \"public\".\"consent_documents\".\"id\", \"public\".\"consent_documents\".\"version\", \"public\".\"consent_documents\".\"content\", \"public\".\"consent_documents\".\"content_hash\" FROM \"public\".\"consent_documents\" WHERE \"public\".\"consent_documents\".\"surface\" = 'desktop-tracker' AND \"public\".\"consent_documents\".\"doc_type\" = 'guide' AND \"public\".\"consent_documents\".\"is_active\" = 'true' LIMIT 1 OFFSET 0")
SQL[consent]=$(read_of "SELECT \"public\".\"tracking_consents\".\"id\" FROM \"public\".\"tracking_consents\" WHERE \"public\".\"tracking_consents\".\"user_id\" = ($MEMBER)::uuid AND \"public\".\"tracking_consents\".\"device_id\" = 'device-' || :m::int AND \"public\".\"tracking_consents\".\"surface\" = 'desktop-first-launch' AND \"public\".\"tracking_consents\".\"guide_version\" = '3.0' LIMIT 1 OFFSET 0")
blocks_between() { # FROM TO (SQL expressions of dates)
  read_of "SELECT \"public\".\"activity_blocks\".* FROM \"public\".\"activity_blocks\" WHERE \"public\".\"activity_blocks\".\"user_id\" = ($MEMBER)::uuid AND \"public\".\"activity_blocks\".\"workspace_id\" = ($WS)::uuid AND \"public\".\"activity_blocks\".\"started_at\" >= (($1)::timestamp at time zone 'UTC') AND \"public\".\"activity_blocks\".\"started_at\" < (($2)::timestamp at time zone 'UTC') ORDER BY \"public\".\"activity_blocks\".\"started_at\" ASC"
}
SQL[day of blocks]=$(blocks_between ":day::date - :back::int" ":day::date - :back::int + 1")
SQL[month of blocks]=$(blocks_between ":day::date - 30" ":day::date")
SQL[open sessions]=$(read_of "SELECT \"public\".\"tracking_sessions\".\"id\", \"public\".\"tracking_sessions\".\"workspace_id\", \"public\".\"tracking_sessions\".\"started_at\" FROM \"public\".\"tracking_sessions\" WHERE \"public\".\"tracking_sessions\".\"user_id\" = ($MEMBER)::uuid AND \"public\".\"tracking_sessions\".\"ended_at\" IS NULL")
SQL[session blocks]=$(read_of "SELECT \"public\".\"activity_blocks\".\"id\", \"public\".\"activity_blocks\".\"started_at\", \"public\".\"activity_blocks\".\"duration_seconds\", \"public\".\"activity_blocks\".\"is_complete\", \"public\".\"activity_blocks\".\"seq\" FROM \"public\".\"activity_blocks\" WHERE \"public\".\"activity_blocks\".\"session_id\" = ($TODAY_SESSION)::uuid ORDER BY \"public\".\"activity_blocks\".\"started_at\" ASC")
SQL[link ping]=$(read_of "SELECT \"public\".\"profiles\".\"id\" FROM \"public\".\"profiles\" LIMIT 1 OFFSET 0")

# Each bench script: the page action, its requests in order. Each client
# plays its own members, as each member's tracker sends one request at a
# time: two clients never write the same member's rows at once.
member_vars() {
  cat <<EOF
\\set m 1 + :client_id + :clients * random(0, ($MEMBERS - 1 - :client_id) / :clients)
\\set w (:m - 1) % $WORKSPACES + 1
\\set sess 999999 * $MEMBERS + :m
\\set ss :m % 60
EOF
}
script() { # NAME, then "METHOD PATH|statement name" pairs
  local name=$1 f="$dir/scripts/$1.pgbench"
  shift
  member_vars >"$f"
  case "$name" in
    push) echo '\set dur random(1, 600)' >>"$f" ;;
    flip) echo '\set seq :seq + 1' >>"$f"; echo '\set k (:run * 64 + :client_id) * 1000000 + :seq' >>"$f" ;;
    day) echo "\\set back random(1, $(( (BLOCKS / MEMBERS + 47) / 48 )))" >>"$f" ;;
  esac
  for r in "$@"; do
    request "${r%% *}" "$(echo "${r#* }" | cut -d'|' -f1)" "${SQL[${r#*|}]}" >>"$f"
  done
}
script push "POST /activity_blocks|block upsert"
script flip "POST /tracking_sessions|session upsert" "POST /activity_blocks|finished block upsert" \
  "GET /screenshots|screenshot lookup" "POST /screenshots|screenshot insert"
script totals "POST /rpc/my_workspace_totals|totals"
script workspaces "GET /workspaces|owned workspaces" "GET /workspace_members|memberships" "POST /rpc/is_free_mode|free mode"
script consent "GET /consent_documents|active guide" "GET /tracking_consents|consent"
script day "GET /activity_blocks|day of blocks"
script month "GET /activity_blocks|month of blocks"
script sweep "GET /tracking_sessions|open sessions" "GET /activity_blocks|session blocks"
script ping "GET /profiles|link ping"

declare -A WHAT=(
  [push]="live push (block upsert)"
  [flip]="finished block (session, block, screenshot row)"
  [totals]="totals (my_workspace_totals)"
  [workspaces]="workspace list (owned, memberships, free mode)"
  [consent]="consent check (guide, consent row)"
  [day]="a day's blocks"
  [month]="a month's blocks (30 days)"
  [sweep]="crash sweep (open sessions, their blocks)"
  [ping]="link ping (profiles)"
)
ORDER=(push flip totals workspaces consent day month sweep ping)
is_write() { [[ "$1" == push || "$1" == flip ]]; }

# Each run numbered apart, so the finished blocks of one never meet another's.
run=0
tps() { # SCRIPT ROLE CLIENTS SECONDS (run in a subshell: the caller counts runs)
  local out
  out=$("$PG_BIN/pgbench" -n -M prepared -T "$4" -c "$3" -j "$(( $3 < 4 ? $3 : 4 ))" -D role="$2" -D day="$today" -D clients="$3" \
          -D run="$run" -D seq=0 -f "$dir/scripts/$1.pgbench" 2>&1) || { echo "$out" >&2; return 1; }
  echo "$out" | awk '/^tps = / { print $3 }'
}

# ---- the plans ----------------------------------------------------------------------------------
# Each statement as a member sends it, through row-level security, with
# the calls of every function of the schema counted over the statement.
BIG_TABLES='activity_blocks|screenshots|tracking_sessions|tracking_consents|workspace_members|profiles'
plans_ok=1
EXPLAIN_MEMBER=$(( MEMBERS / 2 + 1 ))
bound() { # STATEMENT NAME: its text with the explained member's values for pgbench's variables
  local sql=${SQL[$1]} m=$EXPLAIN_MEMBER
  sql=${sql//:m::int/$m}; sql=${sql//:w::int/$(( (m - 1) % WORKSPACES + 1 ))}
  sql=${sql//:sess::bigint/$(( 999999 * MEMBERS + m ))}; sql=${sql//:ss::text/"'$(( m % 60 ))'"}
  sql=${sql//:dur::int/300}; sql=${sql//:k::bigint/999999999}; sql=${sql//:back::int/1}; sql=${sql//:day/"'$today'"}
  echo "$sql"
}
explain() { # NAME [a statement made first, as the owner, in the same transaction]
  local setup="" claims=${CLAIMS//:m::int/$EXPLAIN_MEMBER} out calls
  [[ -z "${2:-}" ]] || setup="$(bound "$2") \\g /dev/null"
  out=$("${psql_q[@]}" -At 2>&1 <<EOF
begin;
select set_config('request.jwt.claims', $claims, true) \g /dev/null
$setup
select set_config('role', 'authenticated', true) \g /dev/null
explain (analyze, costs off, timing off, summary off) $(bound "$1");
select coalesce(string_agg(n.nspname || '.' || p.proname || ' ×' || pg_stat_get_xact_function_calls(p.oid), ', ' order by 1), 'none')
from pg_proc p join pg_namespace n on n.oid = p.pronamespace
where n.nspname in ('private', 'public', 'auth') and pg_stat_get_xact_function_calls(p.oid) > 0;
rollback;
EOF
) || { echo "  -- $1: the plan failed"; echo "$out" | sed 's/^/     /'; plans_ok=0; return 0; }
  calls=$(echo "$out" | tail -n 1)
  echo "  -- $1 (function calls: ${calls:-none})"
  echo "$out" | sed '$d' | sed 's/^/     /'
  if echo "$out" | grep -Eq "Seq Scan on ($BIG_TABLES)\b"; then
    echo "     ^ ABOVE: a sequential scan of a large table"; plans_ok=0
  fi
  if echo "$calls" | grep -Eq 'private\.[a-z_]+ ×([2-9]|[0-9]{2,})'; then
    echo "     ^ ABOVE: a function of the policies runs more than once per statement"; plans_ok=0
  fi
}
echo
echo "plans through row-level security, as member $EXPLAIN_MEMBER:"
for name in "block upsert" "finished block upsert" "session upsert" "screenshot lookup" totals \
            "owned workspaces" memberships "free mode" "active guide" consent "day of blocks" "month of blocks" \
            "open sessions" "session blocks" "link ping"; do
  explain "$name"
done
explain "screenshot insert" "finished block upsert"
echo "plans: indexes on the large tables, each policy function once per statement: $([[ $plans_ok == 1 ]] && echo PASS || echo ABOVE)"

# ---- throughput ---------------------------------------------------------------------------------
echo
echo "requests as PostgREST sends them, transactions a second (a page action of several requests counts once),"
echo "$RUN_SECONDS s a run, through row-level security (member) against the same statements as the tables' owner:"
status=0
declare -A RLS_TPS
for name in "${ORDER[@]}"; do
  # A short run first, so both sides meet warm caches and prepared plans.
  run=$(( run + 1 )); tps "$name" authenticated 8 1 >/dev/null || status=1
  for c in $CLIENTS; do
    run=$(( run + 1 )); owner=$(tps "$name" postgres "$c" "$RUN_SECONDS") || { status=1; continue; }
    run=$(( run + 1 )); rls=$(tps "$name" authenticated "$c" "$RUN_SECONDS") || { status=1; continue; }
    RLS_TPS[$name/$c]=$rls
    goal=$READ_GOAL; is_write "$name" && goal=$WRITE_GOAL
    awk -v what="${WHAT[$name]}" -v c="$c" -v rls="$rls" -v owner="$owner" -v goal="$goal" 'BEGIN {
      ratio = owner / rls
      printf "%-50s %2d client%s  member %8.0f/s  owner %8.0f/s  %.2f× (goal ≤ %.1f×) %s\n", what, c, c == 1 ? " " : "s",
             rls, owner, ratio, goal, (ratio <= goal ? "PASS" : "ABOVE") }'
  done
done

# ---- capacity -----------------------------------------------------------------------------------
best_of() { # SCRIPT: its best rate through row-level security over the client counts
  local b=0 c
  for c in $CLIENTS; do b=$(awk -v a="$b" -v t="${RLS_TPS[$1/$c]:-0}" 'BEGIN { print (t > a ? t : a) }'); done
  echo "$b"
}
echo
awk -v tps="$(best_of push)" -v ping="$(best_of ping)" -v every="$PUSH_EVERY" -v goal="$MEMBERS_GOAL" -v cpus="$server_cpus" 'BEGIN {
  members = tps * every
  printf "members tracking at once, one live push each %d s, on %s: %.0f (the best push rate %.0f/s × %d) (goal ≥ %d) %s\n",
         every, cpus, members, tps, every, goal, (members >= goal ? "PASS" : "ABOVE")
  if (ping > 0)
    printf "  with the link ping every 15 s beside it: %.0f\n", 1 / (1 / (every * tps) + 1 / (15 * ping))
}'
exit "$status"
