#!/usr/bin/env bash
# The web page in a real browser: the daemon with two MJPEG cameras of ffmpeg (a box
# crossing a still scene, at different times), webcontrol_page on and a login; camera
# 2's stream asks for a login of its own. walk.mjs walks the page as a user at a
# desktop's and a phone's width; then the daemon is started again over TLS with a
# certificate of a test CA, and the browser, trusting that certificate only, logs in
# and sees both cameras. Screenshots stay in $KESTAL_UI_SHOTS when it is set. About
# 70 s. Skipped (77) without Playwright's library (scripts/install-deps test) or chromium.
set -euo pipefail
bin=${KESTAL_BIN:?}
here=$(cd "$(dirname "$0")" && pwd)
node_dir=${KESTAL_UI_NODE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestal/ui-test}
if [ ! -d "$node_dir/node_modules/playwright-core" ]; then
  echo "SKIP: playwright-core is not installed in $node_dir: run scripts/install-deps test"; exit 77
fi
command -v chromium > /dev/null || { echo "SKIP: chromium is not installed"; exit 77; }

work=$(mktemp -d /tmp/kestal-page-test-XXXXXX)
pids=()
# Each camera loop first, then the ffmpeg it runs (by its parent's id).
stop_all() {
  for p in "${pids[@]}"; do
    kill -STOP "$p" 2>/dev/null || continue
    pkill -P "$p" 2>/dev/null || true
    kill "$p" 2>/dev/null || true
    kill -CONT "$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap 'stop_all; rm -rf "$work"' EXIT
shots=${KESTAL_UI_SHOTS:-$work/shots}
mkdir -p "$shots" "$work/walk"
cp "$here/walk.mjs" "$work/walk/"
ln -s "$node_dir/node_modules" "$work/walk/node_modules"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# One camera: ffmpeg serves one client per run, so it runs in a loop; the box crosses
# for 4 s of every 12, `offset` seconds later than camera 1's.
camera() {
  local port=$1 offset=$2
  while true; do
    ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi \
      -i "color=c=0x606060:s=320x240:r=10[bg];color=c=white:s=40x40:r=10[box];[bg][box]overlay=x='if(lt(mod(t+$offset,12),4),mod(t+$offset,12)*90-40,400)':y=100" \
      -q:v 5 -f mpjpeg -boundary_tag ffmpeg -content_type "multipart/x-mixed-replace;boundary=ffmpeg" \
      -listen 1 "http://127.0.0.1:$port/cam.mjpg" || sleep 0.2
  done
}
cam1=$(free_port); cam2=$(free_port)
camera "$cam1" 0 & pids+=($!)
camera "$cam2" 6 & pids+=($!)

web=$(free_port); s1=$(free_port); s2=$(free_port)
for i in 1 2; do
  port_var="cam$i"; stream_var="s$i"
  cat > "$work/cam$i.conf" <<EOF
netcam_url http://127.0.0.1:${!port_var}/cam.mjpg
width 320
height 240
framerate 10
threshold 300
event_gap 2
pre_capture 1
post_capture 5
output_pictures first
ffmpeg_output_movies on
ffmpeg_video_codec mp4
movie_filename cam$i/%v-%Y%m%d%H%M%S
picture_filename cam$i/%v-%Y%m%d%H%M%S-%q
stream_port ${!stream_var}
stream_maxrate 5
EOF
done
printf 'stream_auth_method 1\nstream_authentication viewer:other\n' >> "$work/cam2.conf"

# The daemon of config $1 with log $2, until it serves; its pid in $daemon.
start_daemon() {
  "$bin" -n -c "$1" -l "$2" > /dev/null 2>&1 & daemon=$!
  pids+=($daemon)
  for _ in $(seq 1 100); do
    grep -q "waiting for data on" "$2" 2>/dev/null && return 0
    kill -0 $daemon 2>/dev/null || break
    sleep 0.1
  done
  echo "FAIL: the daemon did not serve"; cat "$2"; exit 1
}

cat > "$work/k.conf" <<EOF
webcontrol_port $web
webcontrol_authentication admin:s3cret
webcontrol_page on
event_index on
target_dir $work/out
thread $work/cam1.conf
thread $work/cam2.conf
EOF
start_daemon "$work/k.conf" "$work/k.log"

fail=0
(cd "$work/walk" && KESTAL_URL="http://127.0.0.1:$web/ui/" KESTAL_USER=admin KESTAL_PASS=s3cret \
   SHOTS="$shots" WALK=full timeout 240 node walk.mjs) || fail=1
kill $daemon; wait $daemon 2>/dev/null || true

# Over TLS, with a certificate for 127.0.0.1 of a CA of the test.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=kestal test CA" \
  -keyout "$work/ca.key" -out "$work/ca.crt" 2> /dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$work/server.key" \
  -out "$work/server.csr" 2> /dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > "$work/san.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial \
  -days 2 -extfile "$work/san.ext" -out "$work/server.crt" 2> /dev/null
spki=$(openssl x509 -in "$work/server.crt" -pubkey -noout | openssl pkey -pubin -outform der |
       openssl dgst -sha256 -binary | base64)
sed -i "s/^webcontrol_port .*/webcontrol_port $web/" "$work/k.conf"
printf 'tls_enabled on\ntls_cert_file %s\ntls_key_file %s\n' "$work/server.crt" "$work/server.key" >> "$work/k.conf"
start_daemon "$work/k.conf" "$work/tls.log"
(cd "$work/walk" && KESTAL_URL="https://127.0.0.1:$web/ui/" KESTAL_USER=admin KESTAL_PASS=s3cret \
   SHOTS="$shots/tls" SPKI="$spki" WALK=tls timeout 120 node walk.mjs) || fail=1

if [ $fail -ne 0 ]; then
  echo "--- log"; tail -40 "$work/k.log"; tail -20 "$work/tls.log" 2>/dev/null || true
fi
exit $fail
