/* SPDX-License-Identifier: Apache-2.0 */
// The locks, condition variables and monotonic deadlines that the library, the stand-ins and
// the simulator each use: a header-only library over plain POSIX calls, so that nothing here
// can throw, and nothing links against anything for it (the thread library that every user
// links already is enough). Annotated for clang's thread-safety analysis; other compilers see
// empty annotations.
#ifndef VESK_SYNC_H
#define VESK_SYNC_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <chrono>

#if defined(__clang__)
#define VESK_TS(x) __attribute__((x))
#else
#define VESK_TS(x)
#endif
#define VESK_CAPABILITY(x) VESK_TS(capability(x))
#define VESK_SCOPED_CAPABILITY VESK_TS(scoped_lockable)
#define VESK_GUARDED_BY(x) VESK_TS(guarded_by(x))
#define VESK_REQUIRES(...) VESK_TS(requires_capability(__VA_ARGS__))
#define VESK_ACQUIRE(...) VESK_TS(acquire_capability(__VA_ARGS__))
#define VESK_RELEASE(...) VESK_TS(release_capability(__VA_ARGS__))
#define VESK_EXCLUDES(...) VESK_TS(locks_excluded(__VA_ARGS__))

namespace vesk_sync {

// Milliseconds of the monotonic clock.
inline int64_t now_ms() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A deadline in monotonic milliseconds, or kNoDeadline.
constexpr int64_t kNoDeadline = -1;

// The deadline of a time-out in milliseconds, where 0 means none.
inline int64_t deadline_after(uint32_t timeout_ms) noexcept {
  return timeout_ms == 0 ? kNoDeadline : now_ms() + timeout_ms;
}

// What is left of a deadline, as a poll() time-out: -1 for none, else 0 or more.
inline int poll_timeout(int64_t deadline) noexcept {
  if (deadline == kNoDeadline) return -1;
  const int64_t left = deadline - now_ms();
  if (left <= 0) return 0;
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

inline bool expired(int64_t deadline) noexcept {
  return deadline != kNoDeadline && now_ms() >= deadline;
}

// The longest single wait: a later deadline ends the wait early, as a spurious wake-up does.
constexpr int64_t kMaxWaitSeconds = int64_t{1} << 30;

// The time `ns` nanoseconds (0 or more) after `from`, with at most kMaxWaitSeconds added.
inline timespec time_after(const timespec& from, int64_t ns) noexcept {
  int64_t sec = ns / 1000000000;
  int64_t nsec = from.tv_nsec + ns % 1000000000;
  if (sec > kMaxWaitSeconds) sec = kMaxWaitSeconds;
  if (nsec >= 1000000000) {
    nsec -= 1000000000;
    ++sec;
  }
  timespec out{};
  out.tv_sec = static_cast<time_t>(from.tv_sec + sec);
  out.tv_nsec = static_cast<long>(nsec);
  return out;
}

class VESK_CAPABILITY("mutex") Mutex {
 public:
  Mutex() noexcept { pthread_mutex_init(&m_, nullptr); }
  ~Mutex() { pthread_mutex_destroy(&m_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() noexcept VESK_ACQUIRE() { pthread_mutex_lock(&m_); }
  void unlock() noexcept VESK_RELEASE() { pthread_mutex_unlock(&m_); }

 private:
  friend class CondVar;
  pthread_mutex_t m_;
};

class VESK_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) noexcept VESK_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() VESK_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// A condition variable on the monotonic clock. Every wait may also end without a
// notification or before its deadline (a spurious wake-up): callers test their condition
// again.
class CondVar {
 public:
  CondVar() noexcept {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&c_, &attr);
    pthread_condattr_destroy(&attr);
  }
  ~CondVar() { pthread_cond_destroy(&c_); }
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(Mutex& m) noexcept VESK_REQUIRES(m) { pthread_cond_wait(&c_, &m.m_); }

  // Waits for a notification or a deadline in monotonic milliseconds (kNoDeadline: none).
  void wait_until(Mutex& m, int64_t deadline) noexcept VESK_REQUIRES(m) {
    if (deadline == kNoDeadline) {
      wait(m);
      return;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline / 1000);
    ts.tv_nsec = static_cast<long>((deadline % 1000) * 1000000);
    pthread_cond_timedwait(&c_, &m.m_, &ts);
  }

  // Waits for a notification or a deadline of the steady clock, which is monotonic too: what
  // is left of it is measured there and added to the monotonic clock's time now. A deadline
  // that has passed returns at once.
  void wait_until(Mutex& m, std::chrono::steady_clock::time_point deadline) noexcept
      VESK_REQUIRES(m) {
    const auto now = std::chrono::steady_clock::now();
    if (deadline <= now) return;
    const int64_t left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
    timespec from{};
    clock_gettime(CLOCK_MONOTONIC, &from);
    const timespec ts = time_after(from, left);
    pthread_cond_timedwait(&c_, &m.m_, &ts);
  }

  void notify_all() noexcept { pthread_cond_broadcast(&c_); }

 private:
  pthread_cond_t c_;
};

}  // namespace vesk_sync

#endif  // VESK_SYNC_H
