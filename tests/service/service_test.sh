#!/bin/bash
# The Debian package and its service on a real systemd: builds the package from BUILD_DIR,
# boots a Debian 12 guest under qemu (made with debootstrap once and cached, see
# guest_image.sh) and runs guest_checks.sh in it: install with apt, the service started
# with every restriction of its unit on cameras served inside the guest, the journal, a
# reload, an upgrade, a stop, a serial port opened through a drop-in, remove and purge.
#
#   service_test.sh BUILD_DIR        (run by `make test-service`; needs root)
#
# The guest image is cached in BUILD_DIR/service-guest (KESTAL_GUEST_CACHE names another
# folder). About 2 minutes a run here, up to 6 on two busy cores, 3 more to make the image.
# Exit status: 0 passed, 1 failed, 77 skipped (the message says what is missing).
set -uo pipefail
HERE=$(dirname "$(readlink -f "$0")")
BUILD=$(readlink -f "${1:?BUILD_DIR}")
CACHE=${KESTAL_GUEST_CACHE:-$BUILD/service-guest}

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "making the guest's image needs root (debootstrap, mkfs)"
for tool in qemu-system-x86_64:qemu-system-x86 qemu-img:qemu-utils debootstrap:debootstrap \
            mkfs.ext4:e2fsprogs cpack:cmake dpkg-deb:dpkg; do
    command -v "${tool%%:*}" > /dev/null || skip "${tool%%:*} is not installed (package ${tool#*:})"
done
KVER=""
for d in /lib/modules/*; do
    k=$(basename "$d")
    if [ -r "/boot/vmlinuz-$k" ] && [ -r "/boot/initrd.img-$k" ] &&
       modprobe -S "$k" -n vivid > /dev/null 2>&1; then KVER=$k; break; fi
done
[ -n "$KVER" ] || skip "no kernel with its initrd in /boot and the vivid module (package linux-image-amd64)"

WORK=$(mktemp -d /tmp/kestal-service.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
SHARE=$WORK/share
mkdir -p "$SHARE"
(cd "$BUILD" && cpack -G DEB -B "$WORK/deb" > "$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log"; exit 1; }
deb=$(ls "$WORK"/deb/kestal_*.deb) || { echo "cpack made no package"; exit 1; }
cp "$deb" "$SHARE/"
cp "$HERE/guest_checks.sh" "$SHARE/run.sh"

# The guest has no network: the package's dependencies (first of each alternative) are
# in the image, with the test's own peers.
deps=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/ //g')
image=$(bash "$HERE/guest_image.sh" "$CACHE" "$KVER" $deps ffmpeg mariadb-server curl | tail -n 1)
[ -f "$image" ] || { echo "no guest image: $image"; exit 1; }

start=$SECONDS
bash "$HERE/guest_run.sh" "$image" "$KVER" "$SHARE"
echo "guest ran for $((SECONDS - start)) s"
cat "$SHARE/out.txt" 2>/dev/null
if [ ! -s "$SHARE/out.txt" ]; then
    echo "the guest ran no checks; its console:"; tail -n 40 "$SHARE/console.log"; exit 1
fi
fails=$(grep -c '^FAIL' "$SHARE/out.txt")
passes=$(grep -c '^PASS' "$SHARE/out.txt")
# What the daemon sent to the stepper controller on the guest's /dev/ttyS1: three-byte
# commands, the first one the speed (command 7) of the pan motor (0).
if [ "$(head -c 2 "$SHARE/ttyS1.out" 2>/dev/null | od -An -tu1 | tr -s ' ')" = " 0 7" ]; then
    echo "PASS the stepper's commands reached the serial port"; passes=$((passes + 1))
else
    echo "FAIL the stepper's commands reached the serial port"; fails=$((fails + 1))
fi
# The guest's script ends with DONE: without it, checks were left out.
if [ "$fails" != 0 ] || ! grep -q '^DONE' "$SHARE/out.txt" || [ "$(cat "$SHARE/rc" 2>/dev/null)" != 0 ]; then
    echo "service test: $passes passed, $fails failed (guest status $(cat "$SHARE/rc" 2>/dev/null || echo none))"
    exit 1
fi
echo "service test: all $passes checks passed"
