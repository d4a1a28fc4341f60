// Lock annotations that clang's -Wthread-safety checks at compile time, and the small mutex and
// lock types that carry them (std::mutex and std::lock_guard do not). Header-only; the macros
// expand to nothing on compilers without the attributes, so g++ builds see plain std types.
// Every type here may be used from any thread; a lock object belongs to the scope that made it.
#pragma once

#include <mutex>

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(guarded_by)
#define EXSHELL_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef EXSHELL_THREAD_ANNOTATION
#define EXSHELL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) EXSHELL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY EXSHELL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) EXSHELL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) EXSHELL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) EXSHELL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) EXSHELL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) EXSHELL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) EXSHELL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) EXSHELL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) EXSHELL_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS EXSHELL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace host {

// A std::mutex the analysis knows as a lock. native() is for std::condition_variable only.
class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    std::mutex& native() { return mutex_; }

  private:
    std::mutex mutex_;
};

// A std::recursive_mutex the analysis knows as a lock. The analysis sees one function at a time, so
// a function that may be called with the lock held takes it again as it would at runtime; taking
// it twice within one function is reported.
class CAPABILITY("mutex") RecursiveMutex {
  public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

  private:
    std::recursive_mutex mutex_;
};

// Holds a Mutex or a RecursiveMutex for its scope, as std::lock_guard does.
template <typename M>
class SCOPED_CAPABILITY LockGuard {
  public:
    explicit LockGuard(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~LockGuard() RELEASE() { mutex_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

  private:
    M& mutex_;
};

using MutexLock = LockGuard<Mutex>;
using RecursiveMutexLock = LockGuard<RecursiveMutex>;

// Holds a Mutex for its scope, may let it go and take it again, and can be waited on through
// native() with a std::condition_variable (the wait gives the lock back before it returns).
class SCOPED_CAPABILITY UniqueLock {
  public:
    explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
    ~UniqueLock() RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() ACQUIRE() { lock_.lock(); }
    void unlock() RELEASE() { lock_.unlock(); }
    std::unique_lock<std::mutex>& native() { return lock_; }

  private:
    std::unique_lock<std::mutex> lock_;
};

// A read of a guarded field without its lock, where the field's comment says why that is safe.
// The one way past the analysis, so that each such read is visible and can be found.
template <typename T>
inline const T& UncheckedRead(const T& value) NO_THREAD_SAFETY_ANALYSIS {
    return value;
}

}  // namespace host
