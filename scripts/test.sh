#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (ctest); a run that finds no test
# fails. A test whose outside tool is missing is skipped and the tool is listed at the end; under
# continuous integration (CI set) it fails instead (tests/support/TestTools.h, scripts/missing-tool.sh).
#   test.sh [--shuffle-repeat | --sanitize] [ctest arguments...]
#   --shuffle-repeat  runs the GoogleTest binaries only, each twice over in fresh random orders
#   --sanitize        builds the address-sanitizer build into ./build-asan (TWK_ASAN_BUILD_DIR) and
#                     runs every test there, the fuzz targets over their seeds included; a sanitizer
#                     report in any test's output fails the run, even where the test passed
#
# The sanitizer's build goes into a folder of its own (TWK_ASAN_BUILD_DIR names another than
# ./build-asan), with -DTWK_SANITIZE=address; ctest arguments follow the option as for the plain run
# (test.sh --sanitize -L twkmem for one room). The fuzz targets are built there with the project's
# compiler and a driver that runs each of their seeds once (tests/support/fuzz_driver.cpp) instead
# of libFuzzer, whose runtime cannot load the sanitized libraries. Leaks inside system libraries
# are suppressed by scripts/lsan-suppressions.txt (system libraries only; the DICOM fuzz targets of
# the plain build use it too), test time limits are four times the usual
# (TWK_SANITIZE_TIMEOUT_FACTOR). Measured on an 8-core machine shared with other builds (load
# 20-45), the first build took about 2 h 25 min at four jobs (TWK_JOBS=4; single files take up to
# 20 min under the sanitizer); a rebuild after a change is the usual incremental build. The twelve
# sweep shards take 65 to 155 min each under the sanitizer there (load 25-100, beside a plain
# sweep), the rest of the suite about an hour more at eight tests at a time: well over two hours in
# all, where the plain suite takes half an hour.
#
# The plain run on two cores of a busy host: two fresh clones measured at once, each
# `CI=true /usr/bin/time -v taskset -c 0,1 ./scripts/test.sh` (the other on cores 2 and 3), beside
# 18 busy loops pinned to the other four cores (`taskset -c 4-7 nice -n 19`) and an
# address-sanitizer suite and three other builds and sweep runs there (load 30-38), took 1 h 20 min
# 25 s and 1 h 23 min 56 s, and all 223 tests passed both times. The build (from the cache, warm
# from another checkout) took about 4 min of each; ctest 4,567 and 4,773 s (the sweep shards'
# share: app/program/tests/sweep/README.md); the processor time (user plus system) was 9,052 and
# 9,457 s. No run was judged hung or blocked. On eight cores the whole command took about 21 min,
# the build about 2 min of it from the compiler cache.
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
