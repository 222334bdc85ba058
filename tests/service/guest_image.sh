#!/bin/bash
# guest_image.sh CACHE_DIR KVER PACKAGE...: makes CACHE_DIR/base-KEY.img, a bootable Debian
# 12 (bookworm) with systemd, the packages named and this machine's modules for kernel
# KVER, from debootstrap with this machine's Debian mirror. KEY follows this script and the
# package list, so an image is made again only when either changes (about 3 minutes the
# first time, mostly downloading; nothing afterwards). Prints the image's path last.
#
# At boot the guest mounts the 9p share "share" at /mnt/share, runs /mnt/share/run.sh as
# root once multi-user.target is reached, leaves its output in out.txt and its exit status
# in rc there, and powers off (guest_run.sh). The guest has no network: everything the
# test installs in it must be in the image or in the share.
set -euo pipefail
CACHE=$(realpath "${1:?CACHE_DIR}"); KVER=${2:?KVER}; shift 2
PKGS=$(printf '%s\n' "$@" | sort -u | tr '\n' ' ')
mkdir -p "$CACHE"
KEY=$( (cat "$0"; echo "$KVER $PKGS") | sha256sum | cut -c1-16)
IMG=$CACHE/base-$KEY.img
# One builder at a time; a second test waits for the first one's image.
exec 9> "$CACHE/.lock"
flock 9
if [ -f "$IMG" ]; then echo "$IMG"; exit 0; fi
rm -f "$CACHE"/base-*.img

MIRROR=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
[ -n "$MIRROR" ] || MIRROR=$(awk '/^deb / {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
[ -n "$MIRROR" ] || { echo "guest_image: no Debian mirror in /etc/apt" >&2; exit 1; }

R=$(mktemp -d "$CACHE/root.XXXXXX")
chmod 0755 "$R"   # the guest's / (mktemp makes it 0700)
cleanup() {
    umount "$R/proc" 2>/dev/null || true
    rm -rf "$R" "$IMG.tmp"
}
trap cleanup EXIT
if [ ! -f "$CACHE/bookworm-minbase.tgz" ]; then
    debootstrap --variant=minbase --include=systemd-sysv,udev,kmod bookworm "$R" "$MIRROR" \
        > "$CACHE/debootstrap.log" 2>&1 || { tail -20 "$CACHE/debootstrap.log" >&2; exit 1; }
    tar -C "$R" -czf "$CACHE/bookworm-minbase.tgz.tmp" .
    mv "$CACHE/bookworm-minbase.tgz.tmp" "$CACHE/bookworm-minbase.tgz"
else
    tar -C "$R" -xzf "$CACHE/bookworm-minbase.tgz"
fi
chmod 0755 "$R"

# The test's packages, installed without starting any service.
printf '#!/bin/sh\nexit 101\n' > "$R/usr/sbin/policy-rc.d"
chmod +x "$R/usr/sbin/policy-rc.d"
mount -t proc proc "$R/proc"
if [ -n "$PKGS" ]; then
    # shellcheck disable=SC2086
    { chroot "$R" apt-get update -q &&
      DEBIAN_FRONTEND=noninteractive chroot "$R" apt-get install -y -q --no-install-recommends $PKGS &&
      chroot "$R" apt-get clean; } > "$CACHE/apt.log" 2>&1 || { tail -30 "$CACHE/apt.log" >&2; exit 1; }
fi
# The database server's package leaves its data folder empty when no service may start
# (--force: the chroot's host name is this machine's).
if [ -x "$R/usr/bin/mariadb-install-db" ] && [ ! -d "$R/var/lib/mysql/mysql" ]; then
    chroot "$R" mariadb-install-db --user=mysql --datadir=/var/lib/mysql --skip-test-db --skip-name-resolve --force \
        > "$CACHE/mariadb-install-db.log" 2>&1 || { tail -20 "$CACHE/mariadb-install-db.log" >&2; exit 1; }
fi
umount "$R/proc"
rm -f "$R/usr/sbin/policy-rc.d"
# Services the test starts itself stay off at boot, so that the guest is up sooner.
for unit in mariadb.service; do
    chroot "$R" systemctl disable "$unit" > /dev/null 2>&1 || true
done

mkdir -p "$R/lib/modules"
cp -a "/lib/modules/$KVER" "$R/lib/modules/"   # 9p for the share, vivid for a camera
echo guest > "$R/etc/hostname"
printf '127.0.0.1 localhost guest\n' > "$R/etc/hosts"
printf '/dev/vda / ext4 rw,errors=remount-ro 0 1\nshare /mnt/share 9p trans=virtio,version=9p2000.L,msize=262144,nofail 0 0\n' \
    > "$R/etc/fstab"
printf '9pnet_virtio\n9p\n' > "$R/etc/modules-load.d/9p.conf"   # else the mount races udev
mkdir -p "$R/mnt/share"
chroot "$R" passwd -d root > /dev/null   # a serial login when debugging
ln -sf /dev/null "$R/etc/systemd/system/systemd-firstboot.service"
# Wants and After, not RequiresMountsFor: a failed mount must still reach the power-off.
cat > "$R/etc/systemd/system/share-test.service" <<'UNIT'
[Unit]
Description=Run /mnt/share/run.sh, then power off
After=multi-user.target
Wants=mnt-share.mount
After=mnt-share.mount
[Service]
Type=oneshot
ExecStart=/bin/sh -c '/bin/bash /mnt/share/run.sh > /mnt/share/out.txt 2>&1; echo $? > /mnt/share/rc'
ExecStopPost=/bin/systemctl poweroff --no-block
TimeoutStartSec=infinity
StandardOutput=journal+console
[Install]
WantedBy=multi-user.target
UNIT
ln -s ../share-test.service "$R/etc/systemd/system/multi-user.target.wants/share-test.service"
truncate -s 4G "$IMG.tmp"
mkfs.ext4 -q -F -L root -d "$R" "$IMG.tmp"
mv "$IMG.tmp" "$IMG"
echo "$IMG"
