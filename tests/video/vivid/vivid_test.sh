#!/bin/bash
# Real-driver capture test: boots this machine's kernel under qemu (software emulation),
# loads the kernel's vivid Video4Linux2 test driver and runs the built daemon and the
# capture probe inside the guest against /dev/video0. The guest sees this machine's root
# file system read-only over virtio-9p (so the build tree is at the same path) and
# writes its results to a shared scratch folder.
#
#   vivid_test.sh KESTAL_BIN VIVID_PROBE_BIN
#
# Exit status: 0 passed, 1 failed, 77 skipped (the message says what is missing).
set -uo pipefail
KESTAL=$(readlink -f "$1")
PROBE=$(readlink -f "$2")

skip() { echo "SKIP: $*"; exit 77; }

QEMU=$(command -v qemu-system-x86_64) || skip "qemu-system-x86_64 is not installed (package qemu-system-x86)"
BUSYBOX=""
for b in /bin/busybox /usr/bin/busybox; do
    if [ -x "$b" ] && ! ldd "$b" >/dev/null 2>&1; then BUSYBOX=$b; break; fi
done
[ -n "$BUSYBOX" ] || skip "no statically linked busybox (package busybox-static)"
command -v modprobe >/dev/null || skip "modprobe is not installed (package kmod)"
command -v cpio >/dev/null || skip "cpio is not installed"
KVER=""
for d in /lib/modules/*; do
    k=$(basename "$d")
    if [ -f "/boot/vmlinuz-$k" ] && modprobe -S "$k" -n vivid >/dev/null 2>&1; then KVER=$k; break; fi
done
[ -n "$KVER" ] || skip "no kernel in /boot with the vivid module under /lib/modules (package linux-image-amd64)"
[ -r "/boot/vmlinuz-$KVER" ] || skip "/boot/vmlinuz-$KVER is not readable"

WORK=$(mktemp -d /tmp/kestal-vivid.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
OUT=$WORK/out
mkdir -p "$OUT" "$WORK"/initrd/{bin,proc,sys,dev,mnt,mods}
cp "$BUSYBOX" "$WORK/initrd/bin/busybox"

# the modules for the 9p root, in load order
n=0
for m in virtio_pci 9pnet_virtio 9p; do
    modprobe -S "$KVER" --show-depends "$m" | awk '$1 == "insmod" { print $2 }'
done | awk '!seen[$0]++' | while read -r ko; do
    n=$((n + 1))
    cp "$ko" "$WORK/initrd/mods/$(printf %02d $n)-$(basename "$ko")"
done

cat > "$WORK/initrd/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for ko in /mods/*; do insmod "$ko"; done
mount -t 9p -o trans=virtio,version=9p2000.L,ro hostroot /mnt || poweroff -f
mount -t proc proc /mnt/proc
mount -t sysfs sys /mnt/sys
mount -t devtmpfs dev /mnt/dev
mount -t 9p -o trans=virtio,version=9p2000.L out /mnt@OUT@
chroot /mnt /bin/bash @OUT@/guest.sh > /mnt@OUT@/guest.log 2>&1
echo "guest status $?" >> /mnt@OUT@/guest.log
sync
umount /mnt@OUT@
poweroff -f
INIT
# The writable share goes over the scratch folder at its own path, so that the guest sees
# the whole host tree as it is (the build tree may well lie below /tmp).
sed -i "s|@OUT@|$OUT|g" "$WORK/initrd/init"
chmod +x "$WORK/initrd/init"
(cd "$WORK/initrd" && find . | cpio -o -H newc 2>/dev/null | gzip -1 > "$WORK/initrd.gz")

# The checks inside the guest. Each prints PASS or FAIL and a name.
cat > "$OUT/guest.sh" <<GUEST
KESTAL=$KESTAL
PROBE=$PROBE
OUT=$OUT
export TMPDIR=$OUT
GUEST
cat >> "$OUT/guest.sh" <<'GUEST'
cd "$OUT"
result() { if [ "$1" = 0 ]; then echo "PASS $2"; else echo "FAIL $2"; fi; }
has() { grep -qF -- "$2" "$1"; }
# Inputs with input_types 0x81: 0 TV, 1 Webcam 0, 2 Webcam 1, 3 S-Video 0.
modprobe vivid n_devs=1 node_types=0x1 input_types=0x81 || { echo "FAIL modprobe"; exit 1; }
[ -c /dev/video0 ] || { echo "FAIL no /dev/video0"; exit 1; }

# The daemon captures from the device in two of the formats it offers.
for fmt in 15:YUYV:614400 17:YU12:460800; do
    IFS=: read -r pal name bytes <<< "$fmt"
    printf 'videodevice /dev/video0\ninput 1\nwidth 640\nheight 480\nframerate 5\nv4l2_palette %s\n' "$pal" > k-$name.conf
    timeout -s TERM 5 "$KESTAL" -n -d 8 -c k-$name.conf -l k-$name.log
    ok=0
    has k-$name.log "Using palette $name (640x480)" || ok=1
    # the frame loop keeps capturing
    [ "$(grep -c "v4l2_next: vid_source->buf.bytesused $bytes" k-$name.log)" -ge 5 ] || ok=1
    has k-$name.log "Error capturing first image" && ok=1
    has k-$name.log "vid_close: Closing video device /dev/video0" || ok=1
    result $ok "daemon-capture-$name"
done

# Two cameras of the daemon share the device on inputs 1 and 2.
printf 'input 1\n' > cam1.conf
printf 'input 2\n' > cam2.conf
printf 'videodevice /dev/video0\nwidth 640\nheight 480\nframerate 5\nv4l2_palette 15\nthread %s/cam1.conf\nthread %s/cam2.conf\n' "$OUT" "$OUT" > k-share.conf
timeout -s TERM 6 "$KESTAL" -n -d 8 -c k-share.conf -l k-share.log
ok=0
[ "$(grep -c 'vid_v4lx_start: Using videodevice /dev/video0' k-share.log)" = 1 ] || ok=1
has k-share.log "Thread 1 started" || ok=1
has k-share.log "Thread 2 started" || ok=1
has k-share.log "Still 1 users of video device /dev/video0, so we don't close it now" || ok=1
has k-share.log "Error capturing first image" && ok=1
has k-share.log "Error selecting input" && ok=1
# turns alternate: each one switches the input
[ "$(grep -c 'v4l2_set_input: set_input_skip_frame' k-share.log)" -ge 2 ] || ok=1
result $ok "daemon-share"

# The capture code frame by frame: the formats, and turns on two inputs.
"$PROBE" /dev/video0 probe-formats.log formats 1
"$PROBE" /dev/video0 probe-share.log share 1 2
ok=0
has probe-share.log "Error selecting input" && ok=1
[ "$(grep -c 'v4l2_set_input: set_input_skip_frame' probe-share.log)" -ge 4 ] || ok=1
result $ok "probe-share-switches-inputs"
GUEST

timeout 170 "$QEMU" -accel tcg,thread=multi -cpu max -m 1024 -smp 2 -nographic -nic none \
    -no-reboot -kernel "/boot/vmlinuz-$KVER" -initrd "$WORK/initrd.gz" \
    -append "console=ttyS0 quiet panic=-1" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on \
    -virtfs local,path="$OUT",mount_tag=out,security_model=none > "$WORK/qemu.log" 2>&1
qrc=$?

cat "$OUT/guest.log" 2>/dev/null
if [ -n "${KESTAL_VIVID_KEEP:-}" ]; then
    mkdir -p "$KESTAL_VIVID_KEEP" && cp -r "$OUT"/. "$KESTAL_VIVID_KEEP"/
fi
if [ ! -s "$OUT/guest.log" ]; then
    echo "the guest did not run (qemu status $qrc):"
    tail -20 "$WORK/qemu.log"
    exit 1
fi
fails=$(grep -c '^FAIL' "$OUT/guest.log")
passes=$(grep -c '^PASS' "$OUT/guest.log")
if [ "$fails" != 0 ] || [ "$passes" -lt 4 ]; then
    for f in "$OUT"/*.log; do echo "== $f"; grep -v '\[DBG\]' "$f" | tail -40; done
    echo "vivid: $passes passed, $fails failed"
    exit 1
fi
echo "vivid: $passes checks passed"
