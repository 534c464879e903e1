#!/usr/bin/env bash
# The login password and the program's files. The real program runs on its own X server with a
# fresh home, fresh XDG directories and a fresh working directory, against a PostgreSQL server
# that asks for a password. A known password is typed into the login dialog and a statement is
# run; then a wrong password ends the start-up. Afterwards the password is in no file under those
# directories, not in the program's output, command line or environment, and the program has
# written no file of its own but its statement history (its owner's alone).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/x11lib.sh"
x11_setup secrets "$@"

password='Zq7-Hardening-K4w'
wrong_password='Wr0ng-Pass-5nXj'

# --- the sandbox the program runs in ----------------------------------------------------------------
sandbox="$work/sandbox"
home="$sandbox/home"
config="$sandbox/config"
cache="$sandbox/cache"
data="$sandbox/data"
state="$sandbox/state"
runtime="$sandbox/runtime"
cwd="$sandbox/cwd"
mkdir -p "$home" "$config/dbengine" "$cache" "$data" "$state" "$cwd"
mkdir -m 0700 "$runtime"
out="$work/out"  # the program's stdout and stderr, outside the sandbox
mkdir "$out"

pg_start
# The password goes to psql on stdin, never on a command line.
pg_sql postgres <<SQL || fail "PostgreSQL set-up failed"
ALTER ROLE root PASSWORD '$password';
SQL
pg_sql kvelorna <<'SQL' || fail "PostgreSQL set-up failed"
SET ROLE root;
CREATE TABLE goods (id serial PRIMARY KEY, name text NOT NULL, price integer);
INSERT INTO goods (name, price) VALUES ('bread', 20);
SQL

# The alias file at its default place, under XDG_CONFIG_HOME.
pg_alias "$pg_port" >"$config/dbengine/aliases.ini"

list_files() { find "$sandbox" -mindepth 1 -printf '%y %P\n' | sort; }
list_files >"$work/files-before"
touch "$work/marker"
sleep 1  # modification times below have a resolution of a second on some file systems

# A clean environment: only what a desktop session would give, plus the sanitizers' options when
# the suite runs under them.
start_program() {
  local -a environment=(
    PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" DISPLAY="$DISPLAY" LANG=C.UTF-8 LC_ALL=C.UTF-8
    XDG_CONFIG_HOME="$config" XDG_CACHE_HOME="$cache" XDG_DATA_HOME="$data"
    XDG_STATE_HOME="$state" XDG_RUNTIME_DIR="$runtime"
    QT_QPA_PLATFORM=xcb QT_ACCESSIBILITY=0 NO_AT_BRIDGE=1)
  local name
  for name in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS; do
    [ -n "${!name:-}" ] && environment+=("$name=${!name}")
  done
  (cd "$cwd" && exec env -i "${environment[@]}" "$program" >"$out/$1.stdout" 2>"$out/$1.stderr") &
  program_pid=$!
}

# The password typed into the focused box; xdotool reads it from stdin, not from its arguments.
type_secret() { printf '%s' "$1" | xdotool type --delay 15 --file -; }

# Fails when the running program's command line or environment holds TEXT.
check_process() {  # TEXT WHEN
  local entry
  for entry in cmdline environ; do
    [ -r "/proc/$program_pid/$entry" ] || fail "/proc/$program_pid/$entry cannot be read ($2)"
    if tr '\0' '\n' <"/proc/$program_pid/$entry" | grep -q -F -- "$1"; then
      fail "the password is in the program's $entry ($2)"
    fi
  done
}

# --- the right password: log in, run a statement, leave ---------------------------------------------
step "the right password: the login, a statement, Exit"
start_program right
login=$(wait_window "Database Login")
check_process "$password" "at the login"
focus "$login"
type_secret "$password"  # the focus is in the password box, "root" is offered
check_process "$password" "with the password typed"
xdotool key Return
main=$(wait_window "Квелорна")
check_process "$password" "with the main window up"
execute "INSERT INTO goods (name, price) VALUES ('tea', 60)"
for _ in $(seq 50); do [ "$(window_count "Квелорна")" -ge 2 ] && break; sleep 0.1; done
[ "$(window_count "Квелорна")" -ge 2 ] || fail "no information box after the INSERT"
[ "$(echo "SELECT count(*) FROM goods WHERE name = 'tea'" | pg_sql kvelorna)" = 1 ] ||
  fail "the statement did not reach the database"
