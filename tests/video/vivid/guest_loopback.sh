# Loopback output checks: the daemon captures from vivid and writes its pictures into
# v4l2loopback devices; ffmpeg reads them back out as another program would.

modprobe vivid n_devs=1 node_types=0x1 input_types=0x81 || { echo "FAIL modprobe vivid"; exit 1; }
v4l2-ctl -d /dev/video0 -i 1 --set-ctrl=osd_text_mode=2 > /dev/null
modprobe videodev
# Two pairs: video10 named as the "-" search expects, video11 with the driver's own
# name. kmod wants the label's double quotes; they must reach it.
insmod "$MODULE" devices=2 video_nr=10,11 'card_label="Video loopback 0 input"' \
    exclusive_caps=0,0 || { echo "FAIL insmod v4l2loopback"; exit 1; }
cat /sys/class/video4linux/video10/name /sys/class/video4linux/video11/name

# The camera's picture: vivid's YU12 frame, which the daemon takes unconverted.
v4l2-ctl -d /dev/video0 -i 1 --set-fmt-video=width=640,height=480,pixelformat=YU12 \
    --stream-mmap --stream-skip=2 --stream-count=1 --stream-to=camera.yuv > /dev/null 2>&1
ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i color=black:s=640x480 -frames:v 1 \
    -pix_fmt yuvj420p -f rawvideo -y black.yuv

# read_loopback DEVICE FILE: one frame from the loopback device, as ffmpeg reads it.
read_loopback() {
    timeout 120 ffmpeg -nostdin -hide_banner -loglevel error -f v4l2 -i "$1" -frames:v 2 \
        -pix_fmt yuv420p -f rawvideo -y "$2"
}

# run_with_reader NAME: starts the daemon on NAME.conf, waits for it to write frames,
# reads the loopbacks, and stops it.
run_with_reader() {
    "$KESTAL" -n -d 8 -c "$1.conf" -l "$1.log" > "$1.out" 2>&1 &
    local pid=$! rc=0
    wait_lines "$1.log" "v4l2_next: vid_source->buf.bytesused" 5 120 || rc=1
    read_loopback /dev/video10 "$1-normal.yuv" || rc=1
    if [ "$2" = motion ]; then read_loopback /dev/video11 "$1-motion.yuv" || rc=1; fi
    stop_pid "$pid" || rc=1
    return $rc
}

# The text overlays are at the bottom: the top 400 rows are the camera's picture.
conf() {
    printf 'videodevice /dev/video0\ninput 1\nwidth 640\nheight 480\nframerate 5\nv4l2_palette 17\n'
    printf 'video_pipe %s\n' "$1"
    [ -n "${2:-}" ] && printf 'motion_video_pipe %s\n' "$2"
}

conf /dev/video10 /dev/video11 > pipe.conf
run_with_reader pipe motion
ok=$?
has pipe.log "v4l_startpipe: Opened /dev/video10 as input" || ok=1
has pipe.log "v4l_startpipe: Opened /dev/video11 as input" || ok=1
has pipe.log "Failed to put image into video pipe" && ok=1
result $ok "daemon-writes-loopbacks"
"$PROBE" - probe-compare.log compare normal-pictures pipe-normal.yuv camera.yuv 2 2 400
# on a still picture nothing changes: the motion image is black with neutral chroma
"$PROBE" - probe-compare.log compare motion-pictures pipe-motion.yuv black.yuv 4 2 400

conf - > dash.conf
run_with_reader dash
ok=$?
has dash.log "v4l_open_vidpipe: Opened /dev/video10 as input" || ok=1
result $ok "daemon-finds-loopback-input"
"$PROBE" - probe-compare.log compare found-loopback dash-normal.yuv camera.yuv 2 2 400

# A grey camera: the simulated first-generation grey device under the daemon (the
# preload library serves /dev/simcam0 only) writes one byte a pixel into the loopback.
printf 'videodevice /dev/simcam0\nwidth 640\nheight 480\nframerate 5\nvideo_pipe /dev/video10\n' > grey.conf
env KESTAL_SIMCAM_PATHS=/dev/simcam0 KESTAL_SIMCAM_V4L1=1 KESTAL_SIMCAM_MONOCHROME=1 \
    KESTAL_SIMCAM_FPS=5 LD_PRELOAD="$PRELOAD_SIMCAM" "$KESTAL" -n -d 8 -c grey.conf -l grey.log > grey.out 2>&1 &
pid=$!
ok=0
wait_lines grey.log "motion detection Enabled" 1 120 || ok=1
timeout 120 ffmpeg -nostdin -hide_banner -loglevel error -f v4l2 -i /dev/video10 -frames:v 2 \
    -pix_fmt gray -f rawvideo -y grey.raw || ok=1
stop_pid $pid || ok=1
has grey.log "v4l_start: Using VIDEO_PALETTE_GREY palette" || ok=1
has grey.log "v4l_startpipe: Output format GREY 640x480, 307200 bytes a frame" || ok=1
[ "$(stat -c %s grey.raw 2>/dev/null)" = $((2 * 640 * 480)) ] || ok=1
# the background of the simulated scene (level 60) above the box, in the last frame
for off in $((307200 + 20 * 640 + 100)) $((307200 + 100 * 640 + 320)) $((307200 + 150 * 640 + 600)); do
    v=$(od -An -tu1 -j $off -N1 grey.raw | tr -d ' ')
    [ "${v:-0}" -ge 56 ] && [ "${v:-0}" -le 64 ] || { ok=1; echo "grey level $v at $off"; }
done
result $ok "daemon-grey-camera-to-loopback"

# A path that is no device: the camera does not start.
conf /dev/video99 > nodev.conf
run_daemon nodev "Failed to open video loopback for normal pictures" 1
result $? "daemon-refuses-missing-loopback"
echo DONE
