# The pieces that the tests of the running state share (tests/x11/test_running_*.sh and the other
# tests of a running program), sourced first: x11lib.sh and x11servers.sh with them, the start of
# such a test, the program started with an alias file, statements typed and executed, the small
# window that tells of a run, the boxes, the grid's ink.

source "$(dirname "${BASH_SOURCE[0]}")/x11lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/x11servers.sh"

# The start of such a test: PROGRAM (the test's own argument) on an X server of its own, with a
# work directory, a home and a runtime directory of its own; the clean-up stops the servers too.
running_setup() {  # NAME PROGRAM
  x11_setup "$1" "${2:-}"
  servers_trap
  x11_home
  unset KVELORNA_MEMORY_BUDGET
  need_xlib
}

grid_cell_at="60 202"  # the first row's first data cell

running_title="Виконання запиту"
reading_title="Читання рядків"
error_title="Помилка!!!"
program_title="kvelorna"  # the general error display and the program's own boxes
main_title="Квелорна"     # the main window, and the box after a statement without rows

now_ms() { date +%s%3N; }

# Starts the program on ALIAS-FILE and waits for the main window (confirming the login dialog
# with the alias's user and an empty password when the alias asks for one). Sets main.
start_program() {  # ALIAS-FILE [asks-login]
  DBENGINE_CONFIG="$1" "$program" >"$work/program.log" 2>&1 &
  program_pid=$!
  if [ "${2:-}" = asks-login ]; then
    local login
    login=$(wait_window "Database Login")
    focus "$login"
    xdotool key Return
  fi
  main=$(wait_window "$main_title")
  focus "$main"
  if [ -z "$blank_ink" ]; then
    sleep 0.3  # painted
    blank_ink=$(grid_ink)
  fi
}

is_running() { [ "$(window_count "$running_title")" != 0 ] || [ "$(window_count "$reading_title")" != 0 ]; }

# Waits until the small window that tells of a run shows; prints its id.
wait_running() {  # [TITLE] [SECONDS]
  wait_window "${1:-$running_title}" "${2:-10}"
}

# Waits until no run is told of any more, for at most SECONDS; prints how long it took in ms
# from START-MS. Fails when the run goes on.
wait_idle() {  # START-MS SECONDS WHAT
  local deadline=$((SECONDS + $2))
  while is_running; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$3: still running after $2 s"
    sleep 0.05
  done
  echo $(($(now_ms) - $1))
}

# No box of any kind is up: only the main window shows.
expect_no_box() {  # WHAT
  [ "$(window_count "$error_title")" = 0 ] || fail "$1: the error box «$error_title» showed"
  [ "$(window_count "$program_title")" = 0 ] || fail "$1: a box under the program's title showed"
  [ "$(window_count "$main_title")" = 1 ] || fail "$1: a box under «$main_title» showed"
}

# Waits for the box titled TITLE (a second window under the main window's own title for
# «Квелорна»), closes it with Return.
close_box() {  # TITLE WHAT
  local want=1 box=
  [ "$1" = "$main_title" ] && want=2
  for _ in $(seq 100); do [ "$(window_count "$1")" -ge "$want" ] && break; sleep 0.1; done
  [ "$(window_count "$1")" -ge "$want" ] || fail "$2: no box «$1»"
  box=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | grep -v "^$main\$" | head -n1)
  focus "$box"
  xdotool key Return
  for _ in $(seq 50); do [ "$(window_count "$1")" -lt "$want" ] && break; sleep 0.1; done
  [ "$(window_count "$1")" -lt "$want" ] || fail "$2: the box «$1» did not close"
}

# How much text the grid's data cells show (see x11tool.py); blank_ink is what the grid shows with
# no query open, measured when the program has started.
grid_ink() { xtool ink "$main" 26 195 565 115; }
blank_ink=

expect_rows_shown() {  # WHAT
  local ink
  ink=$(grid_ink)
  [ "$ink" -gt $((blank_ink + 10)) ] || fail "$1: the grid shows no rows (ink $ink, blank $blank_ink)"
}

expect_grid_blank() {  # WHAT
  local ink
  ink=$(grid_ink)
  [ "$ink" -le $((blank_ink + 3)) ] || fail "$1: the grid is not blank (ink $ink, blank $blank_ink)"
}

# The program answers the window manager's ping within a second.
expect_ping() {  # WHAT
  local ms
  ms=$(xtool ping "$main" 1) || fail "$1: the main window does not answer the window manager's ping"
  echo "$ms"
}

