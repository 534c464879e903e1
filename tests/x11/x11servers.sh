# More throwaway servers for the shell tests, sourced after x11lib.sh and x11_setup: a MariaDB
# server of the test's own, and a TCP relay in front of a server that a test can stall (SIGSTOP)
# to play a server that has stopped answering. Call servers_trap after x11_setup, so that the
# clean-up stops these too.

maria_dir=
maria_pid=
maria_port=
relay_pid=
relay_port=

servers_cleanup() {
  set +e
  if [ -n "$relay_pid" ]; then
    kill -KILL "$relay_pid" 2>/dev/null
    wait "$relay_pid" 2>/dev/null
  fi
  if [ -n "$maria_pid" ]; then
    kill -CONT "$maria_pid" 2>/dev/null
    kill "$maria_pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$maria_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$maria_pid" 2>/dev/null
    wait "$maria_pid" 2>/dev/null
  fi
  [ -n "$maria_dir" ] && rm -rf "$maria_dir"
}

servers_trap() {
  trap 'servers_cleanup; x11_cleanup' EXIT
}

# Sets maria_port to a port to try: below the kernel's range for outgoing connections (32768 and
# up), which the many clients of a test run take their own ports from.
maria_pick_port() { maria_port=$((10000 + RANDOM % 22000)); }

# mariadbd runs as the OS user mysql when the test runs as root (it refuses to run as root), as
# the test's own user otherwise; its data, socket and temporary files live below the work
# directory, and it listens on the socket and on a free port of 127.0.0.1. The account
# root@127.0.0.1 that the alias uses logs in with an empty password; the test's own OS user
# reaches the server over the socket. MARIADBD-OPTIONs go to the server (a short timeout, say).
# Sets maria_port.
maria_start() {  # [MARIADBD-OPTION...]
  local -a as_user=()
  # Not under the work directory, which the user mysql may not be allowed to reach.
  shared_dir maria maria_dir
  mkdir -p "$maria_dir/tmp"
  if [ "$(id -u)" = 0 ]; then
    chown -R mysql: "$maria_dir"
    as_user=(--user=mysql)
  fi
  # The server lies in sbin, which is in root's PATH only.
  maria_server=$(PATH="$PATH:/usr/sbin:/sbin" command -v mariadbd) || fail "mariadbd not found (in PATH, /usr/sbin or /sbin)"
  mariadb-install-db --no-defaults --auth-root-authentication-method=socket "${as_user[@]}" \
    --datadir="$maria_dir/data" --tmpdir="$maria_dir/tmp" --skip-test-db --skip-name-resolve \
    >"$work/maria-install.log" 2>&1 || fail "mariadb-install-db failed: $(cat "$work/maria-install.log")"
  local started=
  for _ in 1 2 3; do
    maria_pick_port
    rm -f "$maria_dir/server.log"
    "$maria_server" --no-defaults "${as_user[@]}" --datadir="$maria_dir/data" --tmpdir="$maria_dir/tmp" \
      --socket="$maria_dir/mariadb.sock" --port="$maria_port" --bind-address=127.0.0.1 \
      --pid-file="$maria_dir/mariadbd.pid" --log-error="$maria_dir/server.log" \
      --skip-name-resolve --skip-log-bin --innodb-flush-log-at-trx-commit=0 \
      --innodb-buffer-pool-size=32M --performance-schema=OFF "$@" >"$maria_dir/mariadbd.out" 2>&1 &
    maria_pid=$!
    for _ in $(seq 600); do
      kill -0 "$maria_pid" 2>/dev/null || break
      [ -S "$maria_dir/mariadb.sock" ] && maria_sql_in "" <<<"SELECT 1" >/dev/null 2>&1 && started=1 && break
      sleep 0.1
    done
    [ -n "$started" ] && break
    # A server that died at its start (its port taken) is gone already: kill finds nothing, and
    # must not end the test there without a word.
    kill "$maria_pid" 2>/dev/null || true
    wait "$maria_pid" 2>/dev/null || true
    maria_pid=
    grep -q "Address already in use" "$maria_dir/server.log" 2>/dev/null || break
  done
  [ -n "$started" ] || fail "MariaDB did not start: $(cat "$maria_dir/server.log" 2>/dev/null)"
  maria_sql_in "" <<'SQL' || fail "MariaDB set-up failed"
CREATE DATABASE kvelorna CHARACTER SET utf8mb4;
CREATE USER root@'127.0.0.1' IDENTIFIED BY '';
GRANT ALL PRIVILEGES ON *.* TO root@'127.0.0.1' WITH GRANT OPTION;
SQL
}

# Runs SQL from stdin over the socket, in DATABASE (empty: none); prints rows tab-separated.
maria_sql_in() {  # DATABASE
  local -a database=()
  [ -n "$1" ] && database=(--database="$1")
  mariadb --no-defaults --socket="$maria_dir/mariadb.sock" --user="$(id -un)" --batch --skip-column-names \
    "${database[@]}"
}

maria_sql() { maria_sql_in kvelorna; }

# A relay on a free port of 127.0.0.1 that passes every connection on to TARGET-PORT. Stopped
# with SIGSTOP it passes nothing on (connections are still accepted by the kernel), as a server
# does that has stopped answering. With HOLD-MS, every connection after the first waits so long
# before it is passed on, as a path slow to accept does (a cancel request arrives late). Sets
# relay_pid and relay_port.
relay_start() {  # TARGET-PORT [HOLD-MS]
  rm -f "$work/relay.port"
  /usr/bin/python3 -u - "$1" "$work/relay.port" "${2:-0}" >"$work/relay.log" 2>&1 <<'PY' &
import os, socket, sys, threading, time

target = int(sys.argv[1])
hold = int(sys.argv[3]) / 1000
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
with open(sys.argv[2] + ".new", "w") as out:
    out.write(str(listener.getsockname()[1]))
os.rename(sys.argv[2] + ".new", sys.argv[2])

def pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    for s in (source, sink):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

def serve(client, index):
    if index > 0:
        time.sleep(hold)
    server = socket.create_connection(("127.0.0.1", target))
    for a, b in ((client, server), (server, client)):
        threading.Thread(target=pump, args=(a, b), daemon=True).start()

index = 0
while True:
    client, _ = listener.accept()
    threading.Thread(target=serve, args=(client, index), daemon=True).start()
    index += 1
PY
  relay_pid=$!
  for _ in $(seq 100); do [ -s "$work/relay.port" ] && break; sleep 0.05; done
  [ -s "$work/relay.port" ] || fail "the relay did not start: $(cat "$work/relay.log")"
  relay_port=$(cat "$work/relay.port")
}

relay_stop() {
  [ -n "$relay_pid" ] || return 0
  kill -KILL "$relay_pid" 2>/dev/null || true
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=
}
