// File cameras: the reader of a local file that another program rewrites, and the
// file source.
#include "netcam/netcam_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/logger.h"
#include "camera/context.h"
#include "camera/process.h"
#include "conf/conf.h"
#include "netcam/netcam_ftp.h"
#include "netcam/netcam_jpeg.h"

namespace {

void close_fd(int* fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

} // namespace

int netcam_read_file_jpeg(netcam_context* netcam)
{
    file_context* file = capture_priv<file_context>(&netcam->src);
    netcam_buff_ptr buff = netcam->receiving;
    kestal_log(DBG, TYPE_NET, NO_ERRNO, "%s: Begin", __func__);
    buff->used = 0;
    buff->content_length = 0;

    struct stat st;
    for (int waits = 0;; waits++) {
        if (stat(file->path, &st) < 0) {
            QUIET_LOG(file->quiet, CRT, SHOW_ERRNO, "%s: stat(%s) error", __func__, file->path);
            return -1;
        }
        kestal_log(DBG, TYPE_NET, NO_ERRNO, "%s: statbuf.st_mtime[%d] != last_st_mtime[%d]",
                   __func__, (int)st.st_mtime, (int)file->last_st_mtime);
        if (waits >= 11) {
            QUIET_LOG(file->quiet, CRT, NO_ERRNO, "%s: waiting new file image timeout", __func__);
            return -1;
        }
        kestal_log(DBG, TYPE_NET, NO_ERRNO, "%s: delay waiting new file image ", __func__);
        netcam_wait(netcam, 500);
        if (netcam_stopping(netcam))
            return -1;
        if (st.st_mtime != file->last_st_mtime)
            break;
    }

    // Non-blocking, so that a FIFO or device named by mistake cannot hold the reader.
    int fd = open(file->path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        QUIET_LOG(file->quiet, CRT, SHOW_ERRNO, "%s: open(%s) error: %d", __func__, file->path, fd);
        return -1;
    }
    file->control_file_desc = fd;
    // The size of the file actually opened: a rename may have replaced the one seen.
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        QUIET_LOG(file->quiet, CRT, NO_ERRNO, "%s: %s is not a regular file", __func__,
                  file->path);
        close_fd(&file->control_file_desc);
        return -1;
    }
    file->last_st_mtime = st.st_mtime;
    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: processing new file image - st_mtime %d", __func__,
               (int)st.st_mtime);
    if (st.st_size <= 0 || (unsigned long long)st.st_size > NETCAM_MAX_PICTURE) {
        QUIET_LOG(file->quiet, CRT, NO_ERRNO, "%s: %s holds %lld bytes - no picture", __func__,
                  file->path, (long long)st.st_size);
        close_fd(&file->control_file_desc);
        return -1;
    }
    size_t want = (size_t)st.st_size;
    netcam_check_buffsize(buff, want);
    while (buff->used < want) {
        ssize_t n = read(fd, buff->ptr + buff->used, want - buff->used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            QUIET_LOG(file->quiet, CRT, SHOW_ERRNO, "%s: read(%s) error: %d", __func__,
                      file->path, (int)n);
            close_fd(&file->control_file_desc);
            return -1;
        }
        if (n == 0)
            break; // truncated while read: the check below refuses it
        buff->used += (size_t)n;
    }
    close_fd(&file->control_file_desc);

    if (!netcam_jpeg_looks_complete(buff->ptr, buff->used)) {
        QUIET_LOG(file->quiet, ERR, NO_ERRNO, "%s: %s is not a complete JPEG picture (%zu bytes)",
                  __func__, file->path, buff->used);
        return -1;
    }
    netcam_picture_done(netcam);
    netcam_failures_recovered(&file->failures, &file->quiet);
    kestal_log(DBG, TYPE_NET, NO_ERRNO, "%s: End", __func__);
    return 0;
}

namespace {

int file_open(capture_ctx* c, context*)
{
    netcam_context* netcam = c->netcam;
    url_t* url = c->url;
    static const char* const fn = "netcam_setup_file"; // the step this stands for
    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: now calling netcam_setup_file()", fn);
    if (!url->path || !url->path[0]) {
        kestal_log(CRT, TYPE_NET, NO_ERRNO, "%s: the file netcam_url names no file", fn);
        return -1;
    }
    file_context* file = capture_priv<file_context>(c);
    file->path = mystrdup(url->path);
    kestal_log(INF, TYPE_NET, NO_ERRNO, "%s: netcam->file->path %s", fn, file->path);
    netcam->caps.streaming = NETCAM_STREAM_NONE;
    return 0;
}

int file_read(capture_ctx* c)
{
    netcam_context* netcam = c->netcam;
    if (netcam_read_file_jpeg(netcam) == 0)
        return 0;
    if (!netcam_read_failed(netcam))
        return -1;
    if (::finish) {
        // Every wait gives way at once now: wait for the teardown instead of trying
        // again at full speed.
        netcam_wait(netcam, 1000, false);
        return -1;
    }
    // Logged a bounded number of times; the next attempt after a pause.
    file_context* file = capture_priv<file_context>(c);
    netcam_failures_count(&file->failures, &file->quiet);
    netcam_wait(netcam, 1000);
    return -1;
}

void file_close(capture_ctx* c) { close_fd(&capture_priv<file_context>(c)->control_file_desc); }

void file_priv_free(void* priv)
{
    file_context* file = static_cast<file_context*>(priv);
    close_fd(&file->control_file_desc);
    free(file->path);
    file->~file_context();
}

} // namespace

const capture_source netcam_file_source = {
    .name = "file",
    .scheme = "file",
    .flags = CAPTURE_JPEG | CAPTURE_ON_REQUEST,
    .priv_data_size = sizeof(file_context),
    .priv_init = capture_priv_init<file_context>,
    .priv_free = file_priv_free,
    .open = file_open,
    .read = file_read,
    .next = netcam_next_jpeg,
    .close = file_close,
};