exit_program() {
  focus "$main"
  click_at "$main" $exit_at
  expect_exit 0
}

# A PostgreSQL server with the role root (trusted over TCP, so the login's empty password does)
# and its database kvelorna; SQL from stdin is run there as root.
pg_setup() {
  pg_start trust
  { echo "SET ROLE root;"; cat; } | pg_sql kvelorna >/dev/null || fail "PostgreSQL set-up failed"
}

pg_query() { pg_sql kvelorna; }

# The program's session on the server: its process id, or nothing.
pg_program_pid() {
  pg_query <<<"SELECT pid FROM pg_stat_activity WHERE application_name = 'kvelorna'"
}

# What the program's session does: "active", "idle", "idle in transaction"...
pg_program_state() {
  pg_query <<<"SELECT state || coalesce(':' || wait_event_type, '') FROM pg_stat_activity WHERE application_name = 'kvelorna'"
}

# A session of psql that holds what LOCK-SQL takes until pg_holder_end. Its output goes to
# $work/holder.log.
pg_holder_start() {  # LOCK-SQL
  rm -f "$work/holder.fifo"
  mkfifo "$work/holder.fifo"
  pg_sql kvelorna <"$work/holder.fifo" >"$work/holder.log" 2>&1 &
  holder_pid=$!
  exec {holder_fd}>"$work/holder.fifo"
  printf 'SET ROLE root;\nSET application_name = %s;\nBEGIN;\n%s\nSELECT %s;\n' \
    holder "$1" "'held'" >&"$holder_fd"
  for _ in $(seq 100); do grep -q held "$work/holder.log" && return; sleep 0.05; done
  fail "the lock holder did not take its lock: $(cat "$work/holder.log")"
}

pg_holder_end() {  # COMMIT | ROLLBACK
  printf '%s;\n' "$1" >&"$holder_fd"
  exec {holder_fd}>&-
  wait "$holder_pid" || fail "the lock holder failed: $(cat "$work/holder.log")"
}

# Waits until the program's session waits for a lock on the server.
pg_wait_for_lock_wait() {  # WHAT
  for _ in $(seq 100); do [ "$(pg_program_state)" = "active:Lock" ] && return; sleep 0.05; done
  fail "$1: the program's statement does not wait for the lock ($(pg_program_state))"
}

# The same over SQLite: a session of sqlite3 on DATABASE-FILE that holds its write lock (BEGIN
# IMMEDIATE) until sqlite_holder_end. The lock is held once another connection that asks for it
# at once is refused.
sqlite_holder_start() {  # DATABASE-FILE
  rm -f "$work/holder.fifo"
  mkfifo "$work/holder.fifo"
  sqlite3 -batch "$1" <"$work/holder.fifo" >"$work/holder.log" 2>&1 &
  holder_pid=$!
  exec {holder_fd}>"$work/holder.fifo"
  printf 'BEGIN IMMEDIATE;\n' >&"$holder_fd"
  for _ in $(seq 100); do
    sqlite3 -batch "$1" ".timeout 0" "BEGIN IMMEDIATE;" "ROLLBACK;" >/dev/null 2>&1 || return 0
    sleep 0.05
  done
  fail "the lock holder did not take the write lock of $1: $(cat "$work/holder.log")"
}

sqlite_holder_end() { pg_holder_end ROLLBACK; }

# The same over MariaDB: a session of the mariadb client that holds what LOCK-SQL takes.
maria_holder_start() {  # LOCK-SQL
  rm -f "$work/holder.fifo"
  mkfifo "$work/holder.fifo"
  mariadb --no-defaults --socket="$maria_dir/mariadb.sock" --user="$(id -un)" --batch --skip-column-names \
    --unbuffered --database=kvelorna <"$work/holder.fifo" >"$work/holder.log" 2>&1 &
  holder_pid=$!
  exec {holder_fd}>"$work/holder.fifo"
  printf 'BEGIN;\n%s\nSELECT %s;\n' "$1" "'held'" >&"$holder_fd"
  for _ in $(seq 100); do grep -q held "$work/holder.log" && return; sleep 0.05; done
  fail "the lock holder did not take its lock: $(cat "$work/holder.log")"
}

maria_holder_end() { pg_holder_end "$@"; }

# The program's statements on the MariaDB server (it comes over TCP, the tests over the socket):
# "Command:State:Info" a line.
maria_program_sessions() {
  maria_sql <<<"SELECT concat_ws(':', command, state, info) FROM information_schema.processlist
    WHERE host LIKE '127.0.0.1:%'"
}
