// helpers: memory that never runs out quietly, files opened with their directories
// created, a small pool of large stdio buffers for picture files, a scoped lock and a
// condition variable on the monotonic clock (for the locks of thread_safety.h).
#pragma once

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "base/thread_safety.h"

// Holds a mutex for its scope. The daemon's locks are pthread mutexes, which can be
// initialised statically and waited on with the monotonic clock. A kestal_mutex, whose
// contract the compiler checks, is held by lock_hold (thread_safety.h) instead.
struct mutex_hold {
    explicit mutex_hold(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
    ~mutex_hold() { pthread_mutex_unlock(m_); }
    mutex_hold(const mutex_hold&) = delete;
    mutex_hold& operator=(const mutex_hold&) = delete;

private:
    pthread_mutex_t* m_;
};

// Sets up `c` to time its waits on the monotonic clock, so that setting the wall clock
// neither shortens nor lengthens them; every timed wait on it then takes a deadline of
// monotonic_after_ms.
void cond_init_monotonic(pthread_cond_t* c);
// The monotonic time `ms` milliseconds from now: a deadline for such a wait.
struct timespec monotonic_after_ms(long long ms);

// A condition variable whose timed waits run on the monotonic clock, so that setting the
// wall clock neither shortens nor lengthens them. Its waits take the mutex that the
// caller holds (through a mutex_hold) and give it back held.
struct cond_monotonic {
    cond_monotonic() { cond_init_monotonic(&c_); }
    ~cond_monotonic() { pthread_cond_destroy(&c_); }
    cond_monotonic(const cond_monotonic&) = delete;
    cond_monotonic& operator=(const cond_monotonic&) = delete;

    void broadcast() { pthread_cond_broadcast(&c_); }

    // Waits until done() holds.
    template <class Done>
    void wait(pthread_mutex_t* m, Done done)
    {
        while (!done())
            pthread_cond_wait(&c_, m);
    }

    // Waits until done() holds or `seconds` have passed; a wakeup in between (a spurious
    // one, or a broadcast for something else) waits on to the same deadline. done().
    template <class Done>
    bool wait_for(pthread_mutex_t* m, int seconds, Done done)
    {
        return wait_for_ms(m, seconds * 1000LL, done);
    }

    // The same with the time in milliseconds.
    template <class Done>
    bool wait_for_ms(pthread_mutex_t* m, long long ms, Done done)
    {
        const struct timespec until = monotonic_after_ms(ms);
        while (!done()) {
            int rc = pthread_cond_timedwait(&c_, m, &until);
            if (rc != 0 && rc != EINTR)
                return done(); // the deadline has passed (or the wait cannot be made)
        }
        return true;
    }

    // For a lock the compiler checks, the caller loops itself, so that what it waits for
    // is read with the lock held in its own code: while (!ready) c.wait(m); wait_until
    // returns false once the deadline (monotonic_after_ms) has passed.
    void wait(kestal_mutex& m) REQUIRES(m) { pthread_cond_wait(&c_, m.native()); }
    bool wait_until(kestal_mutex& m, const struct timespec& until) REQUIRES(m)
    {
        int rc = pthread_cond_timedwait(&c_, m.native(), &until);
        return rc == 0 || rc == EINTR;
    }

private:
    pthread_cond_t c_;
};

// Sets what runs before the process ends on a failed allocation (none by default).
void helpers_set_fatal_cleanup(void (*fn)());
// Zero-filled memory of n bytes; logs EMG and ends the process (status 1) on failure.
void* mymalloc(size_t n);
// Resized block; size 0 frees and returns none. Ends the process on failure.
void* myrealloc(void* ptr, size_t size, const char* desc);
// `count` zero-filled values of T from mymalloc; release frees them and sets none.
template <class T>
T* zalloc(size_t count)
{
    return (T*)mymalloc(count * sizeof(T));
}
template <class T>
void release(T*& p)
{
    free(p);
    p = nullptr;
}
// True when a text option holds a value (set and not empty).
inline bool is_set(const char* s) { return s && *s; }
// Copy of at most 4096 characters, or none for none or an empty text.
char* mystrdup(const char* from);
// Frees `to` (when set) and returns mystrdup(from).
char* mystrcpy(char* to, const char* from);
// Creates every missing directory of the file path (mode 0750, less the umask); 0 or -1.
int create_path(const char* path);
// Opens a file, creating missing directories; with bufsize, gives it a pool buffer.
// Returns the file or none (logged). A file opened to be written (the log, a written
// configuration) is not reached through a link that is the last part of `path` when
// its folder may be written by every user (anyone could have planted it there): none,
// with errno ELOOP; elsewhere such a link is the user's and is followed.
FILE* myfopen(const char* path, const char* mode, size_t bufsize);
// A stdio file over the open descriptor `fd` (see file_below.h for opening one safely),
// with a pool buffer as myfopen; none with errno (fd is closed then). Closed by myfclose.
FILE* myfdopen(int fd, const char* mode, size_t bufsize);
// The same without a line of its own on failure (errno tells why): for a writer that may
// fail at every frame and reports that itself, a bounded number of times.
FILE* myfopen_quiet(const char* path, const char* mode, size_t bufsize);
// Closes a file opened by myfopen and frees its pool slot; the result of fclose.
int myfclose(FILE* fh);
// Frees the buffers of the pool's free slots (at shutdown).
void myfbuffers_free();

// RAII holder for a FILE* opened with myfopen.
struct myfile_closer {
    void operator()(FILE* f) const { if (f) myfclose(f); }
};

// Copies `url` into out[n] with any "user:password@" of its authority replaced by
// nothing, so that it can be logged.
void url_without_credentials(const char* url, char* out, size_t n);
