#!/usr/bin/env bash
# Start-up faults of the real program, one row each: a missing, unreadable or malformed alias
# file, an unknown driver, no alias ZIV, a server that is down, an SQLite file that is missing or
# no database, a PORT that is no port, an in-memory SQLite name, a driver module missing. Each ends the start-up with the "Application Error" box (closed here with Return)
# naming what is wrong, exit code 1, no crash, and the main window never shown.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/x11lib.sh"
x11_setup startup-faults "$@"
x11_home
export XDG_CONFIG_HOME="$work/config"  # holds no alias file
# The rows' files lie where the unprivileged user of a row run by root may reach them.
shared_dir startup-files files

# --- the alias files of the rows -------------------------------------------------------------------
alias_file() {  # NAME: writes the alias file NAME from stdin, prints its path
  cat >"$files/$1"
  echo "$files/$1"
}

mkdir "$files/a-directory"
mkfifo "$files/a-fifo"
sqlite_alias "$files/good.db" | alias_file unreadable.ini >/dev/null
chmod 000 "$files/unreadable.ini"
sqlite3 "$files/good.db" "CREATE TABLE t (x); INSERT INTO t VALUES (1);"
sqlite_alias "$files/good.db" "this line has no equals sign" | alias_file no-equals.ini >/dev/null
{ sqlite_alias "$files/good.db"; sqlite_alias "$files/good.db"; } | alias_file twice.ini >/dev/null
sqlite_alias "$files/good.db" "$(printf 'COMMENT=%*s' 1048576 x)" | alias_file long-line.ini >/dev/null
printf '[ZIV]\nDRIVER=ORACLE\nDATABASE NAME=shop\n' | alias_file unknown-driver.ini >/dev/null
printf '[OTHER]\nDRIVER=SQLITE\nDATABASE NAME=%s\n' "$files/good.db" | alias_file no-ziv.ini >/dev/null
: | alias_file empty.ini >/dev/null
pg_port=$(closed_port)
server_alias POSTGRESQL "$pg_port" | alias_file pg-down.ini >/dev/null
my_port=$(closed_port)
maria_alias "$my_port" | alias_file mariadb-down.ini >/dev/null
server_alias POSTGRESQL abc | alias_file pg-port-abc.ini >/dev/null
maria_alias 124247 | alias_file mariadb-port-wraps.ini >/dev/null
sqlite_alias ":memory:" | alias_file sqlite-memory.ini >/dev/null
my_port2=$(closed_port)
printf '[ZIV]\nDRIVER=MYSQL\nSERVER NAME=127.0.0.1,127.0.0.1\nPORT=%s,%s\nDATABASE NAME=kvelorna\nUSER NAME=root\n' \
  "$my_port" "$my_port2" | alias_file mariadb-members-down.ini >/dev/null
printf '[ZIV]\nDRIVER=POSTGRESQL\nSERVER NAME=127.0.0.1,127.0.0.1\nPORT=1,2,3\nDATABASE NAME=kvelorna\n' |
  alias_file pg-ports-past-hosts.ini >/dev/null
printf '[ZIV]\nDRIVER=POSTGRESQL\nSERVER NAME=127.0.0.1\nTARGET SESSION=master\nDATABASE NAME=kvelorna\n' |
  alias_file pg-target-unknown.ini >/dev/null
head -c 4096 /dev/urandom >"$files/noise.db"
printf 'SQLite format 3\0 but not really a database\n' >"$files/text.db"
sqlite_alias "$files/noise.db" | alias_file noise.ini >/dev/null
sqlite_alias "$files/text.db" | alias_file text.ini >/dev/null
sqlite_alias "$files/missing.db" | alias_file missing-db.ini >/dev/null
sqlite_alias "$files/no-such-folder/shop.db" | alias_file missing-folder.ini >/dev/null
# The engine library alone, without the driver modules that lie beside it in the build.
engine_lib=$(ldd "$program" | awk '/libkvelorna-engine/ { print $3 }')
[ -f "$engine_lib" ] || fail "the program's engine library is not found"
mkdir "$files/no-modules"
cp "$engine_lib" "$files/no-modules/"

