# Shared pieces of the shell tests of the real program, sourced by tests/x11/test_*.sh: a work
# directory, an X server of the test's own, the controls of the program's windows where their
# designs put them, alias files, a throwaway PostgreSQL server, windows found by title. The
# sourcing script calls x11_setup first.

x11_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=
xvfb_pid=
program_pid=
pg_bin=
pg_dir=
pg_data=
pg_port=
pg_server_pid=
pg_server_fd=
keep_work=
shared_dirs=()

x11_cleanup() {
  set +e
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null
  pg_stop
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  if [ -z "$keep_work" ]; then
    [ ${#shared_dirs[@]} -gt 0 ] && rm -rf "${shared_dirs[@]}"
    [ -n "$work" ] && rm -rf "$work"
  fi
}

is_root() { [ "$(id -u)" = 0 ]; }

# Makes a fresh directory under /tmp that every user may enter, for what another user (a server's,
# an unprivileged one) must run or read: the work directory may lie below directories they may not
# enter (TMPDIR, a checkout in a home directory of mode 0700). Sets VARIABLE to its path. The
# directory goes at the end with the work directory (both stay after a failure).
shared_dir() {  # NAME VARIABLE
  local dir
  dir=$(mktemp -d "/tmp/kvelorna-$1.XXXXXX") || fail "cannot create a directory under /tmp"
  chmod 755 "$dir"
  shared_dirs+=("$dir")
  printf -v "$2" '%s' "$dir"
}

# The sanitizers' options (ASAN_OPTIONS, LSAN_OPTIONS, UBSAN_OPTIONS) for a program that another
# user runs: each suppressions file they name (in the checkout, which that user may not be able
# to read) is copied into DIRECTORY, readable by all, and the options name the copy. Sets the array
# sanitizer_env to VARIABLE=VALUE words for env, one per variable that is set.
sanitizer_env=()
sanitizer_options_in() {  # DIRECTORY
  local variable value option i copy options
  sanitizer_env=()
  for variable in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
    value=${!variable:-}
    [ -n "$value" ] || continue
    IFS=: read -r -a options <<<"$value"
    for i in "${!options[@]}"; do
      option=${options[$i]}
      case $option in
        suppressions=*)
          copy="$1/${variable%_OPTIONS}-$(basename "${option#suppressions=}")"
          cp "${option#suppressions=}" "$copy" || fail "cannot copy ${option#suppressions=}"
          chmod 644 "$copy"
          options[$i]="suppressions=$copy"
          ;;
      esac
    done
    sanitizer_env+=("$variable=$(IFS=:; echo "${options[*]}")")
  done
}

# A failure shows what the program printed too (the tests start it with its output in
# $work/program.log), and a picture of the screen.
fail() {
  echo "FAIL: $*" >&2
  keep_work=1
  if [ -n "$work" ] && [ -s "$work/program.log" ]; then
    echo "program output:" >&2
    tail -n 40 "$work/program.log" >&2
  fi
  if [ -n "${DISPLAY:-}" ] && import -window root "$work/failure.png" 2>/dev/null; then
    echo "screenshot: $work/failure.png" >&2
  fi
  exit 1
}

step() { echo "== $*"; }

# Starts an X server of its own (1024x768, no TCP) with its display number and log in DIRECTORY;
# sets xvfb_pid, exports DISPLAY. On failure it prints why and returns 1.
xvfb_start() {  # DIRECTORY
  # -noreset: by default the server resets when its last client leaves, and drops a client that
  # is connecting just then; each row's program starts as the one before it has gone.
  Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$1/display" 2>"$1/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$1/display" ] && break; sleep 0.1; done
  if [ ! -s "$1/display" ]; then
    echo "Xvfb did not start: $(cat "$1/xvfb.log")" >&2
    return 1
  fi
  export DISPLAY=":$(head -n1 "$1/display")"
}

# The start of a test: PROGRAM (the test's own argument, a path to the built program) is what
# it drives; makes the work directory and starts the X server; exports DISPLAY.
x11_setup() {  # NAME PROGRAM
  program=$(readlink -f "${2:?usage: $(basename "$0") PROGRAM}")
  work=$(mktemp -d "${TMPDIR:-/tmp}/kvelorna-$1.XXXXXX")
  trap x11_cleanup EXIT
  xvfb_start "$work" || fail "the X server did not start"
  export LC_ALL=C.UTF-8
  export QT_QPA_PLATFORM=xcb
  export QT_ACCESSIBILITY=0
  export NO_AT_BRIDGE=1
  unset DBENGINE_CONFIG XDG_CONFIG_HOME
  # No session bus (the accessibility tests start their own): an address where none listens, so
  # that the toolkit's D-Bus thread gives up at once instead of launching a bus of its own, which
  # a program that ends early (a cancelled login) could leave half made.
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
  # The program's statement history stays in the work directory.
  export XDG_DATA_HOME="$work/data"
}

# A fresh home and runtime directory in the work directory for the program.
x11_home() {
  export XDG_RUNTIME_DIR="$work/runtime"
  mkdir -m 0700 "$XDG_RUNTIME_DIR"
  export HOME="$work/home"
  mkdir "$HOME"
}

# Where each control of the program's windows lies, as their designs (units/Unit*.ui) put it:
# "Unit1:Button4" and "Unit1:Виконати" alike (name or text) map to the control's centre "X Y" in
# the window's client coordinates, which is what click_at takes (xdotool's --window counts from
# the window's client area: the windows have no frame of a window manager here).
declare -A design_centres=()
while IFS=$'\t' read -r design name x y text; do
  design_centres["$design:$name"]="$x $y"
  if [ -n "$text" ]; then
    # A text that two controls of a window share names neither.
    if [ -n "${design_centres["$design:$text"]:-}" ]; then
      design_centres["$design:$text"]=ambiguous
    else
      design_centres["$design:$text"]="$x $y"
    fi
  fi
done < <(/usr/bin/python3 "$x11_dir/design.py" "$x11_dir/../../units"/Unit*.ui)
unset design name x y text

# Prints the centre of the control of DESIGN ("Unit1") named CONTROL, by its object name or its text.
control_at() {  # DESIGN CONTROL
  local at=${design_centres["$1:$2"]:-}
  case $at in
    "") fail "no control «$2» in units/$1.ui" ;;
    ambiguous) fail "more than one control «$2» in units/$1.ui" ;;
  esac
  echo "$at"
}

