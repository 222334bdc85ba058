// thread_safety: the lock contracts of the daemon in a form the compiler checks. Clang's
// thread-safety analysis (-Wthread-safety, which `make check-threads` turns into errors)
// proves that every field marked GUARDED_BY is touched only with its lock held, that a
// function marked REQUIRES is called only with the lock held, and that a lock taken is
// given back. Other compilers see plain code.
//
// The daemon's locks are pthread mutexes (statically initialised, waited on with the
// monotonic clock): kestal_mutex is one with the capability attribute, held for a scope
// by lock_hold, waited on by cond_monotonic (helpers.h).
#pragma once

#include <pthread.h>

#if defined(__clang__)
#define KESTAL_THREAD_ATTR(x) __attribute__((x))
#else
#define KESTAL_THREAD_ATTR(x)
#endif

#define CAPABILITY(x) KESTAL_THREAD_ATTR(capability(x))
#define SCOPED_CAPABILITY KESTAL_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) KESTAL_THREAD_ATTR(guarded_by(x))
#define PT_GUARDED_BY(x) KESTAL_THREAD_ATTR(pt_guarded_by(x))
#define REQUIRES(...) KESTAL_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KESTAL_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KESTAL_THREAD_ATTR(release_capability(__VA_ARGS__))
#define EXCLUDES(...) KESTAL_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KESTAL_THREAD_ATTR(lock_returned(x))
// For the few functions whose locking the analysis cannot follow (a lock handed from one
// function to another); each says why.
#define NO_THREAD_SAFETY_ANALYSIS KESTAL_THREAD_ATTR(no_thread_safety_analysis)

// A pthread mutex that the analysis knows. Statically initialised; not copied.
struct CAPABILITY("mutex") kestal_mutex {
    // Never destroyed: a pthread mutex holds no resource on Linux, and a lock of the
    // process may still be taken by a detached thread while the process ends.
    kestal_mutex() = default;
    kestal_mutex(const kestal_mutex&) = delete;
    kestal_mutex& operator=(const kestal_mutex&) = delete;

    void lock() ACQUIRE() { pthread_mutex_lock(&m_); }
    void unlock() RELEASE() { pthread_mutex_unlock(&m_); }
    // The pthread mutex itself, for a condition variable's wait.
    pthread_mutex_t* native() RETURN_CAPABILITY(this) { return &m_; }

private:
    pthread_mutex_t m_ = PTHREAD_MUTEX_INITIALIZER;
};

// Holds a kestal_mutex for its scope (mutex_hold of helpers.h, for a lock the compiler
// checks).
struct SCOPED_CAPABILITY lock_hold {
    explicit lock_hold(kestal_mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~lock_hold() RELEASE() { m_.unlock(); }
    lock_hold(const lock_hold&) = delete;
    lock_hold& operator=(const lock_hold&) = delete;

private:
    kestal_mutex& m_;
};
