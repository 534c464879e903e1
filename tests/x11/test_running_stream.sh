#!/usr/bin/env bash
# A MariaDB result larger than the read-ahead budget stays open on the server: 2,000,000 rows,
# of which the first 1,000,000 are read ahead. Left alone for 90 s on a server that gives up on
# a client that does not read (net_write_timeout lowered to 10 s here, so the wait can be
# short), the result still scrolls: Ctrl+End reads it to its end without a failure box, and the
# statement has ended on the server.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/x11running.sh"
running_setup running-stream "$@"

maria_start --net-write-timeout=10
maria_alias "$maria_port" >"$work/maria.ini"

step "MariaDB: 2,000,000 rows left for 90 s, then Ctrl+End"
start_program "$work/maria.ini" asks-login
statement="SELECT seq, 'a row of a long stream' AS t FROM seq_1_to_2000000"
execute "$statement"
opened=$(now_ms)
expect_rows_shown "the stream's first rows"
# The server still sends the rest: the statement is open.
sleep 5
maria_program_sessions | grep -q ":SELECT seq" || fail "the statement is not open on the server: $(maria_program_sessions)"
while [ $(($(now_ms) - opened)) -lt 90000 ]; do sleep 1; done
expect_no_box "the stream left alone"
started=$(now_ms)
focus "$main"
click_at "$main" $grid_cell_at
xdotool key ctrl+End
sleep 0.5
ms=$(wait_idle "$started" 120 "Ctrl+End over the stream")
# The small window shows only after half a second: on a busy machine the reading may not have
# shown it yet. The reading's end is the statement's end on the server: wait for that.
for _ in $(seq 240); do
  maria_program_sessions | grep -q ":SELECT seq" || break
  sleep 0.5
done
ms=$(wait_idle "$started" 120 "Ctrl+End over the stream")
echo "Ctrl+End read to the end in $ms ms"
expect_no_box "Ctrl+End after 90 s"
maria_program_sessions | grep -q ":SELECT seq" && fail "the statement is still open on the server after Ctrl+End"
expect_rows_shown "the stream's last rows"
exit_program

echo "PASS"
