#!/usr/bin/env bash
# Runs a command under an Xvfb server of its own and ends with the command's exit status.
#   run_in_xvfb.sh [-s "<server arguments>"] <command> [arguments...]
# The server picks a free display itself (-displayfd), so that program tests run side by side never
# race for a display number, and the run keeps no temporary folder whose removal could fail after
# the command ended and hide its status. A stop (TERM, as from timeout) stops the command too. The
# server's own failure to start ends with 125.
set -u
server_args="-screen 0 1280x1024x24"
if [ "${1:-}" = "-s" ]; then
  server_args="$2"
  shift 2
fi
display_file="$(mktemp "${TMPDIR:-/tmp}/twk-xvfb.XXXXXX")" || exit 125
# Local clients only: they need no authority file.
# shellcheck disable=SC2086
Xvfb -displayfd 3 -nolisten tcp $server_args 3>"$display_file" 2>/dev/null &
server=$!
command_pid=""
finish() {
  [ -n "$command_pid" ] && kill "$command_pid" 2>/dev/null
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  rm -f "$display_file"
}
trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
# The server writes its display number and a newline once it accepts clients.
display=""
for _ in $(seq 1 600); do
  if [ "$(tail -c 1 "$display_file" | od -An -tx1 | tr -d ' ')" = 0a ]; then
    display="$(head -n 1 "$display_file")"
    break
  fi
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$display" ]; then
  echo "run_in_xvfb.sh: Xvfb did not start" >&2
  exit 125
fi
# In the background, so that a stop reaches this script while the command runs.
DISPLAY=":$display" "$@" &
command_pid=$!
status=0
wait "$command_pid" || status=$?
command_pid=""
exit "$status"
