#!/usr/bin/env bash
# Runs the demo as a new user would (scripts/demo, as `make demo` does) for about 30
# seconds in a scratch folder, and checks what it promises: pictures and a playable movie
# of at least one event, a live stream that answers with JPEG parts, and the web control
# and its metrics at the addresses it prints.
set -euo pipefail
top=${KESTAL_SOURCE_DIR:?}
export KESTAL_BIN=${KESTAL_BIN:?}
work=$(mktemp -d /tmp/kestal-demo-test-XXXXXX)
trap 'kill $demo_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
out="$work/output"

KESTAL_DEMO_SECONDS=30 bash "$top/scripts/demo" "$out" > "$work/demo.out" 2> "$work/demo.err" &
demo_pid=$!

port=""
for _ in $(seq 1 50); do
  port=$(sed -n 's|.*Live stream:  open http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/demo.out")
  [ -n "$port" ] && break
  sleep 0.2
done
[ -n "$port" ] || { echo "FAIL: the demo did not print the stream address"; cat "$work/demo.out" "$work/demo.err"; exit 1; }

web=$(sed -n 's|.*Web control:  \(http://127.0.0.1:[0-9]*/\) .*|\1|p' "$work/demo.out")
page=$(sed -n 's|.*Page:         \(http://127.0.0.1:[0-9]*/ui/\) .*|\1|p' "$work/demo.out")
metrics=$(sed -n 's|.*Metrics:      \(http://127.0.0.1:[0-9]*/metrics\) .*|\1|p' "$work/demo.out")

sleep 10
curl -s --max-time 4 "http://127.0.0.1:$port/" -o "$work/stream.bin" || true
[ -n "$web" ] && curl -s --max-time 4 "$web" -o "$work/web.html" || true
[ -n "$page" ] && curl -s --max-time 4 "$page" -o "$work/page.html" || true
[ -n "$metrics" ] && curl -s --max-time 4 "$metrics" -o "$work/metrics.txt" || true
wait $demo_pid || true

fail=0
if ! grep -aq "Content-type: image/jpeg" "$work/stream.bin"; then
  echo "FAIL: the stream did not answer with JPEG parts"; fail=1
fi
if [ -z "$web" ] || ! grep -q "Running \[1\] Threads\|Thread 1" "$work/web.html" 2>/dev/null; then
  echo "FAIL: the web control did not answer at the printed address (${web:-none})"; fail=1
fi
if [ -z "$page" ] || ! grep -q "<title>kestal</title>" "$work/page.html" 2>/dev/null; then
  echo "FAIL: the page did not answer at the printed address (${page:-none})"; fail=1
fi
if [ -z "$metrics" ] || ! grep -Eq '^kestal_frames_captured_total\{camera="1"\} [1-9]' "$work/metrics.txt" 2>/dev/null; then
  echo "FAIL: the metrics did not answer at the printed address (${metrics:-none})"; fail=1
fi
pictures=$(find "$out" -name '*.jpg' | wc -l)
movies=$(find "$out" -name '*.mp4' | wc -l)
echo "pictures: $pictures, movies: $movies"
[ "$pictures" -ge 1 ] || { echo "FAIL: no event pictures in $out"; fail=1; }
[ "$movies" -ge 1 ] || { echo "FAIL: no movie in $out"; fail=1; }
for m in $(find "$out" -name '*.mp4'); do
  frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$m" || echo 0)
  echo "$m: $frames frames"
  [ "${frames:-0}" -ge 1 ] || { echo "FAIL: $m is not a playable movie"; fail=1; }
done
if [ $fail -ne 0 ]; then
  echo "--- demo output"; cat "$work/demo.out"; tail -50 "$work/demo.err"; find "$out" | head -50
fi
exit $fail
