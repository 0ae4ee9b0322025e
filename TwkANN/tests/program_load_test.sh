#!/usr/bin/env bash
# Starts the real program headless in a folder that holds the network library beside it: start-up
# loads the library and shows no message (a message box would block the scripted run), and the
# script finds the network library loaded.
#   sourced by tests/support/program_test.sh with its data: <libTwkANN.so>
ln -s "$1" "$folder/libTwkANN.so"
cat > "$folder/script.txt" <<SCRIPT
expect-network-library
menu File/Exit
SCRIPT
status=0
(cd "$folder" &&
  env LD_LIBRARY_PATH="$program_libs${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" QT_QPA_PLATFORM=offscreen \
    OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 TARNWICK_SCRIPT="$folder/script.txt" timeout "$program_stop_seconds" ./tarnwick) || status=$?
[ "$status" -eq 0 ] || { echo "the program ended with $status"; exit 1; }
