#!/usr/bin/env bash
# The real program on its own X server, driven as a user drives it: over SQLite a statement that
# changes data, a query, a filter, a failing search and Exit; over PostgreSQL the login dialog,
# confirmed (the program runs) and cancelled (the start-up fails with exit code 1).
set -euo pipefail

program=$(readlink -f "${1:?usage: test_program.sh PROGRAM}")
work=$(mktemp -d "${TMPDIR:-/tmp}/kvelorna-x11.XXXXXX")
chmod 755 "$work"  # the database server's own user works below it
xvfb_pid=
program_pid=
pg_bin=
pg_data=
keep_work=

cleanup() {
  set +e
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null
  [ -n "$pg_data" ] && runuser -u postgres -- "$pg_bin/pg_ctl" -D "$pg_data" -m immediate -w stop >/dev/null 2>&1
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work/pg"
  [ -z "$keep_work" ] && rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  keep_work=1
  if import -window root "$work/failure.png" 2>/dev/null; then
    echo "screenshot: $work/failure.png" >&2
  fi
  if [ -s "$work/program.log" ]; then
    echo "program output:" >&2
    cat "$work/program.log" >&2
  fi
  exit 1
}

step() { echo "== $*"; }

# --- the X server and a clean environment --------------------------------------------------------
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -n1 "$work/display")"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
export HOME="$work/home"
mkdir "$HOME"
export LC_ALL=C.UTF-8
export QT_QPA_PLATFORM=xcb
export QT_ACCESSIBILITY=0
export NO_AT_BRIDGE=1
unset XDG_CONFIG_HOME DBENGINE_CONFIG

# --- helpers ---------------------------------------------------------------------------------------
start_program() {  # ALIAS-FILE
  DBENGINE_CONFIG="$1" "$program" >"$work/program.log" 2>&1 &
  program_pid=$!
}

# Prints the id of the visible window whose title is exactly NAME, waiting for it.
wait_window() {  # NAME
  local id
  id=$(timeout 20 xdotool search --sync --onlyvisible --name "^$1\$" 2>/dev/null | head -n1) || true
  [ -n "$id" ] || fail "no window \"$1\""
  echo "$id"
}

window_count() {  # NAME
  xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | wc -l
}

focus() { xdotool windowfocus --sync "$1"; }

# Clicks at a point of a window's client area, as the window's design places its controls.
click_at() {  # WINDOW X Y
  xdotool mousemove --window "$1" "$2" "$3" click 1
  sleep 0.3
}

type_text() { xdotool type --delay 15 "$1"; }

expect_exit() {  # CODE
  local rc=0
  for _ in $(seq 150); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$program_pid" 2>/dev/null && fail "the program did not end"
  wait "$program_pid" || rc=$?
  program_pid=
  [ "$rc" = "$1" ] || fail "exit code $rc, expected $1"
}

# The main window's controls (client coordinates): the button centres of its design.
execute_at="45 340"
search_at="144 340"
filter_at="243 340"
exit_at="571 340"
editor_at="300 80"
# The value dialogs: Button1 ("Пошук" / "Фільтр").
confirm_at="53 60"

# --- SQLite ------------------------------------------------------------------------------------------
step "SQLite: a statement that changes data, a query, a filter, a failing search, Exit"
sqlite3 "$work/goods.db" <<'SQL'
CREATE TABLE goods (id INTEGER PRIMARY KEY, name TEXT NOT NULL, price INTEGER);
INSERT INTO goods VALUES (1, 'bread', 20), (2, 'meat', 250), (3, 'cheese', 180), (4, 'хліб', 22);
SQL
cat >"$work/sqlite.ini" <<INI
[ZIV]
DRIVER=SQLITE
DATABASE NAME=$work/goods.db
INI

start_program "$work/sqlite.ini"
main=$(wait_window "Квелорна")
focus "$main"

# Execute an INSERT: it runs once and an information box says so.
click_at "$main" $editor_at
xdotool key ctrl+a
type_text "INSERT INTO goods (name, price) VALUES ('tea', 60)"
click_at "$main" $execute_at
for _ in $(seq 50); do [ "$(window_count "Квелорна")" -ge 2 ] && break; sleep 0.1; done
[ "$(window_count "Квелорна")" -ge 2 ] || fail "no information box after the INSERT"
[ "$(sqlite3 "$work/goods.db" "SELECT count(*) FROM goods WHERE name = 'tea'")" = 1 ] ||
  fail "the INSERT did not run exactly once"
xdotool key Return
sleep 0.3
[ "$(window_count "Квелорна")" = 1 ] || fail "the information box did not close"