# --- the rows ---------------------------------------------------------------------------------------
# name | DBENGINE_CONFIG (empty: the default place, under XDG_CONFIG_HOME) | run as (self: the
# test's own user; stopped: a user whom a missing permission stops) | login dialog first (yes/no)
# | the failure's message, or its start (\n for a line break; the start-up failure display adds
# the closing full stop) | more environment of the program (optional)
init='An error occurred while initializing the database engine: '
rows=$(cat <<ROWS
alias file missing|$files/none.ini|self|no|$init\$2C01\n$files/none.ini\nNo such file.
alias file at its default place missing||self|no|$init\$2C01\n$XDG_CONFIG_HOME/dbengine/aliases.ini\nNo such file.
alias file a directory|$files/a-directory|self|no|$init\$2C02\n$files/a-directory\nNot a regular file.
alias file a FIFO|$files/a-fifo|self|no|$init\$2C02\n$files/a-fifo\nNot a regular file.
alias file without read permission|$files/unreadable.ini|stopped|no|$init\$2C02\n$files/unreadable.ini\nPermission denied.
a line without '='|$files/no-equals.ini|self|no|$init\$2C03\n$files/no-equals.ini:4: line without '='.
a section twice|$files/twice.ini|self|no|$init\$2C03\n$files/twice.ini:4: section [ZIV] named twice.
a line of 1 MB|$files/long-line.ini|self|no|$init\$2C03\n$files/long-line.ini:4: line longer than 64 KiB.
an empty alias file|$files/empty.ini|self|no|Unknown database\nBaza.
an unknown driver|$files/unknown-driver.ini|self|no|$init\$2C04\n$files/unknown-driver.ini:2: unknown driver 'ORACLE'.
no alias ZIV|$files/no-ziv.ini|self|no|Unknown database\nBaza.
PostgreSQL server down|$files/pg-down.ini|self|no|Cannot open the database\nconnection to server at "127.0.0.1", port $pg_port failed: Connection refused
MariaDB server down, after the login|$files/mariadb-down.ini|self|yes|Cannot open the database\nCan't connect to server on '127.0.0.1'
PostgreSQL PORT not a number|$files/pg-port-abc.ini|self|no|Cannot open the database\nPORT must be a whole number from 1 to 65535: abc.
MariaDB PORT past 65535, after the login|$files/mariadb-port-wraps.ini|self|yes|Cannot open the database\nPORT must be a whole number from 1 to 65535: 124247.
MariaDB, every member of a list down, after the login|$files/mariadb-members-down.ini|self|yes|Cannot open the database\n127.0.0.1:$my_port: Can't connect to server on '127.0.0.1'
PostgreSQL, more ports than hosts|$files/pg-ports-past-hosts.ini|self|no|Cannot open the database\nPORT must list one port for all hosts of SERVER NAME or one per host: 3 ports for 2 hosts.
PostgreSQL, an unknown TARGET SESSION|$files/pg-target-unknown.ini|self|no|Cannot open the database\nTARGET SESSION must be one of any, read-write, read-only, primary, standby, prefer-standby: master.
SQLite in memory|$files/sqlite-memory.ini|self|no|Cannot open the database\nDATABASE NAME must be the path of a database file: :memory:.
SQLite file of random bytes|$files/noise.ini|self|no|Cannot open the database\nfile is not a database\nDatabase file: $files/noise.db.
SQLite file with a text in it|$files/text.ini|self|no|Cannot open the database\nfile is not a database\nDatabase file: $files/text.db.
SQLite file missing|$files/missing-db.ini|self|no|Cannot open the database\nunable to open database file\nDatabase file: $files/missing.db.
SQLite file in a missing folder|$files/missing-folder.ini|self|no|Cannot open the database\nunable to open database file\nDatabase file: $files/no-such-folder/shop.db.
PostgreSQL driver module missing|$files/pg-down.ini|self|no|Driver library cannot be loaded\n$files/no-modules/kvelorna/drivers/kvelorna-driver-postgresql.so: cannot open shared object file|LD_LIBRARY_PATH=$files/no-modules
ROWS
)

