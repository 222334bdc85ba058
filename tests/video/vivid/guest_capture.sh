# Capture checks on the vivid driver: the daemon, the capture code frame by frame, and
# each palette against ffmpeg's conversion of the same picture.

# Inputs with input_types 0x81: 0 TV, 1 Webcam 0, 2 Webcam 1, 3 S-Video 0.
modprobe vivid n_devs=1 node_types=0x1 input_types=0x81 || { echo "FAIL modprobe"; exit 1; }
[ -c /dev/video0 ] || { echo "FAIL no /dev/video0"; exit 1; }
# no text over the picture: the frames of the colour bars are then all alike
v4l2-ctl -d /dev/video0 -i 1 --set-ctrl=osd_text_mode=2 > /dev/null ||
    echo "FAIL the text over vivid's picture could not be turned off"

# The daemon captures from the device in two of the formats it offers.
for fmt in 15:YUYV:614400 17:YU12:460800; do
    IFS=: read -r pal name bytes <<< "$fmt"
    printf 'videodevice /dev/video0\ninput 1\nwidth 640\nheight 480\nframerate 5\nv4l2_palette %s\n' "$pal" > k-$name.conf
    run_daemon k-$name "v4l2_next: vid_source->buf.bytesused $bytes" 5
    ok=$?
    has k-$name.log "Using palette $name (640x480)" || ok=1
    has k-$name.log "Error capturing first image" && ok=1
    has k-$name.log "vid_close: Closing video device /dev/video0" || ok=1
    result $ok "daemon-capture-$name"
done

# Two cameras of the daemon share the device on inputs 1 and 2.
printf 'input 1\n' > cam1.conf
printf 'input 2\n' > cam2.conf
printf 'videodevice /dev/video0\nwidth 640\nheight 480\nframerate 5\nv4l2_palette 15\nthread %s/cam1.conf\nthread %s/cam2.conf\n' "$MEM" "$MEM" > k-share.conf
# turns alternate: each one switches the input
run_daemon k-share "v4l2_set_input: set_input_skip_frame" 4
ok=$?
[ "$(count k-share.log 'vid_v4lx_start: Using videodevice /dev/video0')" = 1 ] || ok=1
has k-share.log "Thread 1 started" || ok=1
has k-share.log "Thread 2 started" || ok=1
has k-share.log "Still 1 users of video device /dev/video0, so we don't close it now" || ok=1
has k-share.log "Error capturing first image" && ok=1
has k-share.log "Error selecting input" && ok=1
result $ok "daemon-share"

# The capture code frame by frame: the formats, and turns on two inputs.
"$PROBE" /dev/video0 probe-formats.log formats 1
"$PROBE" /dev/video0 probe-share.log share 1 2
ok=0
has probe-share.log "Error selecting input" && ok=1
[ "$(count probe-share.log 'v4l2_set_input: set_input_skip_frame')" -ge 4 ] || ok=1
result $ok "probe-share-switches-inputs"

# Each palette that the device offers against ffmpeg's conversion of the same picture:
# v4l2-ctl takes the driver's bytes of a frame, ffmpeg converts them. vivid draws the
# same colour bars in every format. YUV frames must come out as ffmpeg's, byte for
# byte but for rounding. RGB frames are compared with ffmpeg's full-range conversion,
# as the capture code converts to full range, with chroma weights of its own (up to a
# fifth stronger than ffmpeg's): swapped red and blue differ by about 60 in chroma and
# 17 in luma. ffmpeg (5.1) reads Bayer mosaics with red and blue the other way round
# from Video4Linux2's layouts (bayer_bggr8 has red first), so Bayer frames are compared
# with ffmpeg's conversion of the RGB3 frame: the demosaic only blurs the bars' edges.
v4l2-ctl -d /dev/video0 --list-formats > formats.txt
offered() { grep -q "'$1'" formats.txt; }
grab() {
    v4l2-ctl -d /dev/video0 -i 1 --set-fmt-video=width=640,height=480,pixelformat=$1 \
        --stream-mmap --stream-skip=2 --stream-count=1 --stream-to=raw-$1.bin > /dev/null 2>&1
    ffmpeg -nostdin -hide_banner -loglevel error -f rawvideo -pix_fmt $2 -s 640x480 \
        -i raw-$1.bin -pix_fmt $3 -f rawvideo -y ref-$1.yuv
}
offered RGB3 && grab RGB3 rgb24 yuvj420p
for p in 15:YUYV:yuyv422 14:UYVY:uyvy422 17:YU12:yuv420p 16:422P:yuv422p 10:RGB3:rgb24 \
         1:BYR2:bayer 2:BA81:bayer 4:GBRG:bayer 5:GRBG:bayer; do
    IFS=: read -r pal code ff <<< "$p"
    if ! offered $code; then echo "PASS match-$code (not offered by vivid)"; continue; fi
    case $ff in
    rgb24) ref=ref-RGB3.yuv lim="6 16" ;;
    bayer) ref=ref-RGB3.yuv lim="6 16" ;;
    *) grab $code $ff yuv420p; ref=ref-$code.yuv lim="1 1" ;;
    esac
    # shellcheck disable=SC2086
    "$PROBE" /dev/video0 probe-match-$code.log match 1 $pal $code $ref $lim
    has probe-match-$code.log "doesn't work" && echo "FAIL match-$code palette refused"
done
echo DONE