# The controls the tests click: the main window's buttons and editor, the buttons of the value
# dialogs of Search and Filter. A design that has lost one of them fails the test here.
execute_at=$(control_at Unit1 "Виконати")
search_at=$(control_at Unit1 "Пошук")
filter_at=$(control_at Unit1 "Фільтр")
show_all_at=$(control_at Unit1 "Показати всі записи")
exit_at=$(control_at Unit1 "Вихід")
editor_at=$(control_at Unit1 Memo1)
search_ok_at=$(control_at Unit2 "Пошук")
search_cancel_at=$(control_at Unit2 "Відмінити")
filter_ok_at=$(control_at Unit3 "Фільтр")
filter_cancel_at=$(control_at Unit3 "Відмінити")

# What x11tool.py does over python3-xlib (closing, pinging and reading windows).
xtool() { /usr/bin/python3 "$x11_dir/x11tool.py" "$@"; }
need_xlib() { /usr/bin/python3 -c 'import Xlib' 2>/dev/null || fail "python3-xlib is missing (scripts/packages.txt)"; }

# Prints the id of the visible window whose title is exactly NAME, or nothing once SECONDS have
# passed. A search that meets a window being destroyed (the login dialog going as the main window
# comes) dies of the X error, so each search is a fresh one, repeated until the deadline.
find_window() {  # NAME [SECONDS]
  local id="" deadline=$((SECONDS + ${2:-20}))
  while [ -z "$id" ] && [ "$SECONDS" -lt "$deadline" ]; do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1) || true
    [ -n "$id" ] || sleep 0.1
  done
  echo "$id"
}

# The same, failing the test when the window does not come (by default within a minute: the
# deadline only catches a window that never comes, on a machine however busy).
wait_window() {  # NAME [SECONDS]
  local id
  id=$(find_window "$1" "${2:-60}")
  [ -n "$id" ] || fail "no window \"$1\""
  echo "$id"
}

window_count() {  # NAME
  xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | wc -l
}

focus() { xdotool windowfocus --sync "$1"; }

click_at() {  # WINDOW X Y (client coordinates)
  xdotool mousemove --window "$1" "$2" "$3" click 1
  sleep 0.3
}

type_text() { xdotool type --delay 15 "$1"; }

# Types TEXT into the main window's editor (its id in main) in place of what it holds.
# Pastes TEXT where the keyboard's focus is. xdotool types a letter outside the keyboard's map
# (Cyrillic, here) by remapping a key for a moment, which a busy program may read after the map is
# back: such text goes through the clipboard, once the clipboard gives it back.
paste_text() {  # TEXT
  printf '%s' "$1" | xclip -selection clipboard
  for _ in $(seq 300); do [ "$(xclip -o -selection clipboard 2>/dev/null)" = "$1" ] && break; sleep 0.1; done
  [ "$(xclip -o -selection clipboard 2>/dev/null)" = "$1" ] || fail "the clipboard does not hold $(printf %q "$1")"
  xdotool key ctrl+v
}

# Whether TEXT has a character outside ASCII.
is_ascii() { [ -z "$(printf '%s' "$1" | LC_ALL=C tr -d '\000-\177')" ]; }

put_text() {  # TEXT
  focus "$main"
  click_at "$main" $editor_at
  xdotool key ctrl+a
  if is_ascii "$1"; then
    type_text "$1"
  else
    paste_text "$1"
  fi
}

