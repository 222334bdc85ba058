#!/bin/bash
# The checks inside the systemd guest (service_test.sh copies this file to the share as
# run.sh): the package installed with apt, the service as systemd runs it with every
# restriction of its unit, recording from cameras served inside the guest (an ffmpeg
# HTTP MJPEG camera, the same read through FFmpeg as mjpeg://, and the vivid driver's
# Video4Linux2 device), its database rows, event commands, stream and metrics, the
# journal, a reload, an upgrade, a stop, a serial tracking port opened by a drop-in, and
# removal and purge. Prints PASS or FAIL per check and DONE at the end.
set -u
S=/mnt/share
cd /root || exit 1
export DEBIAN_FRONTEND=noninteractive

pass() { echo "PASS $1"; }
fail() { echo "FAIL $1"; }
# check NAME CONDITION [WHAT_TO_SHOW_ON_FAILURE]
check() { if eval "$2"; then pass "$1"; else fail "$1"; [ -n "${3:-}" ] && eval "$3" 2>&1 | sed 's/^/    /'; fi; }
# wait_for SECONDS CONDITION: polls CONDITION twice a second; 1 when it never held.
wait_for() {
    local end=$((SECONDS + $1)); shift
    until eval "$*"; do
        [ "$SECONDS" -ge "$end" ] && return 1
        sleep 0.5
    done
}
prop() { systemctl show -p "$1" --value kestal.service; }
# The journal of the service's current run (its invocation), message texts only.
run_log() { journalctl --no-pager -o cat _SYSTEMD_INVOCATION_ID="$(prop InvocationID)"; }
count() { grep -cF -- "$2" "$1"; }
jpegs() { find "/var/lib/kestal/$1" -name '*.jpg' 2>/dev/null | wc -l; }

deb=$(ls "$S"/kestal_*.deb)
cp "$deb" /root/ && deb=/root/$(basename "$deb")

echo "== installation fails with the reason when the state folder cannot be made ($SECONDS s)"
touch /var/lib/kestal
apt-get install -y "$deb" > install1.txt 2>&1; rc=$?
check "apt reports the failed installation" "[ $rc -ne 0 ]"
check "postinst says why" "grep -q '/var/lib/kestal, the service.s state folder, exists but is not a folder' install1.txt"
check "the package is left unconfigured" "dpkg -s kestal | grep -q '^Status: install ok half-configured'"
rm /var/lib/kestal
dpkg --configure kestal > configure.txt 2>&1; rc=$?
check "dpkg --configure completes once the cause is gone" "[ $rc -eq 0 ] || { cat configure.txt; false; }"

echo "== installed ($SECONDS s)"
check "the user kestal is a system user without a login" \
    "[ \"\$(getent passwd kestal | cut -d: -f6,7)\" = /var/lib/kestal:/usr/sbin/nologin ]"
check "the user kestal is in the groups kestal and video" \
    "id -nG kestal | grep -qw kestal && id -nG kestal | grep -qw video"
check "the state folder is the service's alone (kestal:kestal 750)" \
    "[ \"\$(stat -c '%U:%G %a' /var/lib/kestal)\" = 'kestal:kestal 750' ]"
check "the configuration folder is closed to other users (root:kestal 750)" \
    "[ \"\$(stat -c '%U:%G %a' /etc/kestal)\" = 'root:kestal 750' ]"
check "the service is enabled" "[ \"\$(systemctl is-enabled kestal.service)\" = enabled ]"
# The default configuration names no camera: the service says so and ends cleanly.
wait_for 60 "journalctl -u kestal.service -o cat | grep -q 'No camera configured'" &&
    wait_for 30 "[ \"\$(prop ActiveState)\" = inactive ]"
check "the default configuration's service says 'No camera configured' in the journal" \
    "journalctl -u kestal.service -o cat | grep -q 'No camera configured in /etc/kestal/kestal.conf'"
check "... and ended with status 0, not as a failure" \
    "[ \"\$(prop Result)\" = success ] && [ \"\$(prop ExecMainStatus)\" = 0 ]"
journalctl -u kestal.service -o cat > journal1.txt
check "each line reached the journal once (not through syslog as well)" \
    "[ \"\$(count journal1.txt 'Kestal 0.1.0 Started')\" = 1 ]"
