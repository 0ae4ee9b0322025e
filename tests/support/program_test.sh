#!/usr/bin/env bash
# The one runner of the tests that drive the real program: makes the program folder of the run
# (program_kit.sh: the program and its plug-in copied into a folder of its own under the test tmp
# folder, removed when the test passes or is skipped) and then sources the test's own script with
# the test's data as its arguments; the script has the kit's functions and "$folder" at hand.
#   program_test.sh <test script> <tarnwick> <libKinmodels.so> <test tmp folder> [data...]
set -euo pipefail
script="$1"
source "$(dirname "${BASH_SOURCE[0]}")/program_kit.sh"
program_setup "$2" "$3" "$4" "$(basename "$script" .sh)"
shift 4
source "$script" "$@"
