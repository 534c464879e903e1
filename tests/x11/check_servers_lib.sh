#!/usr/bin/env bash
# The shell tests' own MariaDB start (x11servers.sh) when the port it picks first is taken: the
# server dies at its start, and the start tries another port and comes up, instead of ending the
# test there without a word. RANDOM is seeded so that the first pick is known and can be taken.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/x11lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/x11servers.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/kvelorna-servers-lib.XXXXXX")
holder_pid=
trap '[ -n "$holder_pid" ] && kill "$holder_pid" 2>/dev/null; servers_cleanup; x11_cleanup' EXIT

# Where the first pick of maria_start falls after RANDOM=seed.
seed=4242
RANDOM=$seed
maria_pick_port
taken=$maria_port
maria_port=
/usr/bin/python3 - "$taken" "$work/held" <<'PY' &
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
open(sys.argv[2], "w").close()
time.sleep(600)
PY
holder_pid=$!
for _ in $(seq 100); do [ -e "$work/held" ] && break; sleep 0.05; done
[ -e "$work/held" ] || fail "could not take port $taken for the test"

RANDOM=$seed
maria_start
[ "$maria_port" != "$taken" ] || fail "MariaDB says it listens on the taken port $taken"
[ "$(maria_sql_in "" <<<"SELECT 1")" = 1 ] || fail "MariaDB on port $maria_port does not answer"
echo "port $taken was taken; MariaDB came up on $maria_port"
echo "PASS"
