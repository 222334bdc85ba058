#!/bin/bash
# Real-driver tests: boots this machine's kernel under qemu (software emulation), loads
# the kernel's vivid Video4Linux2 test driver and runs the checks of a guest script
# (guest_MODE.sh beside this file) inside the guest, against /dev/video0. The guest
# sees this machine's root file system read-only over virtio-9p (so the build tree is at
# the same path) and writes its results to a shared scratch folder.
#
#   vivid_test.sh capture  KESTAL_BIN VIVID_PROBE_BIN
#   vivid_test.sh loopback KESTAL_BIN VIVID_PROBE_BIN MODULE_DIR SIMCAM_PRELOAD_LIB
#
# The loopback mode first builds the v4l2loopback module for the guest's kernel from
# Debian's v4l2loopback-source into MODULE_DIR (once; kept for later runs).
#
# Exit status: 0 passed, 1 failed, 77 skipped (the message says what is missing).
set -uo pipefail
HERE=$(dirname "$(readlink -f "$0")")
MODE=$1
KESTAL=$(readlink -f "$2")
PROBE=$(readlink -f "$3")
MODDIR=${4:-}
SIMCAM=${5:+$(readlink -f "$5")}
GUEST_SCRIPT=$HERE/guest_$MODE.sh
[ -f "$GUEST_SCRIPT" ] || { echo "unknown mode $MODE"; exit 1; }

skip() { echo "SKIP: $*"; exit 77; }

QEMU=$(command -v qemu-system-x86_64) || skip "qemu-system-x86_64 is not installed (package qemu-system-x86)"
BUSYBOX=""
for b in /bin/busybox /usr/bin/busybox; do
    if [ -x "$b" ] && ! ldd "$b" >/dev/null 2>&1; then BUSYBOX=$b; break; fi
done
[ -n "$BUSYBOX" ] || skip "no statically linked busybox (package busybox-static)"
command -v modprobe >/dev/null || skip "modprobe is not installed (package kmod)"
command -v cpio >/dev/null || skip "cpio is not installed"
command -v v4l2-ctl >/dev/null || skip "v4l2-ctl is not installed (package v4l-utils)"
command -v ffmpeg >/dev/null || skip "ffmpeg is not installed"
KVER=""
for d in /lib/modules/*; do
    k=$(basename "$d")
    if [ -f "/boot/vmlinuz-$k" ] && modprobe -S "$k" -n vivid >/dev/null 2>&1; then KVER=$k; break; fi
done
[ -n "$KVER" ] || skip "no kernel in /boot with the vivid module under /lib/modules (package linux-image-amd64)"
[ -r "/boot/vmlinuz-$KVER" ] || skip "/boot/vmlinuz-$KVER is not readable"

MODULE=""
if [ "$MODE" = loopback ]; then
    [ -d "/lib/modules/$KVER/build" ] ||
        skip "no kernel headers for $KVER to build v4l2loopback (package linux-headers-$KVER)"
    [ -f /usr/src/v4l2loopback.tar.bz2 ] ||
        skip "no v4l2loopback sources (package v4l2loopback-source)"
    mkdir -p "$MODDIR"
    MODULE=$MODDIR/v4l2loopback-$KVER.ko
    if [ ! -f "$MODULE" ] || [ /usr/src/v4l2loopback.tar.bz2 -nt "$MODULE" ]; then
        SRC=$(mktemp -d "$MODDIR/src.XXXXXX")
        tar -C "$SRC" -xjf /usr/src/v4l2loopback.tar.bz2 &&
            make -s -C "/lib/modules/$KVER/build" M="$SRC/modules/v4l2loopback" modules \
                > "$MODDIR/build.log" 2>&1 &&
            cp "$SRC/modules/v4l2loopback/v4l2loopback.ko" "$MODULE.tmp" &&
            mv "$MODULE.tmp" "$MODULE"
        brc=$?
        rm -rf "$SRC"
        if [ $brc != 0 ]; then
            echo "building v4l2loopback failed:"; tail -20 "$MODDIR/build.log"; exit 1
        fi
    fi
fi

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

# The host root is read-only, so the guest may cache it freely; larger messages make
# reading over 9p faster. /dev/shm is the guest's memory, where the checks run.
cat > "$WORK/initrd/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for ko in /mods/*; do insmod "$ko"; done
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 hostroot /mnt ||
    mount -t 9p -o trans=virtio,version=9p2000.L,ro hostroot /mnt || poweroff -f
mount -t proc proc /mnt/proc
mount -t sysfs sys /mnt/sys
mount -t devtmpfs dev /mnt/dev
mkdir -p /mnt/dev/shm
mount -t tmpfs -o size=512m shm /mnt/dev/shm
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 out /mnt@OUT@ ||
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

{
    echo "KESTAL_HOST=$KESTAL"
    echo "PROBE_HOST=$PROBE"
    echo "OUT=$OUT"
    echo "MODULE=$MODULE"
    echo "SIMCAM_HOST=$SIMCAM"
    echo "KEEP_FRAMES=${KESTAL_VIVID_KEEP:+1}"
    cat "$HERE/guest_lib.sh" "$GUEST_SCRIPT"
} > "$OUT/guest.sh"

# Under load the emulated guest runs many times slower than the host: the checks wait
# for what they need, and this bound is only the last resort.
timeout 420 "$QEMU" -accel tcg,thread=multi -cpu max -m 1024 -smp 2 -nographic -nic none \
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
# the guest script ends with DONE: without it, checks were left out
if [ "$fails" != 0 ] || [ "$passes" = 0 ] || ! grep -q '^DONE' "$OUT/guest.log"; then
    for f in "$OUT"/logs/*.log; do [ -f "$f" ] && { echo "== $f"; grep -v '\[DBG\]' "$f" | tail -40; }; done
    echo "vivid $MODE: $passes passed, $fails failed"
    exit 1
fi
echo "vivid $MODE: $passes checks passed"
