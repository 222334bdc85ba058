// sync_word: the one way a word is published between threads in this daemon.
#pragma once

#include <atomic>

// A word written by one thread or signal handler and read by others without a lock:
// the camera flags of a context, the process-wide counters and every option value
// (conf_word), which the web control may change while camera threads read it. Each
// read and write is a single atomic access, so a reader sees the old or the new value,
// never a torn one, and sees a change at its next read. Lock-free, so stores from
// signal handlers are safe; on the usual hardware a load is a plain move, so readers
// pay nothing. Unlike std::atomic it can be copied (a load and a store), because
// thread contexts start as copies of the main one.
template <class T>
struct sync_word {
    std::atomic<T> v;
    static_assert(std::atomic<T>::is_always_lock_free, "shared words must be lock-free");

    constexpr sync_word() noexcept : v(T()) {}
    constexpr explicit sync_word(T x) noexcept : v(x) {}
    sync_word(const sync_word& o) noexcept : v(o.v.load()) {}
    sync_word& operator=(const sync_word& o) noexcept { v.store(o.v.load()); return *this; }
    sync_word& operator=(T x) noexcept { v.store(x); return *this; }
    operator T() const noexcept { return v.load(); }
    T load() const noexcept { return v.load(); }
    void store(T x) noexcept { v.store(x); }
    T exchange(T x) noexcept { return v.exchange(x); }
    T operator--() noexcept { return --v; }
    T operator++() noexcept { return ++v; }
};
