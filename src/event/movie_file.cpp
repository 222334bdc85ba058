/*
 * Gives a libavformat muxer its output through a plain file descriptor. Opening creates the file
 * below a folder and attaches the descriptor to the muxer's context, whose writes and seeks then
 * come back through two callbacks. Closing flushes and undoes the attachment, so it has to follow
 * the muxer's last write. Cutting back works on the path alone, after the close, and the fragment
 * options must be set before the header is written.
 */
#include "event/movie_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include "base/file_below.h"
#include "base/logger.h"

namespace {

// Large enough for a whole fragment (at most a second of the stream), which the muxer
// hands over at once and the flush after it then writes in one call: a process killed
// mid-movie leaves whole fragments, not the first part of one. Pages of the buffer that
// no fragment reaches are never touched, so a small stream costs what it uses.
constexpr int IO_BUFFER = 4 << 20;

// The descriptor behind one movie's output.
struct movie_io {
    int fd = -1;
};

#if LIBAVFORMAT_VERSION_MAJOR >= 61
int io_write(void* opaque, const uint8_t* buf, int size)
#else
int io_write(void* opaque, uint8_t* buf, int size)
#endif
{
    auto* io = (movie_io*)opaque;
    int done = 0;
    // write may take less than asked: of 4096 bytes it may take 1000, and the next turn offers the
    // remaining 3096 from buf + 1000.
    while (done < size) {
        ssize_t n = write(io->fd, buf + done, (size_t)(size - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return AVERROR(errno);
        }
        done += (int)n;
    }
    return size;
}

int64_t io_seek(void* opaque, int64_t offset, int whence)
{
    auto* io = (movie_io*)opaque;
    // A question about the file's size, which must not move the write position.
    if (whence & AVSEEK_SIZE) {
        struct stat st;
        return fstat(io->fd, &st) == 0 ? (int64_t)st.st_size : AVERROR(errno);
    }
    // AVSEEK_FORCE is a flag of libavformat that lseek does not know, so it is masked out.
    off_t at = lseek(io->fd, (off_t)offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : (int64_t)at;
}

} // namespace

// Takes over fd in either outcome: on failure it is already closed here and the caller must not
// close it again.
int movie_file_attach(AVFormatContext* oc, int fd)
{
    auto* io = new movie_io();
    io->fd = fd;
    auto* buffer = (unsigned char*)av_malloc(IO_BUFFER);
    AVIOContext* pb =
        buffer ? avio_alloc_context(buffer, IO_BUFFER, 1, io, nullptr, io_write, io_seek) : nullptr;
    if (!pb) {
        av_free(buffer);
        close(fd);
        delete io;
        errno = ENOMEM;
        return AVERROR(ENOMEM);
    }
    oc->pb = pb;
    oc->flags |= AVFMT_FLAG_CUSTOM_IO;
    return 0;
}

int movie_file_open(AVFormatContext* oc, const char* top, char* filename, size_t size,
                    movie_file_how how)
{
    int fd = how == MOVIE_FILE_REPLACE ? below_open(top, filename, BELOW_REPLACE)
                                       : below_create_unique(top, filename, size);
    if (fd < 0)
        return AVERROR(errno);
    // below_create_unique may have changed the name in filename, so the muxer's url is brought in
    // line with it.
    if (!oc->url || strcmp(oc->url, filename) != 0) {
        av_free(oc->url);
        oc->url = av_strdup(filename);
    }
    return movie_file_attach(oc, fd);
}

// The flag alone only says that some custom output is attached; the callback proves that opaque is
// a movie_io.
bool movie_file_is_ours(const AVFormatContext* oc)
{
    return oc->pb && (oc->flags & AVFMT_FLAG_CUSTOM_IO) && oc->pb->write_packet == io_write;
}

int movie_file_close(AVFormatContext* oc)
{
    if (!movie_file_is_ours(oc))
        return 0;
    AVIOContext* pb = oc->pb;
    avio_flush(pb);
    // Read after the flush, so that a failure of the last buffered write counts too; it takes
    // precedence over an error from close.
    int ret = pb->error < 0 ? pb->error : 0;
    auto* io = (movie_io*)pb->opaque;
    if (close(io->fd) != 0 && ret == 0)
        ret = AVERROR(errno);
    delete io;
    av_freep(&pb->buffer);
    avio_context_free(&pb);
    // With pb cleared, a second close finds nothing of ours and returns 0.
    oc->pb = nullptr;
    oc->flags &= ~AVFMT_FLAG_CUSTOM_IO;
    return ret;
}

void movie_file_cut_back(const char* path, int64_t whole_end)
{
    int fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    // With whole_end 5000000, a file of 5300000 bytes loses its last 300000; one no longer than
    // whole_end stays as it is.
    if (fstat(fd, &st) == 0 && st.st_size > whole_end) {
        if (ftruncate(fd, whole_end) == 0)
            kestal_log(NTC, TYPE_ENC, NO_ERRNO,
                       "%s: movie %s cut back to its last whole fragment (%lld bytes)", "cut_to_whole",
                       path, (long long)whole_end);
        else
            kestal_log(ERR, TYPE_ENC, SHOW_ERRNO, "%s: could not cut movie %s back to %lld bytes",
                       "cut_to_whole", path, (long long)whole_end);
    }
    close(fd);
}

void movie_file_fragmented(AVDictionary** opts)
{
    av_dict_set(opts, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    av_dict_set(opts, "frag_duration", "1000000", 0); // microseconds
}
