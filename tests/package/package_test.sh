#!/usr/bin/env bash
# What a user installs: `make install` with a prefix of their choice and the Debian
# package. Checks that the unit, the configuration folder, the manual page and the
# binary's own search path all follow the prefix, that the binary is hardened, that the
# default configuration starts a daemon that says it has no camera, that systemd accepts
# the unit and rates it safe, and that the package passes lintian, declares its
# dependencies and unpacks into a scratch root. (The package and the unit on a real
# systemd: tests/service.)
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
conf="$prefix/etc/kestal/kestal.conf"
check "default configuration in PREFIX/etc/kestal" "[ -f '$conf' ]"
check "default configuration's thread example names the prefix's folder" \
  "grep -q '^;thread $prefix/etc/kestal/camera1.conf' '$conf'"
# The default configuration names no camera: the daemon says so and ends, status 0
# (no failure for a service manager to restart it for). Its target_dir is the service's
# folder, which this machine may lack: the line comes before anything is written.
if timeout 60 "$prefix/bin/kestal" -n -c "$conf" > "$work/nocam.log" 2>&1; then rc=0; else rc=$?; fi
check "default configuration: the daemon ends with status 0 (got $rc)" "[ $rc -eq 0 ]"
check "default configuration: the daemon says no camera is configured" \
  "grep -q 'No camera configured in $conf: set videodevice or netcam_url' '$work/nocam.log' || { cat '$work/nocam.log'; false; }"
check "default configuration: no camera is opened" "! grep -q 'Thread 1 started' '$work/nocam.log'"
# A configuration of the user's own is never replaced by a later install.
echo "netcam_url http://192.0.2.1/mine.jpg" > "$conf"
cmake --install "$build" --prefix "$prefix" > "$work/install2.log"
check "make install keeps the user's kestal.conf" "grep -qx 'netcam_url http://192.0.2.1/mine.jpg' '$conf'"
# The hardening flags reach the binary that make install copies (sanitizer builds go
# without them, as does a build made with KESTAL_HARDENING off).
hardened=yes
grep -Eq '^(KESTAL_ASAN|KESTAL_TSAN|KESTAL_FUZZ):BOOL=ON|^KESTAL_HARDENING:BOOL=OFF' \
  "$build/CMakeCache.txt" && hardened=no
if [ "$hardened" = no ]; then
  echo "this build goes without the hardening flags: they are not looked for"
elif command -v readelf > /dev/null; then
  readelf -d -h -W --dyn-syms "$prefix/bin/kestal" > "$work/elf.txt"
  check "binary is position-independent" "grep -q 'Position-Independent Executable' '$work/elf.txt'"
  check "binary binds every symbol at start (BIND_NOW)" "grep -q 'FLAGS.*BIND_NOW' '$work/elf.txt'"
  check "binary has a read-only relocation table (RELRO)" "readelf -lW '$prefix/bin/kestal' | grep -q GNU_RELRO"
  check "binary has the stack protector" "grep -q '__stack_chk_fail' '$work/elf.txt'"
  check "binary calls the fortified libc functions" "grep -q '__[a-z]*_chk@' '$work/elf.txt'"
fi
check "system user entry" "grep -q '^u kestal ' '$prefix/lib/sysusers.d/kestal.conf'"
for key in 'User=kestal' 'SupplementaryGroups=video' 'NoNewPrivileges=yes' 'ProtectSystem=strict' \
           'ProtectHome=yes' 'PrivateTmp=yes' 'StateDirectory=kestal' 'UMask=0027' \
           'StateDirectoryMode=0750' 'DeviceAllow=char-video4linux rw' \
           'WorkingDirectory=/var/lib/kestal' 'After=network-online.target mariadb.service' \
           'ExecReload=/bin/kill -HUP $MAINPID'; do
  check "unit has $key" "grep -qxF '$key' '$unit'"
