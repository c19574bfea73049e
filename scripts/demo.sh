#!/usr/bin/env bash
# make demo: the library end to end on this machine in a few seconds. Starts a local nats-server
# (127.0.0.1, a free port, JetStream on a temporary store), then in each stage runs
# `qvstream tap` and a sender against it and checks the tap's summary: every frame that was
# sent arrived (gaps 0, invalid 0) and the stream ended with end of stream.
#
#   stage 1: `qvstream tone`, paced at 10 Msps, cf32 blocks of 262144 samples (2 MiB: three
#            fragments each at the server's default 1 MiB max_payload)
#   stage 2: the same blocks as fast as possible (--rate-limit off)
#   stage 3: `qvstream record` of a tone into a SigMF pair, then `qvstream replay` of it to the tap
#   stage 4: a tone from Python (examples/send_tone.py, quorvel.wfm.StreamSink), when present
#
# Usage: scripts/demo.sh [BUILD_DIR [URL]]   (default build; without URL a local server is started,
#        its binary $QV_NATS_SERVER, nats-server from PATH, or /usr/sbin/nats-server)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
url=${2:-}
url=${url%/}
qv=$PWD/$build/tools/qvstream
if [ ! -x "$qv" ]; then
    echo "demo: $qv is missing (run make build)" >&2
    exit 1
fi

