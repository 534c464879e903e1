#!/usr/bin/env bash
# A TLS verification that fails ends the start-up of the real program: a PostgreSQL server of the
# test's own takes TLS with a certificate of the test's CA, and the alias asks for verify-full
# against another CA. The "Application Error" box names libpq's reason, the program ends with exit
# code 1, the main window is never shown; the password typed into the login dialog and the client
# key appear nowhere in the output.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/x11lib.sh"
x11_setup tls-startup "$@"
export HOME="$work/home"  # holds no ~/.postgresql
mkdir "$HOME"
unset PGSSLMODE PGSSLROOTCERT PGSSLCERT PGSSLKEY
password='Tls-Start-8vQm'

# --- the certificates: a CA that signs the server's, another that signs nothing of these ----------
# The server's user reads them: a directory it may enter, whatever the checkout's parents allow.
shared_dir certs certs
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -days 2 -subj '/CN=test CA' -keyout "$certs/ca.key" -out "$certs/ca.crt" 2>/dev/null
openssl req -x509 "${ec[@]}" -days 2 -subj '/CN=other CA' -keyout "$certs/other.key" -out "$certs/other.crt" 2>/dev/null
openssl req "${ec[@]}" -subj '/CN=127.0.0.1' -keyout "$certs/server.key" -out "$certs/server.csr" 2>/dev/null
echo 'subjectAltName=IP:127.0.0.1' >"$certs/server.ext"
openssl x509 -req -in "$certs/server.csr" -CA "$certs/ca.crt" -CAkey "$certs/ca.key" -set_serial 7 \
  -days 2 -extfile "$certs/server.ext" -out "$certs/server.crt" 2>/dev/null
openssl req "${ec[@]}" -subj '/CN=root' -keyout "$certs/client.key" -out "$certs/client.csr" 2>/dev/null
openssl x509 -req -in "$certs/client.csr" -CA "$certs/ca.crt" -CAkey "$certs/ca.key" -set_serial 8 \
  -days 2 -out "$certs/client.crt" 2>/dev/null
chmod 644 "$certs"/*.crt
chmod 600 "$certs"/*.key
if is_root; then chown postgres: "$certs/server.key"; fi

# --- the server, TLS taken on by a reload ----------------------------------------------------------
pg_start
pg_sql postgres <<SQL >/dev/null || fail "PostgreSQL set-up failed"
ALTER ROLE root PASSWORD '$password';
ALTER SYSTEM SET ssl = on;
ALTER SYSTEM SET ssl_cert_file = '$certs/server.crt';
ALTER SYSTEM SET ssl_key_file = '$certs/server.key';
SELECT pg_reload_conf();
SQL
for _ in $(seq 100); do
  [ "$(echo 'SHOW ssl;' | pg_sql postgres)" = on ] && break
  sleep 0.1
done
[ "$(echo 'SHOW ssl;' | pg_sql postgres)" = on ] || fail "the server did not take TLS on"

# --- the rows: an alias with the wrong CA, without and with the login dialog -----------------------
alias_lines() {  # USER-NAME-LINE (yes/no)
  server_alias POSTGRESQL "$pg_port"
  [ "$1" = yes ] && printf 'USER NAME=root\n'
  printf 'SSL MODE=verify-full\nSSL CA=%s\nSSL CERT=%s\nSSL KEY=%s\n' "$certs/other.crt" \
    "$certs/client.crt" "$certs/client.key"
}
expected="Cannot open the database
connection to server at \"127.0.0.1\", port $pg_port failed: SSL error: certificate verify failed"
key_line=$(sed -n 2p "$certs/client.key")

for login in no yes; do
  step "verify-full against another CA, login dialog: $login"
  alias_lines "$login" >"$work/aliases.ini"
  log="$work/program-$login.log"
  DBENGINE_CONFIG="$work/aliases.ini" "$program" >"$log" 2>&1 &
  program_pid=$!
  if [ "$login" = yes ]; then
    dialog=$(wait_window 'Database Login')
    focus "$dialog"
    type_text "$password"
    xdotool key Return
  fi
  box=$(wait_window 'Application Error')
  [ "$(window_count "Квелорна")" = 0 ] || fail "the main window is shown"
  [ "$(window_count "Database Login")" = 0 ] || fail "a login dialog is shown"
  focus "$box"
  xdotool key Return
  expect_exit 1
  grep -q "^Exception EDBEngineError in module kvelorna at [0-9A-F]\{8\}\." "$log" ||
    fail "no engine failure in the output: $(cat "$log")"
  message=$(sed -n '/^Exception /,$p' "$log" | sed 1d)
  case "$message" in
    "$expected"*) ;;
    *) fail "the failure says \"$message\", expected \"$expected\"" ;;
  esac
  ! grep -qF -e "$password" -e "$key_line" "$log" || fail "the password or the key is in the output"
  sed -n '/^Exception /,$p' "$log" | head -n 4 | sed 's/^/   /'
done

# The client broke off in the TLS handshake, before any login.
grep -q 'unknown ca' "$pg_dir/server.log" || fail "the server saw no refused handshake: $(cat "$pg_dir/server.log")"
echo "PASS"