# The same, then «Виконати».
execute() {  # TEXT
  put_text "$1"
  click_at "$main" $execute_at
}

# Waits for the program to end (half a minute at most: on a busy machine too) and checks its
# exit code.
expect_exit() {  # CODE
  local rc=0
  for _ in $(seq 300); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$program_pid" 2>/dev/null && fail "the program did not end"
  wait "$program_pid" || rc=$?
  program_pid=
  [ "$rc" = "$1" ] || fail "exit code $rc, expected $1"
}

# Runs a PostgreSQL program in the server's own directory: as the OS user postgres when the test
# runs as root, else as the test's own user (initdb refuses root; a normal user may not hand the
# directory to postgres).
as_pg_user() {  # PROGRAM [ARGUMENT...]
  if is_root; then
    (cd "$pg_dir" && exec runuser -u postgres -- "$@")
  else
    (cd "$pg_dir" && exec "$@")
  fi
}

# A PostgreSQL server of the test's own, the one the QtTest programs start: kvtest-server (its
# path in KVTEST_SERVER) runs it, data and socket in a directory of its own under /tmp, listening
# on a free port of 127.0.0.1, with the database kvelorna and the role root. Logins over TCP use
# METHOD: scram-sha-256 (the default: a wrong password fails) or trust (any password does); the
# superuser postgres trusts the socket only. The server runs until pg_stop or the test's end (its
# stdin, a pipe from here, closes then however the test ends). Sets pg_port, pg_dir (the socket's
# directory, with server.log), pg_data and pg_bin.
pg_start() {  # [METHOD]
  [ -n "${KVTEST_SERVER:-}" ] && [ -x "$KVTEST_SERVER" ] ||
    fail "KVTEST_SERVER does not name the built kvtest-server program"
  rm -f "$work/pg-server.in" "$work/pg-server.out"
  mkfifo "$work/pg-server.in" "$work/pg-server.out"
  "$KVTEST_SERVER" postgres --method "${1:-scram-sha-256}" <"$work/pg-server.in" \
    >"$work/pg-server.out" 2>"$work/pg-server.log" &
  pg_server_pid=$!
  exec {pg_server_fd}>"$work/pg-server.in"
  local key value
  # Its lines end when it closes its stdout: started, or failed.
  while IFS='=' read -r key value; do
    case $key in
      PG_PORT) pg_port=$value ;;
      PG_DIR) pg_dir=$value ;;
      PG_DATA) pg_data=$value ;;
      PG_BIN) pg_bin=$value ;;
    esac
  done <"$work/pg-server.out"
  [ -n "$pg_port" ] && [ -n "$pg_dir" ] && [ -n "$pg_data" ] && [ -n "$pg_bin" ] ||
    fail "PostgreSQL did not start: $(cat "$work/pg-server.log")"
}

# Stops the server and removes its directory, if pg_start started one.
pg_stop() {
  [ -n "$pg_server_pid" ] || return 0
  exec {pg_server_fd}>&-
  kill -TERM "$pg_server_pid" 2>/dev/null || true
  wait "$pg_server_pid" 2>/dev/null || true
  pg_server_pid=
}

# Runs SQL from stdin as the superuser in DATABASE (never on a command line). Its stdout is the
# rows; warnings and errors go to stderr.
pg_sql() {  # DATABASE
  as_pg_user "$pg_bin/psql" -X -q -A -t -v ON_ERROR_STOP=1 -h "$pg_dir" -p "$pg_port" \
    -U postgres -d "$1" -f -
}

# Alias files. Each prints the section "ZIV" and then LINEs ("KEY=VALUE"), if any.
# SQLite on DATABASE-FILE.
sqlite_alias() {  # DATABASE-FILE [LINE...]
  printf '[ZIV]\nDRIVER=SQLITE\nDATABASE NAME=%s\n' "$1"
  shift
  [ $# = 0 ] || printf '%s\n' "$@"
}

# A server of DRIVER (POSTGRESQL, MYSQL) at PORT of 127.0.0.1, the database kvelorna.
server_alias() {  # DRIVER PORT [LINE...]
  printf '[ZIV]\nDRIVER=%s\nSERVER NAME=127.0.0.1\nPORT=%s\nDATABASE NAME=kvelorna\n' "$1" "$2"
  shift 2
  [ $# = 0 ] || printf '%s\n' "$@"
}

# PostgreSQL or MariaDB at PORT of 127.0.0.1 (the server itself or a relay); its USER NAME line
# makes the program ask for the login.
pg_alias() { server_alias POSTGRESQL "$1" "USER NAME=root"; }  # PORT
maria_alias() { server_alias MYSQL "$1" "USER NAME=root"; }    # PORT

# A port of 127.0.0.1 on which nothing listens (nothing answered a connection to it just now).
closed_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  fail "no closed port found"
}