work=$(mktemp -d /tmp/qvdemo-XXXXXX)
srv=""
tap=""
cleanup() {
    if [ -n "$tap" ]; then kill "$tap" 2>/dev/null || true; wait "$tap" 2>/dev/null || true; fi
    if [ -n "$srv" ]; then kill "$srv" 2>/dev/null || true; wait "$srv" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

if [ -n "$url" ]; then
    echo "demo: using the server at $url"
else
    # Debian installs nats-server in /usr/sbin, which a normal user's PATH lacks.
    binary=${QV_NATS_SERVER:-$(command -v nats-server || ls /usr/sbin/nats-server /usr/local/sbin/nats-server 2>/dev/null | head -1 || true)}
    "${binary:-nats-server}" -a 127.0.0.1 -p -1 -js -sd "$work/js" --ports_file_dir "$work" \
        >"$work/server.log" 2>&1 &
    srv=$!
    for _ in $(seq 500); do ls "$work"/*.ports >/dev/null 2>&1 && break; sleep 0.02; done
    if ! ls "$work"/*.ports >/dev/null 2>&1; then
        echo "demo: nats-server did not start:" >&2
        tail -5 "$work/server.log" >&2
        exit 1
    fi
    port=$(sed -E 's/.*nats:\/\/[^:]+:([0-9]+).*/\1/' "$work"/*.ports | head -1)
    url=nats://127.0.0.1:$port
    echo "demo: nats-server (pid $srv) on $url"
fi

failures=0
stage_no=0

# stage TITLE EXPECTED_FRAMES SENDER... : tap in the background, the sender in the foreground.
# EXPECTED_FRAMES empty: any count, as long as none is missing.
stage() {
    local title=$1 expect=$2
    shift 2
    stage_no=$((stage_no + 1))
    local ep=$url/demo_$$_$stage_no
    echo
    echo "== stage $stage_no: $title"
    "$qv" tap "$ep" --seconds 25 >"$work/tap.out" 2>"$work/tap.err" &
    tap=$!
    for _ in $(seq 500); do
        grep -q "listening" "$work/tap.err" 2>/dev/null && break
        kill -0 "$tap" 2>/dev/null || break
        sleep 0.02
    done
    if ! grep -q "listening" "$work/tap.err"; then
        kill -0 "$tap" 2>/dev/null && kill "$tap"
        local start_rc=0
        wait "$tap" || start_rc=$?
        tap=""
        echo "demo: the tap did not start:" >&2
        cat "$work/tap.err" >&2
        # Exit code 3: the server cannot be reached or refused the connection; every stage
        # needs it, so the demo ends at the first.
        if [ "$start_rc" -eq 3 ]; then
            echo "demo: stopped at stage $stage_no: cannot use the server at $url" >&2
            exit 3
        fi
        failures=$((failures + 1))
        return
    fi
    local sender_rc=0
    "$@" "$ep" || sender_rc=$?
    # The tap ends at end of stream; a sender that sent none is stopped like Ctrl-C would.
    for _ in $(seq 250); do kill -0 "$tap" 2>/dev/null || break; sleep 0.02; done
    kill -0 "$tap" 2>/dev/null && kill -INT "$tap"
    local tap_rc=0
    wait "$tap" || tap_rc=$?
    tap=""
    sed 's/^/  tap | /' "$work/tap.out"
    local summary
    summary=$(grep '^summary:' "$work/tap.out" || true)
    local ok=1
    [ "$sender_rc" -eq 0 ] || { echo "demo: the sender failed (exit $sender_rc)"; ok=0; }
    [ "$tap_rc" -eq 0 ] || { echo "demo: the tap failed (exit $tap_rc)"; cat "$work/tap.err"; ok=0; }
    [[ "$summary" == *" gaps 0 "* ]] || { echo "demo: frames were lost"; ok=0; }
    [[ "$summary" == *" invalid 0 "* ]] || { echo "demo: invalid frames arrived"; ok=0; }
    if [ -n "$expect" ] && [[ "$summary" != *"frames $expect "* ]]; then
        echo "demo: expected $expect frames"
        ok=0
    fi
    if [ $ok -eq 1 ]; then echo "  ok"; else failures=$((failures + 1)); fi
}

tone() { "$qv" tone "$@"; }
# The sender is called with the endpoint as its last argument.
tone_paced() { tone --type cf32 --block 262144 --rate 10e6 --seconds 3 "$1" 2>&1 | sed 's/^/ tone | /'; }
tone_fast() { tone --type cf32 --block 262144 --rate 10e6 --count 100 --rate-limit off "$1" 2>&1 | sed 's/^/ tone | /'; }

stage "qvstream tone -> qvstream tap, paced at 10 Msps, 2 MiB cf32 frames (fragmented)" 114 tone_paced
stage "qvstream tone -> qvstream tap, as fast as possible, 100 frames of 2 MiB" 100 tone_fast

# Records 50 frames sent to a second endpoint, then replays the recording to the tapped one.
record_replay() {
    local src=${1}_src
    "$qv" record "$src" "$work/rec" >"$work/rec.out" 2>"$work/rec.err" &
    local rec=$!
    for _ in $(seq 500); do
        grep -q "listening" "$work/rec.err" 2>/dev/null && break
        kill -0 "$rec" 2>/dev/null || break
        sleep 0.02
    done
    tone --type ci16 --block 100000 --rate 10e6 --fc 433.92e6 --count 50 --rate-limit off "$src" 2>&1 |
        sed 's/^/ tone | /'
    local rc=0
    wait "$rec" || rc=$?
    sed 's/^/  rec | /' "$work/rec.out"
    [ "$rc" -eq 0 ] || { cat "$work/rec.err" >&2; return "$rc"; }
    "$qv" replay "$work/rec" "$1" --block 200000 2>&1 | sed 's/^/ play | /'
    return "${PIPESTATUS[0]}"
}
stage "qvstream record (SigMF) of 50 ci16 frames, then qvstream replay in 25 frames paced at 10 Msps" 25 record_replay

if [ -f examples/send_tone.py ] && [ -x .venv/bin/python ] &&
    PYTHONPATH=$PWD/$build/python .venv/bin/python -c "import quorvel.wfm" 2>/dev/null; then
    py_tone() {
        PYTHONPATH=$PWD/$build/python .venv/bin/python examples/send_tone.py "$1" --seconds 2 \
            --sample-type ci16 --rate 1e6 --block 8192 2>&1 | sed 's/^/   py | /'
    }
    # 2 s at 1 Msps in blocks of 8192: 244 blocks.
    stage "Python StreamSink (examples/send_tone.py, ci16, paced at 1 Msps) -> qvstream tap" 244 py_tone
else
    echo
    echo "== Python stage skipped (examples/send_tone.py or the quorvel.wfm module is not there)"
fi

echo
if [ $failures -eq 0 ]; then
    echo "demo: all $stage_no stages clean: every frame arrived, no gaps"
else
    echo "demo: $failures of $stage_no stages failed"
    exit 1
fi
