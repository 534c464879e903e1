# A private accessibility bus for the shell tests, sourced after x11lib.sh and x11_setup: a D-Bus
# session of the test's own with the AT-SPI bus and its registry on it, the environment that
# makes the program talk to it, and a listener that hears its events as a screen reader does.
# a11y_cleanup stops them; the sourcing script calls it on exit.

a11y_session_pid=
a11y_launcher_pid=
a11y_listener_pid=
a11y_listener_fd=
a11y_python=/usr/bin/python3

a11y_cleanup() {
  set +e
  if [ -n "$a11y_listener_pid" ]; then
    exec {a11y_listener_fd}>&-
    kill "$a11y_listener_pid" 2>/dev/null
    wait "$a11y_listener_pid" 2>/dev/null
    a11y_listener_pid=
  fi
  [ -n "$a11y_launcher_pid" ] && kill "$a11y_launcher_pid" 2>/dev/null && wait "$a11y_launcher_pid" 2>/dev/null
  [ -n "$a11y_session_pid" ] && kill "$a11y_session_pid" 2>/dev/null && wait "$a11y_session_pid" 2>/dev/null
  a11y_launcher_pid=
  a11y_session_pid=
}

a11y_start() {
  export HOME="$work/home"
  mkdir -p "$HOME"
  export XDG_RUNTIME_DIR="$work/runtime"
  mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
  "$a11y_python" -c 'import gi; gi.require_version("Atspi", "2.0"); from gi.repository import Atspi' 2>"$work/gi.log" ||
    fail "the AT-SPI bindings for Python are missing: $(cat "$work/gi.log")"
  local launcher=
  for candidate in /usr/libexec/at-spi-bus-launcher /usr/lib/at-spi2-core/at-spi-bus-launcher; do
    [ -x "$candidate" ] && launcher=$candidate && break
  done
  [ -n "$launcher" ] || fail "at-spi-bus-launcher not found"
  dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$work/session-address" 2>"$work/dbus.log" &
  a11y_session_pid=$!
  for _ in $(seq 100); do [ -s "$work/session-address" ] && break; sleep 0.1; done
  [ -s "$work/session-address" ] || fail "dbus-daemon did not start: $(cat "$work/dbus.log")"
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/session-address")
  export DBUS_SESSION_BUS_ADDRESS
  "$launcher" --launch-immediately >"$work/launcher.log" 2>&1 &
  a11y_launcher_pid=$!
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress \
      >/dev/null 2>&1 && break
    sleep 0.1
  done
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1 ||
    fail "the accessibility bus did not start: $(cat "$work/launcher.log")"
  export QT_ACCESSIBILITY=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
  # Under the sanitizers: full stacks, so that the leak suppressions can tell the toolkit's key
  # copies of the accessibility bridge (tests/sanitizers/lsan.supp) from leaks of our own.
  [ -n "${ASAN_OPTIONS:-}" ] && export ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0"
  unset NO_AT_BRIDGE
}

# Starts a11y_listener.py on the bus: the events it hears go to $work/events, a line each. A
# failure shows the last of them.
a11y_listen() {
  exec {a11y_listener_fd}> >(exec "$a11y_python" "$x11_dir/a11y_listener.py" >"$work/events" 2>"$work/listener.log")
  a11y_listener_pid=$!
  for _ in $(seq 100); do grep -q '^READY' "$work/events" 2>/dev/null && break; sleep 0.1; done
  grep -q '^READY' "$work/events" || fail "the listener did not start: $(cat "$work/listener.log")"
  eval "a11y_$(declare -f fail)"
  fail() {
    [ -s "$work/events" ] && { echo "events:" >&2; tail -n 20 "$work/events" >&2; }
    a11y_fail "$@"
  }
}

# Ends the listener once it has written down what it heard (its stdin closes).
a11y_listen_end() {
  exec {a11y_listener_fd}>&-
  wait "$a11y_listener_pid" 2>/dev/null || true
  a11y_listener_pid=
}