# Execute a query on three lines, then filter by the second column.
focus "$main"
click_at "$main" $editor_at
xdotool key ctrl+a
type_text $'SELECT name, price\nFROM goods\nWHERE price > 0'
click_at "$main" $execute_at
[ "$(window_count 'Помилка!!!')" = 0 ] || fail "the query failed"
xdotool key Tab Right  # from the editor into the grid, then to its second column
click_at "$main" $filter_at
filter=$(wait_window "Фільтр по полю:")
focus "$filter"
type_text "5"
click_at "$filter" $confirm_at
sleep 0.5
[ "$(window_count 'Kvelorna')" = 0 ] || fail "the filter failed"
[ "$(window_count 'Фільтр по полю:')" = 0 ] || fail "the filter dialog is still shown"

# The filter left the query open, so Search asks for a value; an empty one makes the statement
# fail, and the general error display shows it under the program's title.
focus "$main"
click_at "$main" $search_at
search=$(wait_window "Пошук по полю: ")
focus "$search"
xdotool key Tab Return  # to "Пошук" and press it, with the edit box left empty
error=$(wait_window "Kvelorna")
focus "$error"
xdotool key Return
sleep 0.3
[ "$(window_count 'Kvelorna')" = 0 ] || fail "the error display did not close"

# Exit.
focus "$main"
click_at "$main" $exit_at
expect_exit 0

# --- PostgreSQL ---------------------------------------------------------------------------------------
step "PostgreSQL: the login confirmed, then cancelled"
pg_bin=$(pg_config --bindir 2>/dev/null || true)
[ -x "$pg_bin/initdb" ] || pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)
[ -x "$pg_bin/initdb" ] || fail "PostgreSQL server programs not found"
mkdir "$work/pg"
chown postgres: "$work/pg"
pg_data="$work/pg/data"
runuser -u postgres -- "$pg_bin/initdb" -D "$pg_data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 \
  --no-sync >"$work/pg-init.log" 2>&1 || { pg_data=; fail "initdb failed: $(cat "$work/pg-init.log")"; }
started=
for _ in 1 2 3; do
  port=$((20000 + RANDOM % 40000))
  if runuser -u postgres -- "$pg_bin/pg_ctl" -D "$pg_data" -l "$work/pg/server.log" -w -t 60 \
    -o "-k $work/pg -p $port -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null 2>&1; then
    started=1
    break
  fi
done
[ -n "$started" ] || fail "PostgreSQL did not start: $(cat "$work/pg/server.log")"
psql_as() {  # USER DATABASE: runs SQL from stdin
  runuser -u postgres -- "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$work/pg" -p "$port" -U "$1" -d "$2" -f -
}
psql_as postgres postgres <<'SQL' || fail "PostgreSQL set-up failed"
CREATE ROLE root LOGIN;
CREATE DATABASE kvelorna OWNER root;
SQL
psql_as root kvelorna <<'SQL' || fail "PostgreSQL set-up failed"
CREATE TABLE goods (id integer PRIMARY KEY, name text NOT NULL, price integer);
INSERT INTO goods VALUES (1, 'bread', 20), (2, 'хліб', 22);
SQL
cat >"$work/pg.ini" <<INI
[ZIV]
DRIVER=POSTGRESQL
SERVER NAME=127.0.0.1
PORT=$port
DATABASE NAME=kvelorna
USER NAME=root
INI

# Confirmed: the login comes first, the main window only after it. The server trusts local
# connections, so the empty password does.
start_program "$work/pg.ini"
login=$(wait_window "Database Login")
[ "$(window_count "Квелорна")" = 0 ] || fail "the main window is up before the login"
focus "$login"
xdotool key Return
main=$(wait_window "Квелорна")
focus "$main"
click_at "$main" $editor_at
xdotool key ctrl+a
type_text $'SELECT name, price\nFROM goods\nWHERE price > 0'
click_at "$main" $execute_at
[ "$(window_count 'Помилка!!!')" = 0 ] || fail "the query over PostgreSQL failed"
click_at "$main" $search_at
search=$(wait_window "Пошук по полю: ")  # the query is open
focus "$search"
type_text "'bread'"
click_at "$search" $confirm_at
sleep 0.5
[ "$(window_count 'Kvelorna')" = 0 ] || fail "the search over PostgreSQL failed"
focus "$main"
click_at "$main" $exit_at
expect_exit 0

# Cancelled with Esc: the start-up failure display, never the main window, exit code 1.
start_program "$work/pg.ini"
login=$(wait_window "Database Login")
focus "$login"
xdotool key Escape
failure=$(wait_window "Application Error")
[ "$(window_count "Квелорна")" = 0 ] || fail "the main window appeared after a cancelled login"
focus "$failure"
xdotool key Return
expect_exit 1
grep -q "^Exception EDatabaseError in module kvelorna at [0-9A-F]\{8\}\." "$work/program.log" ||
  fail "the start-up failure does not name EDatabaseError"
grep -q "Cannot connect to database 'Baza'\." "$work/program.log" || fail "the failure's message is missing"
[ "$(window_count "Квелорна")" = 0 ] || fail "the main window appeared"

echo "PASS"
