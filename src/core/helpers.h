// helpers: memory that never runs out quietly, files opened with their directories
// created, a small pool of large stdio buffers for picture files, and a scoped lock.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

// Holds a mutex for its scope. The daemon's locks are pthread mutexes, which can be
// initialised statically and waited on with the monotonic clock.
struct mutex_hold {
    explicit mutex_hold(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
    ~mutex_hold() { pthread_mutex_unlock(m_); }
    mutex_hold(const mutex_hold&) = delete;
    mutex_hold& operator=(const mutex_hold&) = delete;

private:
    pthread_mutex_t* m_;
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
// Creates every missing directory of the file path; 0 or -1.
int create_path(const char* path);
// Opens a file, creating missing directories; with bufsize, gives it a pool buffer.
// Returns the file or none (logged).
FILE* myfopen(const char* path, const char* mode, size_t bufsize);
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