done
if command -v systemd-analyze > /dev/null; then
  check "systemd-analyze verify accepts the unit" \
    "systemd-analyze verify --man=no '$unit' > '$work/verify.log' 2>&1 || { cat '$work/verify.log'; false; }"
  # Exposure as systemd rates it, 0 (safe) to 10 (exposed), times ten: below 3.0.
  check "systemd-analyze security rates the unit below 3.0" \
    "systemd-analyze security --offline=true --threshold=29 '$unit' > '$work/security.log' 2>&1 || { tail -n 30 '$work/security.log'; false; }"
else
  echo "note: systemd-analyze not installed, unit not verified"
fi
page="$prefix/share/man/man1/kestal.1.gz"
check "manual page installed" "[ -f '$page' ]"
if command -v man > /dev/null; then
  man -l "$page" > "$work/man.txt" 2> /dev/null || true
  check "manual page shows the switches" "grep -q 'Run in background (daemon) mode' '$work/man.txt'"
  check "manual page shows the options" "grep -q 'target_dir' '$work/man.txt'"
  check "manual page names the prefix's configuration" "grep -q '$prefix/etc/kestal/kestal.conf' '$work/man.txt'"
  # What users look for: each section, each camera scheme, the metrics from the daemon's
  # own page, the web control's paths, the first messages they meet.
  for text in '^CAMERAS' '^WEB CONTROL' '^METRICS' '^EXIT STATUS' '^SERVICE' '^DIAGNOSTICS' \
              '^EXAMPLES' '^SEE ALSO' '^ *http://' '^ *mjpg://' '^ *mjpeg://' '^ *rtsp://' \
              '^ *ftp://' '^ *file://' 'kestal_frames_captured_total' 'kestal_camera_threads' \
              '/N/config/set?NAME=VALUE' '/N/action/snapshot' 'No camera configured in FILE' \
              'consider using mjpeg://' 'No space left on device' 'DeviceAllow=char-ttyUSB'; do
    check "manual page shows '$text'" "grep -q -- '$text' '$work/man.txt'"
  done
  man --warnings -l "$page" 2>&1 > /dev/null | grep -v '^$' > "$work/man-warnings.txt" || true
  check "manual page formats without warnings" "[ ! -s '$work/man-warnings.txt' ] || { cat '$work/man-warnings.txt'; false; }"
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
    for f in ./usr/bin/kestal ./etc/kestal/kestal.conf ./etc/kestal/kestal.conf.example \
             ./usr/lib/systemd/system/kestal.service ./usr/lib/sysusers.d/kestal.conf \
             ./usr/share/man/man1/kestal.1.gz ./usr/share/doc/kestal/copyright \
             ./usr/share/doc/kestal/changelog.gz; do
      check "package holds $f" "grep -qx '$f' '$work/contents.txt'"
    done
    for dep in adduser libavcodec libavformat libjpeg62-turbo libmariadb; do
      check "package depends on $dep" "grep -q 'Depends:.*$dep' '$work/control.txt'"
    done
    for script in postinst prerm postrm conffiles; do
      check "package has its $script" "grep -q ' $script' '$work/control.txt'"
    done
    dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles > "$work/conffiles"
    check "both configurations are conffiles" \
      "[ \"\$(sort '$work/conffiles')\" = \"\$(printf '/etc/kestal/kestal.conf\n/etc/kestal/kestal.conf.example')\" ]"
    # Debian's own checks, the pedantic ones included: nothing but the overrides the
    # package explains in /usr/share/lintian/overrides/kestal.
    if command -v lintian > /dev/null; then
      if lintian --pedantic --info --display-experimental --no-tag-display-limit \
           --fail-on error,warning,info,pedantic,experimental "$deb" > "$work/lintian.txt" 2>&1
      then rc=0; else rc=$?; fi
      grep -E '^[EWIPX]: ' "$work/lintian.txt" > "$work/lintian-tags.txt" || true
      check "lintian --pedantic reports nothing (status $rc)" \
        "[ $rc -eq 0 ] && [ ! -s '$work/lintian-tags.txt' ] || { cat '$work/lintian.txt'; false; }"
    else
      echo "note: lintian not installed, package not linted"
    fi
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
