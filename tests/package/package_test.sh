#!/usr/bin/env bash
# What a user installs: `make install` with a prefix of their choice and the Debian
# package. Checks that the unit, the configuration folder, the manual page and the
# binary's own search path all follow the prefix, that systemd accepts the unit, and
# that the package declares its dependencies and unpacks into a scratch root.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=${1:?}
work=$(mktemp -d /tmp/kestal-package-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail=0
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }

# 1. An install below a prefix of our own.
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" > "$work/install.log"
unit="$prefix/lib/systemd/system/kestal.service"
check "unit installed below the prefix" "[ -f '$unit' ]"
check "unit starts the prefix's binary with the prefix's configuration" \
  "grep -qx 'ExecStart=$prefix/bin/kestal -n -c $prefix/etc/kestal/kestal.conf' '$unit'"
check "example configuration in PREFIX/etc/kestal" "[ -f '$prefix/etc/kestal/kestal.conf.example' ]"
check "example names the state folder as target_dir" \
  "grep -qx 'target_dir /var/lib/kestal' '$prefix/etc/kestal/kestal.conf.example'"
check "system user entry" "grep -q '^u kestal ' '$prefix/lib/sysusers.d/kestal.conf'"
for key in 'User=kestal' 'SupplementaryGroups=video' 'NoNewPrivileges=yes' 'ProtectSystem=strict' \
           'ProtectHome=yes' 'PrivateTmp=yes' 'StateDirectory=kestal' \
           'WorkingDirectory=/var/lib/kestal' 'After=network-online.target' \
           'ExecReload=/bin/kill -HUP $MAINPID'; do
  check "unit has $key" "grep -qxF '$key' '$unit'"
done
if command -v systemd-analyze > /dev/null; then
  check "systemd-analyze verify accepts the unit" \
    "systemd-analyze verify --man=no '$unit' > '$work/verify.log' 2>&1 || { cat '$work/verify.log'; false; }"
else
  echo "note: systemd-analyze not installed, unit not verified"
fi
page="$prefix/share/man/man1/kestal.1"
check "manual page installed" "[ -f '$page' ]"
if command -v man > /dev/null; then
  man -l "$page" > "$work/man.txt" 2> /dev/null || true
  check "manual page shows the switches" "grep -q 'Run in background (daemon) mode' '$work/man.txt'"
  check "manual page shows the options" "grep -q 'target_dir' '$work/man.txt'"
  check "manual page names the prefix's configuration" "grep -q '$prefix/etc/kestal/kestal.conf' '$work/man.txt'"
fi
# The installed binary reads PREFIX/etc/kestal/kestal.conf when no -c is given.
"$prefix/bin/kestal" --help > "$work/help.txt"
check "installed binary searches the prefix's configuration folder" \
  "grep -q '~/.kestal or $prefix/etc/kestal.' '$work/help.txt'"
check "--version" "'$prefix/bin/kestal' --version | grep -q '^kestal Version '"

# 2. The Debian package.
if command -v dpkg-deb > /dev/null && command -v cpack > /dev/null; then
  (cd "$build" && cpack -G DEB -B "$work/deb" > "$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail=1; }
  deb=$(ls "$work"/deb/kestal_*.deb 2>/dev/null | head -n 1)
  if [ -z "$deb" ]; then
    echo "FAIL: cpack made no package"; fail=1
  else
    dpkg-deb -I "$deb" > "$work/control.txt"
    dpkg-deb -c "$deb" | awk '{print $6}' > "$work/contents.txt"
    for f in ./usr/bin/kestal ./etc/kestal/kestal.conf.example ./usr/lib/systemd/system/kestal.service \
             ./usr/lib/sysusers.d/kestal.conf ./usr/share/man/man1/kestal.1; do
      check "package holds $f" "grep -qx '$f' '$work/contents.txt'"
    done
    for dep in libavcodec libavformat libjpeg62-turbo libmariadb; do
      check "package depends on $dep" "grep -q 'Depends:.*$dep' '$work/control.txt'"
    done
    check "package creates its user" "grep -q 'postinst' '$work/control.txt'"
    dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/kestal.service > "$work/deb.service"
    check "package's unit starts /usr/bin/kestal with /etc/kestal" \
      "grep -qx 'ExecStart=/usr/bin/kestal -n -c /etc/kestal/kestal.conf' '$work/deb.service'"
    # Unpacked into a scratch root with its own package database (no scripts run).
    root="$work/root"
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
    : > "$root/var/lib/dpkg/status"
    if dpkg --root="$root" --force-depends --force-not-root --unpack "$deb" > "$work/unpack.log" 2>&1; then
      check "unpacked binary runs" "'$root/usr/bin/kestal' --version | grep -q '^kestal Version '"
      check "unpacked binary searches /etc/kestal" "'$root/usr/bin/kestal' --help | grep -q '~/.kestal or $root/etc/kestal.'"
      check "dpkg lists the package's files" "dpkg --root='$root' -L kestal | grep -qx /usr/bin/kestal"
    else
      echo "note: dpkg cannot unpack into a scratch root here:"; cat "$work/unpack.log"
    fi
  fi
else
  echo "note: dpkg-deb or cpack missing, package not checked"
fi

[ "$fail" -eq 0 ] && echo "package test: all checks passed"
exit "$fail"
