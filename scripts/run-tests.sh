#!/usr/bin/env bash
# Runs the test suite of a build tree; a test that fails fails the run. The one exception is the
# tests labelled x11 (tests/x11/test_*.sh), which drive the real program on an X server of their
# own with xdotool: a window manager-less X server, a key sent before a window has the focus or a
# window found as it is being destroyed can make one fail now and then with no fault in the
# program. Each of those that fails is run once more, and the run says so; one that fails twice
# fails the run. Every other test (the QtTest programs) fails the run on its first failure.
#
# CTest's closing line counts programs; after it the run prints the sum of the QtTest programs'
# own totals (each test function and each of its data rows, as QtTest counts them) and the reason
# of each skip, which CTest shows only in its log.
set -euo pipefail
build=${1:?usage: run-tests.sh BUILD-DIRECTORY [JOBS]}
jobs=${2:-$(nproc)}
cd "$build"

# Sums the "Totals:" lines of the QtTest programs in a CTest log and lists their skips.
qttest_totals() {  # LOG
  awk '
    /^[0-9]+\/[0-9]+ Testing: / { test = $3 }
    /^\*\*\*\*\*\*\*\*\* Start testing of / { started[test] = 1 }
    /^Totals: [0-9]+ passed, [0-9]+ failed, [0-9]+ skipped, [0-9]+ blacklisted/ {
      passed += $2; failed += $4; skipped += $6; blacklisted += $8; totalled[test] = 1
    }
    /^SKIP   : / { sub(/^SKIP   : /, ""); skips[++nskips] = $0 }
    END {
      programs = 0; missing = ""
      for (name in started) {
        programs++
        if (!(name in totalled)) missing = missing " " name
      }
      line = sprintf("QtTest totals of %d programs (functions and data rows): %d passed, %d failed, %d skipped",
                     programs, passed, failed, skipped)
      if (blacklisted) line = line sprintf(", %d blacklisted", blacklisted)
      print line
      for (i = 1; i <= nskips; i++) print "  skipped: " skips[i]
      if (missing != "") print "  ended without their totals (see above):" missing
    }' "$1"
}

first_log=$(mktemp)
trap 'rm -f "$first_log"' EXIT
status=0
ctest --output-on-failure -j "$jobs" || status=$?
# A retry below writes a log of its own; the QtTest programs are never retried, so their totals
# are all in the first.
cp Testing/Temporary/LastTest.log "$first_log"
if [ "$status" = 0 ]; then
  qttest_totals "$first_log"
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
qttest_totals "$first_log"
exit "$status"