check "lines carry their level: the error is an error, notices are not" \
    "journalctl -u kestal.service -p err -o cat | grep -q 'No camera configured' &&
     ! journalctl -u kestal.service -p err -o cat | grep -q 'Started'"
check "the priority prefix is not part of the text" "! grep -q '^<[0-9]>' journal1.txt"
systemd-analyze security kestal.service > security.txt 2>&1
grep 'Overall exposure' security.txt
check "systemd-analyze security rates the unit below 3.0" \
    "systemd-analyze security --threshold=29 kestal.service > /dev/null 2>&1"

echo "== cameras, database, commands ($SECONDS s)"
modprobe vivid n_devs=1 node_types=0x1 input_types=0x81
wait_for 20 "[ -c /dev/video0 ]"
udevadm settle
check "the vivid camera /dev/video0 belongs to the group video" "[ \"\$(stat -c %G /dev/video0)\" = video ]" \
    "ls -l /dev/video*"
camera() { # PORT: an MJPEG camera, a grey scene that a box crosses every 10 seconds
    while :; do
        ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi \
            -i "color=c=0x606060:s=320x240:r=5[bg];color=c=white:s=40x40:r=5[box];[bg][box]overlay=x='if(lt(mod(t,10),4),mod(t,10)*90-40,400)':y=100" \
            -q:v 5 -f mpjpeg -boundary_tag ffmpeg -content_type "multipart/x-mixed-replace;boundary=ffmpeg" \
            -listen 1 "http://127.0.0.1:$1/cam.mjpg" || sleep 0.5
    done
}
camera 8081 > cam1.log 2>&1 &
camera 8082 > cam3.log 2>&1 &
systemctl start mariadb.service
mariadb <<'SQL'
create database kestal;
create user 'kestal'@'localhost' identified by 'secret';
grant all on kestal.* to 'kestal'@'localhost';
create table kestal.security (camera int, filename char(255) not null, frame int,
    file_type int, time_stamp timestamp(6), event_time_stamp char(64));
SQL
check "the database is up" "mariadb -N -e 'select 1' > /dev/null" \
    "journalctl --no-pager -u mariadb.service | tail -n 30"