# A missing read permission stops every user but root. A test run by root tries it as the user
# nobody, on a copy of the program and its engine library in a directory of their own (the build
# may lie below directories nobody may not enter), with copies of the sanitizers' suppressions
# beside them for the same reason; any other user tries it as themself.
stopped_program=$program
stopped_runner=()
if is_root; then
  shared_dir startup-program copy
  cp "$program" "$engine_lib" "$copy/"
  stopped_program="$copy/$(basename "$program")"
  sanitizer_options_in "$copy"
  stopped_runner=(runuser -u nobody -- env -u XDG_CONFIG_HOME HOME=/tmp XDG_RUNTIME_DIR= LD_LIBRARY_PATH="$copy"
                  "${sanitizer_env[@]}")
  for dir in "$copy" "$files"; do
    runuser -u nobody -- test -x "$dir" || fail "the user nobody cannot reach $dir"
  done
  step "a missing read permission is tried as the user nobody, on a copy of the program in $copy"
else
  step "a missing read permission is tried as $(id -un), the test's own user"
fi

# A row's fault: says what, and ends the program if it still runs.
row_fault() {  # WHAT
  echo "$1"
  if [ -n "$program_pid" ]; then
    kill "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
  fi
  program_pid=
}

# Drives one row; prints what went wrong and returns 1 on a fault. The program is the shell's own
# child, so the exit code is waited for here, not in a subshell.
run_row() {  # CONFIG USER LOGIN EXPECTED LOG [VAR=VALUE]
  local config=$1 user=$2 login=$3 expected=$4 log=$5 extra=${6:-} dialog box rc=0
  if [ "$user" = self ]; then
    env $extra DBENGINE_CONFIG="$config" "$program" >"$log" 2>&1 &
  else
    "${stopped_runner[@]}" env $extra DBENGINE_CONFIG="$config" "$stopped_program" >"$log" 2>&1 &
  fi
  program_pid=$!
  if [ "$login" = yes ]; then
    dialog=$(find_window 'Database Login')
    [ -n "$dialog" ] || { row_fault "no login dialog"; return 1; }
    focus "$dialog"
    xdotool key Return
  fi
  box=$(find_window 'Application Error')
  [ -n "$box" ] || { row_fault "no \"Application Error\" box"; return 1; }
  [ "$(window_count "Квелорна")" = 0 ] || { row_fault "the main window is shown"; return 1; }
  [ "$(window_count "Database Login")" = 0 ] || { row_fault "a login dialog is shown"; return 1; }
  focus "$box"
  xdotool key Return
  for _ in $(seq 100); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$program_pid" 2>/dev/null && { row_fault "the program did not end"; return 1; }
  wait "$program_pid" || rc=$?
  program_pid=
  [ "$rc" = 1 ] || { row_fault "exit code $rc, expected 1"; return 1; }
  grep -q "^Exception EDBEngineError in module kvelorna at [0-9A-F]\{8\}\." "$log" ||
    { row_fault "no engine failure in the output"; return 1; }
  # The message follows the first line of the box's text.
  local message
  message=$(sed -n '/^Exception /,$p' "$log" | sed 1d)
  expected=$(printf '%b' "$expected")
  case "$message" in
    "$expected"*) ;;
    *) row_fault "the failure says \"$message\", expected \"$expected\""; return 1 ;;
  esac
  ! grep -q -E 'Sanitizer|runtime error' "$log" || { row_fault "a sanitizer report"; return 1; }
}

failures=0
while IFS='|' read -r name config user login expected extra; do
  [ -z "$name" ] && continue
  step "$name"
  log="$work/row.log"
  if ! why=$(run_row "$config" "$user" "$login" "$expected" "$log" "$extra" </dev/null); then
    echo "FAIL ($name): $why" >&2
    echo "--- output of the program:" >&2
    head -c 4000 "$log" >&2
    echo >&2
    failures=$((failures + 1))
  fi
  # What the box said, for the record.
  sed -n '/^Exception /,$p' "$log" | head -n 4 | sed 's/^/   /'
done <<<"$rows"

[ "$failures" = 0 ] || fail "$failures of the rows failed"
[ -e "$files/missing.db" ] && fail "opening created the missing SQLite file"
echo "PASS"
