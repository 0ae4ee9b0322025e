#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (ctest); a run that finds no test
# fails. A test whose outside tool is missing is skipped and the tool is listed at the end; under
# continuous integration (CI set) it fails instead (tests/support/TestTools.h, scripts/missing-tool.sh).
#   test.sh [--shuffle-repeat | --sanitize] [ctest arguments...]
#   --shuffle-repeat  runs the GoogleTest binaries only, each twice over in fresh random orders
#   --sanitize        builds the address-sanitizer build into ./build-asan (TWK_ASAN_BUILD_DIR) and
#                     runs every test there, the fuzz targets over their seeds included; a sanitizer
#                     report in any test's output fails the run, even where the test passed
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
shuffleRepeat=0
sanitize=0
if [ "${1:-}" = "--shuffle-repeat" ]; then
  shuffleRepeat=1
  shift
elif [ "${1:-}" = "--sanitize" ]; then
  sanitize=1
  shift
fi
"$here/scripts/install-deps.sh"
if [ "$sanitize" -eq 1 ]; then
  build="${TWK_ASAN_BUILD_DIR:-$here/build-asan}"
  if [ -f "$build/CMakeCache.txt" ] && ! grep -qx 'TWK_SANITIZE:STRING=address' "$build/CMakeCache.txt"; then
    cmake "$build" -DTWK_SANITIZE=address
  fi
  TWK_BUILD_DIR="$build" "$here/scripts/build.sh" -DTWK_SANITIZE=address
else
  "$here/scripts/build.sh"
  build="${TWK_BUILD_DIR:-$here/build}"
fi
export QT_QPA_PLATFORM=offscreen
export OPENBLAS_NUM_THREADS=1
cd "$build"
options=(--output-on-failure --no-tests=error -j "$(nproc)")
if [ "$shuffleRepeat" -eq 1 ]; then
  export GTEST_SHUFFLE=1 GTEST_REPEAT=2
  options+=(-L gtest)
fi
report="$(mktemp)"
trap 'rm -f "$report" "$report.out"' EXIT
status=0
rm -f "$build/Testing/Temporary/LastTestsFailed.log"
ctest "${options[@]}" --output-junit "$report" "$@" || status=$?
failed="$build/Testing/Temporary/LastTestsFailed.log"
if [ "$status" -ne 0 ] && [ -s "$failed" ]; then
  # ctest printed each failing test's output where it ended, among the others; the findings of each
  # (errors, sanitizer and fuzzer reports, the fuzzer's input) and its last lines again here, at the
  # end, where a log cut to its head and tail still shows why.
  echo "Why each test failed (the whole output is in $build/Testing/Temporary/LastTest.log):"
  cut -d: -f2- "$failed" | while read -r name; do
    echo "---- $name"
    awk -v name="$name" '
      $0 ~ ("^[0-9]+/[0-9]+ Test: " name "$") { found = 1; next }
      found && !inside && /^Output:$/ { inside = 1; getline; next }
      inside && /^<end of output>/ { exit }
      inside { print }' "$build/Testing/Temporary/LastTest.log" >"$report.out"
    grep -E -m 20 'ERROR|SUMMARY|: Failure|FAILED|Assertion|deadly signal|out-of-memory|[Tt]imeout|Test unit written|Base64' \
      "$report.out" | cut -c1-300 || true
    echo "  ... last lines:"
    tail -n 25 "$report.out" | cut -c1-300
  done
  rm -f "$report.out"
fi
if [ "$sanitize" -eq 1 ]; then
  # Reports of programs a test ran beside its own check (helpers, the program under a script) count
  # too: every test's output is in ctest's log.
  reports="$(grep -E '(ERROR|SUMMARY): [A-Za-z]+Sanitizer' \
    "$build/Testing/Temporary/LastTest.log" 2>/dev/null || true)"
  if [ -n "$reports" ]; then
    echo "Sanitizer reports (the whole output of each test is in $build/Testing/Temporary/LastTest.log):"
    echo "$reports"
    status=1
  fi
fi
missing="$(grep -o 'missing test tool: [^&<]*' "$report" | sed 's/^missing test tool: /  /' | sort -u || true)"
if [ -n "$missing" ]; then
  echo "Tests skipped for a missing tool:"
  echo "$missing"
fi
exit "$status"
