/* SPDX-License-Identifier: Apache-2.0 */
// Locks, condition variables and clocks of the transport, over plain POSIX calls so that
// nothing here can throw. Annotated for clang's thread-safety analysis.
#ifndef ZARN_CCI_SYNC_H
#define ZARN_CCI_SYNC_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#if defined(__clang__)
#define ZARN_TSA(x) __attribute__((x))
#else
#define ZARN_TSA(x)
#endif
#define ZARN_CAPABILITY(x) ZARN_TSA(capability(x))
#define ZARN_GUARDED_BY(x) ZARN_TSA(guarded_by(x))
#define ZARN_REQUIRES(...) ZARN_TSA(requires_capability(__VA_ARGS__))
#define ZARN_ACQUIRE(...) ZARN_TSA(acquire_capability(__VA_ARGS__))
#define ZARN_RELEASE(...) ZARN_TSA(release_capability(__VA_ARGS__))
#define ZARN_EXCLUDES(...) ZARN_TSA(locks_excluded(__VA_ARGS__))

namespace zarn {

// Milliseconds of the monotonic clock.
inline int64_t now_ms() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A deadline in monotonic milliseconds, or kNoDeadline.
constexpr int64_t kNoDeadline = -1;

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

class ZARN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() noexcept { pthread_mutex_init(&m_, nullptr); }
  ~Mutex() { pthread_mutex_destroy(&m_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() noexcept ZARN_ACQUIRE() { pthread_mutex_lock(&m_); }
  void unlock() noexcept ZARN_RELEASE() { pthread_mutex_unlock(&m_); }

 private:
  friend class CondVar;
  pthread_mutex_t m_;
};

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

  // Waits for a notification or the deadline (kNoDeadline: none). Spurious wake-ups happen;
  // callers test their condition again.
  void wait_until(Mutex& m, int64_t deadline) noexcept ZARN_REQUIRES(m) {
    if (deadline == kNoDeadline) {
      pthread_cond_wait(&c_, &m.m_);
      return;
    }
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline / 1000);
    ts.tv_nsec = static_cast<long>((deadline % 1000) * 1000000);
    pthread_cond_timedwait(&c_, &m.m_, &ts);
  }
  void wait(Mutex& m) noexcept ZARN_REQUIRES(m) { wait_until(m, kNoDeadline); }
  void notify_all() noexcept { pthread_cond_broadcast(&c_); }

 private:
  pthread_cond_t c_;
};

class ZARN_TSA(scoped_lockable) MutexLock {
 public:
  explicit MutexLock(Mutex& m) noexcept ZARN_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() ZARN_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

}  // namespace zarn

#endif  // ZARN_CCI_SYNC_H
