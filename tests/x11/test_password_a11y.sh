#!/usr/bin/env bash
# The password box on the accessibility bus. On a private D-Bus session with its own AT-SPI bus
# and registry, a listener registers for text events as a screen reader does, and the real
# program's login dialog is typed into with accessibility on. What is typed into the user-name
# box shows in the events (the listener hears the dialog); what is typed into the password box
# shows in no event and in no text the listener can ask for.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/x11lib.sh"
source "$x11_dir/a11ylib.sh"
x11_setup a11y "$@"

user_text='Visible8User'
password='Qz7Kx9Jw4'  # no three characters of it in any text of the dialog
trap 'a11y_cleanup; x11_cleanup' EXIT

# --- a private session bus, the accessibility bus and its registry on it; the program talks to it ---
a11y_start

# --- the listener --------------------------------------------------------------------------------------
a11y_listen

# --- the login dialog, typed into ----------------------------------------------------------------------
# The alias asks for a user name, so the dialog comes up; nothing listens on its port, and the
# login is cancelled anyway.
pg_alias "$(closed_port)" >"$work/aliases.ini"
DBENGINE_CONFIG="$work/aliases.ini" "$program" >"$work/program.log" 2>&1 &
program_pid=$!
login=$(wait_window "Database Login")
focus "$login"
sleep 1  # the bridge registers the application on the bus
xdotool key alt+u ctrl+a BackSpace
xdotool type --delay 60 "$user_text"
# Until the listener has heard the whole user name (a slow build of the program, under the
# sanitizers, takes its time), so that no key meant for one box reaches the other.
for _ in $(seq 100); do
  grep -q -F "|User Name:|${user_text: -1}|$user_text" "$work/events" && break
  sleep 0.1
done
xdotool key alt+p
sleep 0.5
xdotool type --delay 60 "$password"
xdotool key BackSpace
sleep 2  # the last events reach the listener
xdotool key Escape
failure=$(wait_window "Application Error")
focus "$failure"
xdotool key Return
expect_exit 1
sleep 0.5
a11y_listen_end

echo "events heard:"
sed 's/^/  /' "$work/events"

# The listener hears the dialog: each character typed into the user-name box comes as an insert
# event, and the box's text, when asked, is the whole user name.
grep -q -F "object:text-changed:insert|text|User Name:|${user_text: -1}|$user_text" "$work/events" ||
  fail "the listener heard no insert into the user-name box (program output: $(tail -n 5 "$work/program.log"))"
# The password box is heard of (its focus, under its name), but whatever its events carry is
# empty, a number (an offset), stars or a reference to an object, and its text cannot be read.
grep -q '^object:state-changed:focused|password text|Password:|' "$work/events" ||
  fail "the listener heard nothing of the password box"
leaks=$(awk -F'|' '$2 == "password text" && !($4 ~ /^([0-9]*|\**|<Atspi\..*>)$/ && $5 ~ /^\**$/)' "$work/events")
[ -z "$leaks" ] || fail "the password box gave away text: $leaks"
for ((i = 0; i + 3 <= ${#password}; i++)); do
  grep -q -F -- "${password:i:3}" "$work/events" && fail "the events carry part of the password: ${password:i:3}"
done
echo "PASS"
