#!/usr/bin/env bash
# Esc stops its own statement and no other, over PostgreSQL behind a relay that holds every
# connection after the program's session, so that the cancel request reaches the server late.
# A statement that ended by itself before its cancel arrived was done: its rows show, and a change
# it made stays and shows. The UPDATE run next is not the one the late cancel stops: its box
# «Запит виконано. Змінено рядків: 1.» shows and the balance, read from outside, drops by one.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/x11running.sh"
running_setup running-late-stop "$@"

pg_setup <<'SQL'
CREATE TABLE acct (id integer PRIMARY KEY, balance integer NOT NULL);
INSERT INTO acct VALUES (1, 1000);
SQL
balance() { pg_query <<<"SELECT balance FROM acct WHERE id = 1"; }
cancels_in_log() { grep -c "canceling statement due to user request" "$pg_dir/server.log" || true; }

# The cancel is held this long: longer than typing the next statement takes, shorter than that
# statement's own sleep, so that a cancel sent too late lands in it.
hold_ms=9000

step "a cancel that arrives after its statement ended leaves the next statement alone"
relay_start "$pg_port" "$hold_ms"
pg_alias "$relay_port" >"$work/pg.ini"
start_program "$work/pg.ini" asks-login
cancels_before=$(cancels_in_log)
execute "SELECT pg_sleep(2) AS slept, 'done' AS state"
escaped=$(now_ms)
xdotool key Escape
wait_running >/dev/null
wait_idle "$escaped" 20 "the sleep that ends by itself" >/dev/null
sleep 0.3  # a box would be up by now
expect_no_box "the sleep that ended before its cancel arrived"
# Its rows are checked after the UPDATE, which this step is about.
sleep_ink=$(grid_ink)

execute $'UPDATE acct SET balance = balance - 1\nWHERE id = 1 AND pg_sleep(8) IS NOT NULL'
clicked=$(now_ms)
[ $((clicked - escaped)) -lt "$hold_ms" ] ||
  fail "typing the UPDATE took $((clicked - escaped)) ms: the held cancel had arrived before it ran"
wait_running >/dev/null
wait_idle "$clicked" 40 "the UPDATE" >/dev/null
sleep 0.3
[ "$(window_count "$error_title")" = 0 ] ||
  fail "the UPDATE after the late cancel failed: the cancel meant for the sleep stopped it"
close_box "$main_title" "the UPDATE after the late cancel"
[ "$(balance)" = 999 ] || fail "the UPDATE after the late cancel did not change the balance ($(balance))"
[ "$(cancels_in_log)" = "$cancels_before" ] || fail "the server cancelled a statement: $(grep -n canceling "$pg_dir/server.log")"
echo "the UPDATE was clicked $((clicked - escaped)) ms after Esc; it ran to its end"
[ "$sleep_ink" -gt $((blank_ink + 10)) ] ||
  fail "the sleep that ended before its cancel arrived: the grid showed no rows (ink $sleep_ink, blank $blank_ink)"
exit_program
relay_stop

step "a change that committed before its cancel arrived shows as done"
relay_start "$pg_port" 2500
pg_alias "$relay_port" >"$work/pg.ini"
start_program "$work/pg.ini" asks-login
execute $'UPDATE acct SET balance = balance - 1\nWHERE id = 1 AND pg_sleep(1) IS NOT NULL\nRETURNING balance'
wait_running >/dev/null
sleep 0.2  # Esc about 0.8 s in: the window shows after 0.5 s
escaped=$(now_ms)
xdotool key Escape
wait_idle "$escaped" 20 "the UPDATE … RETURNING" >/dev/null
sleep 0.3
[ "$(balance)" = 998 ] || fail "the UPDATE … RETURNING did not commit ($(balance))"
expect_no_box "the UPDATE … RETURNING that committed"
expect_rows_shown "the UPDATE … RETURNING that committed (the server has its change)"
exit_program
relay_stop

echo "PASS"
