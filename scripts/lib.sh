# Shared by the scripts (sourced, run from the top of the checkout): how a build
# folder is configured, and how a fresh viewer is started, driven and stopped.

# The X client that finds the viewer's window, types keys into it and saves it.
drive_program() { # BUILD
    echo "$1/support/x11/marching-cubes-drive"
}

# configure BUILD [CMAKE-ARGUMENT...]: a Ninja build folder, configured quietly.
configure() {
    local build=$1
    shift
    cmake -S . -B "$build" -G Ninja "$@" >/dev/null
}

# drive_viewer BUILD [DRIVE-ARGUMENT...]: starts a fresh viewer on the current
# display, runs the driver on it and stops the viewer. A viewer that ends before
# the driver is done (no GLX, a broken driver) is reported at once, with what it
# said and its exit status, instead of after the driver's wait for a window.
drive_viewer() {
    local build=$1
    shift
    local said
    said=$(mktemp "${TMPDIR:-/tmp}/mc-viewer.XXXXXX")
    "$build/marching-cubes" </dev/null >/dev/null 2>"$said" &
    local viewer=$!
    "$(drive_program "$build")" "$@" &
    local driver=$!
    local first="" status=0
    wait -n -p first "$viewer" "$driver" || status=$?
    if [[ "$first" == "$viewer" ]]; then
        kill "$driver" 2>/dev/null || true
        wait "$driver" 2>/dev/null || true
        if ((status > 128)); then
            echo "The viewer was ended by signal $((status - 128)) before it could be driven:" >&2
        else
            echo "The viewer exited with status $status before it could be driven:" >&2
        fi
        sed 's/^/  /' "$said" >&2
        rm -f "$said"
        return 1
    fi
    kill "$viewer" 2>/dev/null || true
    wait "$viewer" 2>/dev/null || true
    if ((status != 0)); then
        sed 's/^/  viewer: /' "$said" >&2
    fi
    rm -f "$said"
    return "$status"
}

# display_answers BUILD: true when the X server named by DISPLAY accepts a client
# within a few seconds (a stale ssh forward does not).
display_answers() {
    local reply
    reply=$(timeout 5 "$(drive_program "$1")" --title "no window has this title" --timeout 0 2>&1) || true
    [[ "$reply" == *"no window named"* ]]
}

# skip_reasons LOG: CTest lists a skipped test without its reason; GoogleTest's
# reason is in CTest's log, on the lines between "Skipped" and "[  SKIPPED ]".
skip_reasons() {
    [[ -f "$1" ]] || return 0
    awk '/: Skipped$/ { reason = ""; held = 1; next }
         held && /^\[  SKIPPED \]/ { print "  skipped " $4 ": " reason; held = 0; next }
         held && NF { reason = reason (reason == "" ? "" : " ") $0 }' "$1"
}

# failure_report BUILD: after a run with failures, the name of each failed test and
# the last lines it printed, so that the end of the log says what went wrong.
failure_report() {
    local dir=$1/Testing/Temporary
    [[ -s "$dir/LastTestsFailed.log" && -f "$dir/LastTest.log" ]] || return 0
    echo "== failed in $1:"
    local number name
    while IFS=: read -r number name; do
        echo "-- $name, the last lines of its output:"
        awk -v name="$name" -v keep=25 '
            index($0, " Test: ") && substr($0, index($0, " Test: ") + 7) == name { held = 1; next }
            held && !out && /^Output:$/ { out = 1; getline; next }
            held && out && /^<end of output>$/ {
                for (i = (n > keep ? n - keep : 0); i < n; i++) print "   " line[i % keep]
                getline
                sub(/^Test time = +/, "")
                print "   (ran " $0 ")"
                exit
            }
            held && out { line[n++ % keep] = $0 }' "$dir/LastTest.log"
    done <"$dir/LastTestsFailed.log"
}
