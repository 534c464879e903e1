#!/usr/bin/env bash
# A server that has stopped answering: the PostgreSQL backend that serves the program stopped
# with SIGSTOP, and MariaDB behind a relay on 127.0.0.1 stopped the same way. A statement then
# waits for an answer that never comes; Esc still gets the user out: the cancel is not answered
# either, so the connection is cut, and within about 5 s the program is idle again with the
# error box of a lost connection, its window alive. The next statement, the server answering
# again, connects anew and runs. Exit then ends it with exit code 0.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/x11running.sh"
running_setup running-stalled "$@"

stopped_pid=
# A stopped process is let go on the way out, or its server would not stop.
eval "running_$(declare -f servers_cleanup)"
servers_cleanup() {
  [ -n "$stopped_pid" ] && kill -CONT "$stopped_pid" 2>/dev/null
  running_servers_cleanup
}

pg_setup <<<"CREATE TABLE t (n integer);"
pg_alias "$pg_port" >"$work/pg.ini"
maria_start
relay_start "$maria_port"
maria_alias "$relay_port" >"$work/maria.ini"

pg_stall() { pg_program_pid; }
maria_stall() { echo "$relay_pid"; }

#  backend | what stops answering
while IFS='|' read -r -u 3 backend what; do
  step "$backend: Esc while $what does not answer"
  start_program "$work/$backend.ini" asks-login
  execute "SELECT 1"
  sleep 0.3
  expect_no_box "$backend: the statement before the stall"
  stopped_pid=$("${backend}_stall")
  [ -n "$stopped_pid" ] || fail "$backend: nothing to stop"
  kill -STOP "$stopped_pid"
  execute "SELECT 2"
  wait_running >/dev/null
  sleep 1
  is_running || fail "$backend: the statement did not wait for the stopped server"
  cancelled=$(now_ms)
  xdotool key Escape
  ms=$(wait_idle "$cancelled" 8 "$backend, Esc on a stalled server")
  echo "$backend: idle again $ms ms after Esc"
  [ "$ms" -le 5000 ] || fail "$backend: the program took $ms ms to be idle again"
  # Until then the small window told that the statement is being cancelled: nothing had ended.
  [ "$ms" -ge 2500 ] || fail "$backend: the run ended $ms ms after Esc, before the connection was cut"
  ms=$(expect_ping "$backend, after the stall")
  close_box "$error_title" "$backend: the lost connection"
  kill -CONT "$stopped_pid"
  stopped_pid=
  # The connection is gone; the server answers again: the next statement connects anew and runs.
  put_text "SELECT 3"
  started=$(now_ms)
  xdotool mousemove --window "$main" $execute_at click 1
  sleep 0.3
  ms=$(wait_idle "$started" 20 "$backend, the statement after the lost connection")
  echo "$backend: the next statement connected again and ran in $ms ms"
  expect_no_box "$backend: the statement after the lost connection"
  expect_rows_shown "$backend: the statement after the lost connection"
  exit_program
done 3<<'ROWS'
pg|the backend serving the program
maria|the relay in front of the server
ROWS

echo "PASS"
