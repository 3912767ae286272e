// Clang's thread-safety analysis (-Wthread-safety): attributes that say which
// lock guards a member, which locks a function needs, takes, gives back or
// must not hold. Clang checks them at compile time; under other compilers
// they expand to nothing.
//
// The analysis knows a lock only through a type marked as a capability, so a
// member it is to check is guarded by a Mutex (a std::mutex so marked) taken
// through a MutexLock (its scoped guard); std::mutex and std::lock_guard are
// invisible to it. A Mutex is no condition variable's mutex: a lock that a
// std::condition_variable waits on stays a std::mutex.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TW_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CAPABILITY(x) TW_THREAD_ANNOTATION(capability(x))
// A type that holds a lock for its lifetime.
#define SCOPED_CAPABILITY TW_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#define GUARDED_BY(x) TW_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is read or written only with the lock held.
#define PT_GUARDED_BY(x) TW_THREAD_ANNOTATION(pt_guarded_by(x))
// The order of two locks: this one is taken before (after) the ones named.
#define ACQUIRED_BEFORE(...) TW_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TW_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// A function called only with the locks held.
#define REQUIRES(...) TW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes (gives back) the locks.
#define ACQUIRE(...) TW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function called only without the locks (it takes them itself).
#define EXCLUDES(...) TW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that returns the lock named.
#define RETURN_CAPABILITY(x) TW_THREAD_ANNOTATION(lock_returned(x))
// A function the analysis does not look into (say, one a C library calls
// back with the lock held).
#define NO_THREAD_SAFETY_ANALYSIS TW_THREAD_ANNOTATION(no_thread_safety_analysis)

// A std::mutex the analysis knows as a lock.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

// Holds a Mutex from its construction to its end.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};
