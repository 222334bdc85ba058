# Helpers for the guest scripts of vivid_test.sh (runs inside the guest, in bash, after
# KESTAL_HOST, PROBE_HOST, OUT, MODULE and SIMCAM_HOST are set).

# Reading programs over 9p page by page is slow in the emulated guest: the daemon, the
# probe and the libraries they load are copied into the guest's memory first.
MEM=/dev/shm/kestal
mkdir -p "$MEM/lib" "$OUT/logs"
cp "$KESTAL_HOST" "$MEM/kestal"
cp "$PROBE_HOST" "$MEM/vivid_probe"
SIMCAM=""
if [ -n "${SIMCAM_HOST:-}" ]; then cp "$SIMCAM_HOST" "$MEM/"; SIMCAM=$MEM/$(basename "$SIMCAM_HOST"); fi
ldd "$KESTAL_HOST" "$PROBE_HOST" ${SIMCAM_HOST:+"$SIMCAM_HOST"} | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | sort -u |
    while read -r lib; do cp "$lib" "$MEM/lib/"; done
export LD_LIBRARY_PATH=$MEM/lib
# A daemon built with a sanitizer must find its runtime first in LD_PRELOAD, ahead of
# the simulated device's library (empty for an ordinary build).
SANITIZER_RT=$(ldd "$KESTAL_HOST" | awk '$1 ~ /^lib(asan|tsan)\.so/ { print $1 }' | head -1)
PRELOAD_SIMCAM=${SANITIZER_RT:+$MEM/lib/$SANITIZER_RT:}$SIMCAM
KESTAL=$MEM/kestal
PROBE=$MEM/vivid_probe
export TMPDIR=$MEM
cd "$MEM" || exit 1

# The logs are written in memory and copied to the shared folder when the guest ends.
save_logs() { cp "$MEM"/*.log "$OUT/logs/" 2>/dev/null; [ -n "${KEEP_FRAMES:-}" ] && cp "$MEM"/*.yuv* "$MEM"/raw-* "$OUT/logs/"; }
trap save_logs EXIT

result() { if [ "$1" = 0 ]; then echo "PASS $2 ${3:-}"; else echo "FAIL $2 ${3:-}"; fi; }
has() { grep -qF -- "$2" "$1"; }
count() { local n; n=$(grep -cF -- "$2" "$1" 2>/dev/null); echo "${n:-0}"; }

# wait_lines FILE TEXT N SECONDS: 0 once FILE holds N lines with TEXT, 1 after SECONDS.
wait_lines() {
    local end=$((SECONDS + $4))
    while [ "$SECONDS" -lt "$end" ]; do
        [ "$(count "$1" "$2")" -ge "$3" ] && return 0
        sleep 0.5
    done
    return 1
}

# stop_pid PID: SIGTERM, then up to 60 s for the process to end (SIGKILL after); 0 when
# it ended by itself.
stop_pid() {
    kill -TERM "$1" 2>/dev/null
    local end=$((SECONDS + 60))
    while kill -0 "$1" 2>/dev/null; do
        if [ "$SECONDS" -ge "$end" ]; then kill -KILL "$1"; wait "$1" 2>/dev/null; return 1; fi
        sleep 0.2
    done
    wait "$1" 2>/dev/null
    return 0
}

# run_daemon NAME TEXT N: runs the daemon on NAME.conf (log NAME.log) until its log holds
# N lines with TEXT (at most 120 s), then stops it. 0 when both happened.
run_daemon() {
    "$KESTAL" -n -d 8 -c "$1.conf" -l "$1.log" > "$1.out" 2>&1 &
    local pid=$! rc=0
    wait_lines "$1.log" "$2" "$3" 120 || rc=1
    stop_pid "$pid" || rc=1
    return $rc
}