cat > /etc/kestal/kestal.conf <<'CONF'
videodevice ""
framerate 5
target_dir /var/lib/kestal
webcontrol_port 8080
database_type mysql
database_dbname kestal
database_host localhost
database_user kestal
database_password secret
thread /etc/kestal/camera1.conf
thread /etc/kestal/camera2.conf
thread /etc/kestal/camera3.conf
CONF
# Camera 1: HTTP MJPEG, pictures, movies, database rows, event commands, a stream.
cat > /etc/kestal/camera1.conf <<'CONF'
netcam_url http://127.0.0.1:8081/cam.mjpg
threshold 300
event_gap 2
picture_filename cam1/%v-%H%M%S-%q
movie_filename cam1/%v-%H%M%S
ffmpeg_output_movies on
ffmpeg_video_codec mp4
sql_log_picture on
sql_log_movie on
on_event_start echo "event %v started" >> /var/lib/kestal/events.txt
on_movie_end echo "movie %f" >> /var/lib/kestal/events.txt
stream_port 8091
CONF
# Camera 2: the vivid driver's device through Video4Linux2, a snapshot every 2 seconds.
cat > /etc/kestal/camera2.conf <<'CONF'
videodevice /dev/video0
input 1
width 320
height 240
output_pictures off
snapshot_interval 2
snapshot_filename cam2/%v-%Y%m%d%H%M%S-snapshot
CONF
# Camera 3: the same kind of camera read through the FFmpeg libraries and scaled.
cat > /etc/kestal/camera3.conf <<'CONF'
netcam_url mjpeg://127.0.0.1:8082/cam.mjpg
width 160
height 120
output_pictures off
snapshot_interval 2
snapshot_filename cam3/%v-%Y%m%d%H%M%S-snapshot
CONF
chmod 0640 /etc/kestal/*.conf && chgrp kestal /etc/kestal/*.conf

systemctl start kestal.service
wait_for 30 "[ \"\$(prop ActiveState)\" = active ]"
check "the service runs" "[ \"\$(prop ActiveState)\" = active ]"
pid=$(prop MainPID)
check "it runs as kestal with the group video and no capabilities" \
    "grep -q '^Uid:.*\b$(id -u kestal)\b' /proc/$pid/status &&
     grep -q '^Groups:.*\b$(getent group video | cut -d: -f3)\b' /proc/$pid/status &&
     grep -q '^CapEff:.*0000000000000000' /proc/$pid/status"
check "under the system call filter, without new privileges" \
    "grep -q '^Seccomp:.*2' /proc/$pid/status && grep -q '^NoNewPrivs:.*1' /proc/$pid/status"
# The first event of camera 1 and its movie closed, snapshots of cameras 2 and 3.
wait_for 240 "grep -q '^movie ' /var/lib/kestal/events.txt 2>/dev/null"
wait_for 60 "[ \$(jpegs cam2) -ge 2 ] && [ \$(jpegs cam3) -ge 2 ]"
check "camera 1 (http) records pictures" "[ \$(jpegs cam1) -ge 1 ]"
check "camera 1's event command ran through /bin/sh" "grep -q '^event 0*1 started' /var/lib/kestal/events.txt" \
    "cat /var/lib/kestal/events.txt; run_log | grep -i -E 'on_event_start|command|exec' | head"
check "camera 1's movie was finished (on_movie_end saw it)" "grep -q '^movie /var/lib/kestal/cam1/' /var/lib/kestal/events.txt"
movie=$(sed -n 's/^movie //p' /var/lib/kestal/events.txt | head -n 1)
[ -f "$movie" ] || movie=$movie.mp4
check "the movie plays: ffprobe reads its frames" \
    "[ \"\$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 '$movie' 2>/dev/null)\" -gt 0 ]"
check "camera 2 (Video4Linux2, vivid) takes snapshots" "[ \$(jpegs cam2) -ge 2 ]"
check "camera 3 (mjpeg://, FFmpeg's decoder and scaler) takes snapshots" "[ \$(jpegs cam3) -ge 2 ]"
check "database rows of camera 1's files" \
    "[ \"\$(mariadb -N -e 'select count(*) from kestal.security where camera = 1')\" -gt 0 ]"
curl -s --max-time 20 http://127.0.0.1:8080/metrics > metrics.txt
check "the metrics answer with frames of every camera" \
    "for c in 1 2 3; do grep -Eq \"^kestal_frames_captured_total\\{camera=\\\"\$c\\\"\\} [1-9]\" metrics.txt || exit 1; done"
curl -s --max-time 5 -o stream.bin http://127.0.0.1:8091/
check "the stream serves pictures" "grep -aqi 'Content-Type: image/jpeg' stream.bin"
check "recordings are 0640 and folders 0750, the service's own" \
    "[ -z \"\$(find /var/lib/kestal -mindepth 1 \\( -type f ! -perm 0640 -o -type d ! -perm 0750 -o ! -user kestal \\) -print)\" ] ||
     { find /var/lib/kestal -mindepth 1 -printf '%m %u %p\\n' | head; false; }"
run_log > journal2.txt
check "each start-up line once in the journal" \
    "[ \"\$(count journal2.txt 'Kestal 0.1.0 Started')\" = 1 ] && [ \"\$(count journal2.txt 'Waiting for threads to finish')\" = 1 ]"
check "nothing refused by the restrictions" \
    "! grep -Ei 'Operation not permitted|Permission denied|Bad system call|Read-only file system' journal2.txt"
check "no camera lost" "! grep -Ei 'Failed to open video device|Error capturing|could not connect|giving up' journal2.txt"

echo "== reload ($SECONDS s)"
before=$(jpegs cam2)
systemctl reload kestal.service
wait_for 60 "run_log | grep -q 'Kestal restarted'"
check "reload restarts the cameras in the same process" \
    "run_log | grep -q 'Kestal restarted' && [ \"\$(prop MainPID)\" = $pid ] && [ \"\$(prop ActiveState)\" = active ]"
wait_for 60 "[ \$(jpegs cam2) -gt $before ]"
check "the cameras record again after the reload" "[ \$(jpegs cam2) -gt $before ]"
check "the reload is in the journal once" "[ \"\$(run_log | grep -cF 'Restarting kestal.')\" = 1 ]"

echo "== upgrade ($SECONDS s)"
dpkg -i "$deb" > upgrade.txt 2>&1; rc=$?
check "the package installs over itself" "[ $rc -eq 0 ] || { cat upgrade.txt; false; }"
wait_for 30 "[ \"\$(prop ActiveState)\" = active ]"
check "the upgrade stopped the service and started it again" \
    "[ \"\$(prop ActiveState)\" = active ] && [ \"\$(prop MainPID)\" != $pid ] &&
     journalctl -u kestal.service -o cat | grep -q 'Kestal terminating'"
check "the configuration of the user is kept" "grep -q '^thread /etc/kestal/camera1.conf' /etc/kestal/kestal.conf"

echo "== stop ($SECONDS s)"
systemctl stop kestal.service
check "stop ends the service cleanly (status 0)" \
    "[ \"\$(prop ActiveState)\" = inactive ] && [ \"\$(prop Result)\" = success ] && [ \"\$(prop ExecMainStatus)\" = 0 ]" \
    "systemctl show -p ActiveState -p Result -p ExecMainStatus -p ExecMainCode kestal.service; journalctl -u kestal.service -o cat | tail -40"
check "every movie is whole after the stop" \
    "for m in /var/lib/kestal/cam1/*.mp4; do ffprobe -v error -show_entries format=duration -of csv=p=0 \"\$m\" > /dev/null 2>&1 || exit 1; done"

echo "== serial tracking port ($SECONDS s)"
# Camera 2 drives a stepper controller on /dev/ttyS1 (group dialout). The group alone
# does not do: the unit allows video devices only...
printf 'track_type 1\ntrack_auto on\ntrack_port /dev/ttyS1\ntrack_maxx 200\ntrack_maxy 200\n' >> /etc/kestal/camera2.conf
mkdir -p /etc/systemd/system/kestal.service.d
printf '[Service]\nSupplementaryGroups=dialout\n' > /etc/systemd/system/kestal.service.d/serial.conf
systemctl daemon-reload
systemctl start kestal.service
wait_for 120 "run_log | grep -q 'serial device /dev/ttyS1'"
check "with the group alone the device policy refuses the serial port" \
    "run_log | grep -q 'Unable to open serial device /dev/ttyS1: Operation not permitted'" \
    "run_log | grep -i -E 'serial|track|stepper' | head; ls -l /dev/ttyS1"
systemctl stop kestal.service
# ...until the drop-in that kestal(1) gives allows the port as well.
printf '[Service]\nSupplementaryGroups=dialout\nDeviceAllow=char-ttyS rw\n' \
    > /etc/systemd/system/kestal.service.d/serial.conf
systemctl daemon-reload
systemctl start kestal.service
wait_for 120 "run_log | grep -q 'serial device /dev/ttyS1'"
check "with the drop-in the daemon opens the serial port" \
    "run_log | grep -q 'Opened serial device /dev/ttyS1'" \
    "run_log | grep -i -E 'serial|track|stepper' | head; systemctl show -p DeviceAllow -p SupplementaryGroups kestal"
# the host reads what reached the port (service_test.sh)

echo "== remove ($SECONDS s)"
systemctl start kestal.service
wait_for 30 "[ \"\$(prop ActiveState)\" = active ]"
apt-get remove -y kestal > remove.txt 2>&1; rc=$?
check "the package is removed" "[ $rc -eq 0 ] && dpkg -s kestal | grep -q '^Status: deinstall ok config-files'"
check "removing stopped the daemon" "! grep -qx kestal /proc/[0-9]*/comm"
check "removing keeps the recordings and the configuration" \
    "[ \$(jpegs cam1) -ge 1 ] && [ -f /etc/kestal/kestal.conf ] && [ -f /etc/kestal/camera1.conf ]"

echo "== purge ($SECONDS s)"
rm -rf /etc/systemd/system/kestal.service.d
apt-get purge -y kestal > purge.txt 2>&1; rc=$?
check "the package is purged" "[ $rc -eq 0 ] && ! dpkg -s kestal > /dev/null 2>&1"
check "purge removes the configuration and the state folder with the recordings" \
    "[ ! -e /etc/kestal ] && [ ! -e /var/lib/kestal ]"
check "purge keeps the user kestal" "getent passwd kestal > /dev/null"

echo DONE