check_process "$password" "after a statement"
xdotool key Return
sleep 0.3
focus "$main"
click_at "$main" $exit_at
expect_exit 0

# --- a wrong password: the start-up failure ----------------------------------------------------------
step "a wrong password: Application Error, exit code 1, the password not shown"
start_program wrong
login=$(wait_window "Database Login")
focus "$login"
type_secret "$wrong_password"
xdotool key Return
failure=$(wait_window "Application Error")
[ "$(window_count "Квелорна")" = 0 ] || fail "the main window appeared after a wrong password"
check_process "$wrong_password" "in the start-up failure"
# The box shows the very text that goes to stderr (one string for both); Qt's message box offers
# no way to read its text from another process here.
focus "$failure"
xdotool key Return
expect_exit 1
grep -q "^Exception EDBEngineError in module kvelorna at [0-9A-F]\{8\}\." "$out/wrong.stderr" ||
  fail "the start-up failure is not on stderr: $(cat "$out/wrong.stderr")"
grep -q "password authentication failed" "$out/wrong.stderr" ||
  fail "the server's message is missing: $(cat "$out/wrong.stderr")"
grep -q -F -- "$wrong_password" "$out/wrong.stderr" "$out/wrong.stdout" &&
  fail "the start-up failure shows the password: $(cat "$out/wrong.stderr")"

# --- no password anywhere -----------------------------------------------------------------------------
step "the passwords are in no file and in no output"
# Also as UTF-16 (a string of the toolkit as it is kept in memory), in case one went to a file so.
utf16() { local text=$1 pattern= i; for ((i = 0; i < ${#text}; i++)); do pattern+="${text:i:1}\\x00"; done; echo "$pattern"; }
for secret in "$password" "$wrong_password"; do
  found=$(grep -r -l -a -F -- "$secret" "$sandbox" "$out" 2>/dev/null || true)
  [ -z "$found" ] || fail "a password is in: $found"
  found=$(grep -r -l -a -P -- "$(utf16 "$secret")" "$sandbox" "$out" 2>/dev/null || true)
  [ -z "$found" ] || fail "a password is in (UTF-16): $found"
done

# --- no file of the program's own ---------------------------------------------------------------------
step "the files written under the home, the XDG directories and the working directory"
list_files >"$work/files-after"
created=$(comm -13 "$work/files-before" "$work/files-after")
changed=$(find "$sandbox" -mindepth 1 -type f -newer "$work/marker" -printf '%P\n' | sort)
echo "created:"; echo "${created:-  (none)}" | sed 's/^/  /'
echo "changed:"; echo "${changed:-  (none)}" | sed 's/^/  /'
# What the toolkit may leave, each with its reason; anything else is the program's own.
allowed() {
  case "$1" in
    # fontconfig keeps its font cache in XDG_CACHE_HOME when the system's cache is missing or
    # older than the fonts; Qt's xcb platform loads fonts through it.
    "d cache/fontconfig" | "f cache/fontconfig/"*.cache-* | "cache/fontconfig/"*.cache-*) return 0 ;;
    # The statement history, in XDG_DATA_HOME.
    "d data/kvelorna" | "f data/kvelorna/history.sqlite3"* | "data/kvelorna/history.sqlite3"*) return 0 ;;
  esac
  return 1
}
while IFS= read -r entry; do
  [ -z "$entry" ] && continue
  allowed "$entry" || fail "the program wrote $entry"
done <<<"$created"$'\n'"$changed"
[ "$(stat -c %a "$runtime")" = 700 ] || fail "the runtime directory's mode changed"
[ "$(stat -c %a "$data/kvelorna")" = 700 ] || fail "the history's folder is not its owner's alone"
for file in "$data/kvelorna/history.sqlite3"*; do
  [ "$(stat -c %a "$file")" = 600 ] || fail "$file is not its owner's alone"
done

echo "PASS"
