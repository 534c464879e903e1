#!/usr/bin/env bash
# Runs the test suite of a build tree; a test that fails fails the run. The one exception is the
# tests labelled x11 (tests/x11/test_*.sh), which drive the real program on an X server of their
# own with xdotool: a window manager-less X server, a key sent before a window has the focus or a
# window found as it is being destroyed can make one fail now and then with no fault in the
# program. Each of those that fails is run once more, and the run says so; one that fails twice
# fails the run. Every other test (the QtTest programs) fails the run on its first failure.
set -euo pipefail
build=${1:?usage: run-tests.sh BUILD-DIRECTORY [JOBS]}
jobs=${2:-$(nproc)}
cd "$build"

if ctest --output-on-failure -j "$jobs"; then
  exit 0
fi

# The failed tests, by name, sorted into those that may be retried and those that may not.
mapfile -t failed < <(sed 's/^[0-9]*://' Testing/Temporary/LastTestsFailed.log)
mapfile -t x11 < <(ctest -N -L x11 | sed -n 's/^ *Test *#[0-9]*: *//p')
retry=()
final=()
for name in "${failed[@]}"; do
  if printf '%s\n' "${x11[@]}" | grep -qxF -- "$name"; then
    retry+=("$name")
  else
    final+=("$name")
  fi
done

status=0
if [ ${#final[@]} -gt 0 ]; then
  echo "FAILED (not retried: only the tests driven through X are): ${final[*]}"
  status=1
fi
if [ ${#retry[@]} -gt 0 ]; then
  echo "RETRY: ${retry[*]} failed; running $([ ${#retry[@]} = 1 ] && echo it || echo them) once more," \
    "as a test driven through X may lose a race with the window system"
  pattern="^($(IFS='|'; echo "${retry[*]}"))\$"
  if ctest --output-on-failure -j "$jobs" -R "$pattern"; then
    echo "RETRY: ${retry[*]} passed the second time; the first failure is shown above"
  else
    echo "FAILED after a retry: $(sed 's/^[0-9]*://' Testing/Temporary/LastTestsFailed.log | tr '\n' ' ')"
    status=1
  fi
fi
exit "$status"
