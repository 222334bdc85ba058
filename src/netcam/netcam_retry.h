// netcam_retry: what every kind of network camera shares when a camera misbehaves:
// waits that give way when the camera is being stopped, pacing of reconnects, and
// logging of a repeated failure a bounded number of times followed by summaries.
//
// Contract for camera readers (HTTP, FTP, file, RTSP):
// - every wait and every read of a camera ends as soon as netcam_finishing() holds
//   (poll in slices of at most NETCAM_WAIT_SLICE_MS, or wait through netcam_sleep);
// - every loop that connects again after a failure calls netcam_retry_pause before
//   the new attempt, also when the failed connection had delivered something;
// - a failure that can recur at every attempt is logged with netcam_log_limited.
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstddef>

struct netcam_context;

// Longest single blocking wait of a reader before it looks at netcam_finishing again.
constexpr int NETCAM_WAIT_SLICE_MS = 100;

// Milliseconds of the monotonic clock.
long long netcam_now_ms();

// True when the capture thread is to end (netcam_cleanup has begun), or, while
// netcam_start runs on the camera thread, when the camera thread is to end.
bool netcam_finishing(const netcam_context* netcam);

// Waits until fd is ready for `events` or `ms` pass, polling in slices of at most
// NETCAM_WAIT_SLICE_MS so that the end is seen at once: 1 ready, 0 timed out, -1 when
// stop() holds (the reader's own test of its end) or poll fails.
template <class Stop>
int netcam_wait_fd(int fd, short events, long long ms, Stop stop)
{
    long long end = netcam_now_ms() + ms;
    struct pollfd pfd = {fd, events, 0};
    for (;;) {
        if (stop())
            return -1;
        long long left = end - netcam_now_ms();
        if (left <= 0)
            return 0;
        int pr = poll(&pfd, 1, (int)(left < NETCAM_WAIT_SLICE_MS ? left : NETCAM_WAIT_SLICE_MS));
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr != 0)
            return pr > 0 ? 1 : -1;
    }
}

// Sends all len bytes of text on the non-blocking socket fd. While the socket's buffer
// is full, room() waits for space the reader's way (its time-out, its end): true to
// send again, false to give up. 0, or -1 with errno as send or room() left it.
template <class Room>
int netcam_send_fd(int fd, const char* text, size_t len, Room room)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = send(fd, text + done, len - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && room())
            continue;
        return -1;
    }
    return 0;
}

// Waits `ms` milliseconds unless the camera is finishing first: 0 after the whole
// wait, -1 when finishing. Woken at once by netcam_cleanup.
int netcam_sleep(netcam_context* netcam, int ms);
// The same wait with its own end: 0 after the whole wait, -1 as soon as done(netcam)
// holds (read under the record's mutex, at every wake-up and at least every
// NETCAM_WAIT_SLICE_MS).
int netcam_sleep_until(netcam_context* netcam, int ms, bool (*done)(const netcam_context*));

// Pacing of reconnects. The first attempt after a connection that lasted at least
// NETCAM_RETRY_QUIET_MS goes at once; attempts that follow each other sooner wait
// 0.5 s, 1 s, 2 s, 4 s and from then on NETCAM_RETRY_MAX_MS. So a camera that drops
// every connection at once (or after half a picture) is asked at most every 5 s.
constexpr int NETCAM_RETRY_QUIET_MS = 10000;
constexpr int NETCAM_RETRY_FIRST_MS = 500;
constexpr int NETCAM_RETRY_MAX_MS = 5000;

struct netcam_retry {
    int failures = 0;            // attempts in a row that failed soon after they were made
    long long last_attempt = 0;  // netcam_now_ms() of the last attempt, 0: none yet
};

// Call just before an attempt that follows a failure: waits as above, then records
// the attempt. 0, or -1 when the camera is finishing (make no attempt then).
int netcam_retry_pause(netcam_context* netcam, netcam_retry* rt);
// Counts a failed connection, response or picture of the camera in its metrics
// (kestal_camera_errors_total); netcam_retry_pause counts the attempt that follows.
void netcam_count_error(const netcam_context* netcam);
// After a row's read of a picture failed: false when the read was only cut short by the
// camera's start-up or teardown (no camera failure, nothing counted), else counts the
// error as netcam_count_error does and returns true.
bool netcam_read_failed(const netcam_context* netcam);
// Forgets earlier failures once an attempt has proved good (a complete picture where
// a broken camera cannot pass a partial one for one), so the next failure is retried
// at once.
void netcam_retry_reset(netcam_retry* rt);

// Bounded logging of repeated failures, one slot per message format. A failure is
// logged in full NETCAM_LOG_BURST times; then its lines are counted and one summary
// ("<function>: repeated N more times in S s: <last text>") is logged at most every
// NETCAM_LOG_SUMMARY_MS. A failure not seen for NETCAM_LOG_QUIET_MS starts afresh
// (its pending count is summarised first). One netcam_log_limit belongs to one thread
// at a time.
#include "netcam/netcam_log_limit.h"

// Logs like kestal_log (type NET), within the bounds above. `fmt` must be a string
// literal beginning with "%s: " and the function name, as every log format does.
void netcam_log_limited(netcam_log_limit* lim, int level, int errno_flag, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// The same with a message type of the caller's: for the repeated failures of other
// capture sources (the frame loop's retries of a source, a local device, its frames).
void netcam_log_limited_type(netcam_log_limit* lim, int level, unsigned int type,
                             int errno_flag, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// Logs the summaries still pending (at teardown).
void netcam_log_flush(netcam_log_limit* lim);
