#!/bin/bash
# guest_run.sh IMAGE KVER SHARE_DIR: boots IMAGE (guest_image.sh) under software emulation
# on a throw-away overlay with SHARE_DIR as /mnt/share; the guest runs SHARE_DIR/run.sh as
# root and powers off. Its output is then in SHARE_DIR/out.txt, its exit status in
# SHARE_DIR/rc, the console in SHARE_DIR/console.log. Booting takes 15 to 25 s.
#
# The guest's second serial port (/dev/ttyS1) is written to SHARE_DIR/ttyS1.out: a serial
# device for the tracking controllers.
set -euo pipefail
IMG=$(realpath "${1:?IMAGE}"); KVER=${2:?KVER}; SHARE=$(realpath "${3:?SHARE_DIR}")
rm -f "$SHARE/out.txt" "$SHARE/rc"
OVERLAY=$(mktemp -u "$SHARE/overlay.XXXXXX.qcow2")
qemu-img create -q -f qcow2 -b "$IMG" -F raw "$OVERLAY"
trap 'rm -f "$OVERLAY"' EXIT
# KVM guests hang at boot on these machines: TCG, with a bound as the last resort only
# (the guest's own checks wait for what they need).
qrc=0
timeout "${KESTAL_GUEST_TIMEOUT:-1200}" qemu-system-x86_64 -accel tcg,thread=multi -cpu max \
    -m 1536 -smp 2 -display none -nic none -no-reboot \
    -kernel "/boot/vmlinuz-$KVER" -initrd "/boot/initrd.img-$KVER" \
    -append "root=/dev/vda rw console=ttyS0 panic=1" \
    -serial "file:$SHARE/console.log" -serial "file:$SHARE/ttyS1.out" \
    -drive "file=$OVERLAY,if=virtio,format=qcow2" \
    -virtfs "local,path=$SHARE,mount_tag=share,security_model=none,id=share" \
    < /dev/null > "$SHARE/qemu.log" 2>&1 || qrc=$?
[ "$qrc" = 0 ] || echo "qemu ended with status $qrc (124: the time bound)"
