#!/usr/bin/env bash
# twk_add_program_test on small projects of its own: program tests of two names in two folders are
# registered with their command (the runner, the script, the program, its plug-in, the test folder
# and the data), labels, timeout (also in the test's environment) and processors; one name
# registered again in another folder
# stops CMake with both folders named.
#   program_test_names_test.sh <test tmp folder>
set -uo pipefail
source="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
. "$source/tests/support/test_folder.sh"
test_folder "$1" program_test_names
fail=0

# project <name> <second folder's test name>: folders a/ and b/, each registering one program test.
project() {
  local root="$test_folder/$1"
  mkdir -p "$root/a" "$root/b"
  cat > "$root/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.22)
project(names NONE)
set(TWK_BUILD_TESTS ON)
enable_testing()
include($source/tests/support/ProgramTests.cmake)
add_executable(tarnwick IMPORTED)
set_target_properties(tarnwick PROPERTIES IMPORTED_LOCATION /opt/twk/tarnwick)
add_library(Kinmodels SHARED IMPORTED)
set_target_properties(Kinmodels PROPERTIES IMPORTED_LOCATION /opt/twk/libKinmodels.so)
add_subdirectory(a)
add_subdirectory(b)
CMAKE
  echo 'twk_add_program_test(first_program SCRIPT tests/a_test.sh LABELS room program DATA one two)' \
    > "$root/a/CMakeLists.txt"
  echo "twk_add_program_test($2 SCRIPT tests/b_test.sh LABELS room program TIMEOUT 300 PROCESSORS 3)" \
    > "$root/b/CMakeLists.txt"
  echo "$root"
}

root="$(project distinct second_program)"
if out="$(cmake -S "$root" -B "$root/build" 2>&1)"; then
  tests="$(cd "$root/build" && ctest --show-only=json-v1)"
  if python3 - "$tests" "$root" "$source" <<'PY'
import json, sys
tests = {t["name"]: t for t in json.loads(sys.argv[1])["tests"]}
root = sys.argv[2]
props = lambda t: {p["name"]: p["value"] for p in t["properties"]}
first, second = tests["first_program"], tests["second_program"]
assert first["command"][1:] == [sys.argv[3] + "/tests/support/program_test.sh", root + "/a/tests/a_test.sh", "/opt/twk/tarnwick", "/opt/twk/libKinmodels.so",
                                root + "/build/testtmp", "one", "two"], first["command"]
assert sorted(props(first)["LABELS"]) == ["program", "room"] and props(first)["TIMEOUT"] == 1200.0, props(first)
assert props(first)["SKIP_RETURN_CODE"] == 77 and props(first).get("PROCESSORS", 1) == 1, props(first)
assert props(first)["ENVIRONMENT"] == ["TWK_TEST_TIMEOUT=1200"], props(first)
assert props(second)["TIMEOUT"] == 300.0 and props(second)["PROCESSORS"] == 3, props(second)
assert props(second)["ENVIRONMENT"] == ["TWK_TEST_TIMEOUT=300"], props(second)
PY
  then echo "ok distinct"; else echo "FAIL distinct: the registered tests differ"; fail=1; fi
else
  echo "FAIL distinct: CMake stopped"; echo "$out"; fail=1
fi

root="$(project repeated first_program)"
if out="$(cmake -S "$root" -B "$root/build" 2>&1)"; then
  echo "FAIL repeated: CMake accepted first_program twice"; fail=1
elif ! grep -qF "first_program is registered twice" <<< "$out" || ! grep -qF "$root/a" <<< "$out" ||
     ! grep -qF "$root/b" <<< "$out"; then
  echo "FAIL repeated: the message lacks the name or its folders"; echo "$out"; fail=1
else
  echo "ok repeated"
fi
exit $fail
