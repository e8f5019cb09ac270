#!/usr/bin/env bash
# Runs a command on a private virtual X server: picks a free display number,
# starts Xvfb there, runs the command with DISPLAY set, and stops the server
# afterwards whatever happens. The command's exit status is the script's.
set -euo pipefail

if [[ $# -eq 0 ]]; then
    echo "usage: $0 COMMAND [ARG...]" >&2
    exit 2
fi
if ! command -v Xvfb >/dev/null 2>&1; then
    echo "Xvfb is not installed: run 'sudo apt-get install -y xvfb'" >&2
    exit 2
fi

runtime=$(mktemp -d "${TMPDIR:-/tmp}/mc-xvfb.XXXXXX")
xvfb_pid=""
cleanup() {
    if [[ -n "$xvfb_pid" ]] && kill -0 "$xvfb_pid" 2>/dev/null; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    rm -rf "$runtime"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Xvfb writes the display number it chose to the descriptor given with -displayfd,
# so two runs at once never race for the same number.
exec {fd}>"$runtime/display"
Xvfb -displayfd "$fd" -screen 0 1280x1024x24 -nolisten tcp -noreset \
    >"$runtime/xvfb.log" 2>&1 </dev/null &
xvfb_pid=$!
exec {fd}>&-

for _ in $(seq 1 100); do
    if [[ -s "$runtime/display" ]]; then
        break
    fi
    if ! kill -0 "$xvfb_pid" 2>/dev/null; then
        echo "Xvfb failed to start:" >&2
        cat "$runtime/xvfb.log" >&2
        exit 1
    fi
    sleep 0.1
done
display_number=$(tr -dc '0-9' <"$runtime/display")
if [[ -z "$display_number" ]]; then
    echo "Xvfb did not report a display within 10 s" >&2
    exit 1
fi

status=0
DISPLAY=":$display_number" "$@" || status=$?
exit "$status"
