/* SPDX-License-Identifier: Apache-2.0 */
// What the library's source files share: the handle record, its lifetime, and the log macro.
#ifndef VESK_INTERNAL_H
#define VESK_INTERNAL_H

#include <android/log.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "servreg_notif_v01.h"
#include "vesk.h"
#include "zarn/zarn_client.h"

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

namespace vesk {

constexpr const char* kTag = "vesk";
constexpr int kInfo = ANDROID_LOG_INFO;
constexpr int kError = ANDROID_LOG_ERROR;
constexpr uint32_t kTimeoutMs = 5000;

class VESK_CAPABILITY("mutex") Mutex {
 public:
  void lock() VESK_ACQUIRE() { mu_.lock(); }
  void unlock() VESK_RELEASE() { mu_.unlock(); }
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class VESK_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) VESK_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() VESK_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// What the library keeps in a handle beyond its public record. Three kinds of thread meet on
// a handle: the caller's, the framework's callback threads and the recovery thread.
struct Core {
  // Serialises the operations that connect, exchange on or detach the handle's client. Held
  // across framework exchanges, never across zarn_client_release or a user callback.
  Mutex op_mu;
  // Guards the fields below, and the identity of the client (client_handle together with
  // client_connected). Held only briefly, never across a framework or user call.
  Mutex mu;
  std::condition_variable cv;                        // closing, cancel or a finished user callback
  uint32_t refs VESK_GUARDED_BY(mu) = 1;             // the owner's, plus one per visit in progress
  bool closing VESK_GUARDED_BY(mu) = false;          // vesk_free has begun
  uint32_t user_cbs VESK_GUARDED_BY(mu) = 0;         // user callbacks running now
  bool recovering VESK_GUARDED_BY(mu) = false;       // a recovery thread runs
  bool recovery_cancel VESK_GUARDED_BY(mu) = false;  // deregistered or freed meanwhile
  bool loss_again VESK_GUARDED_BY(mu) = false;       // the recovery's new client was lost too
  zarn_client_type lost VESK_GUARDED_BY(mu) = nullptr;  // the client whose loss is recovered

  // Waits for a signal on cv, with mu held by the caller's MutexLock.
  void wait() VESK_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.native(), std::adopt_lock);
    cv.wait(lock);
    lock.release();
  }
  // The same, until the deadline; false once it has passed.
  bool wait_until(std::chrono::steady_clock::time_point deadline) VESK_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.native(), std::adopt_lock);
    const bool signalled = cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return signalled;
  }
};

}  // namespace vesk

// The handle. Its public fields come first, in this order; what the library adds follows.
struct vesk_handle {
  uint32_t valid;
  std::atomic<uint32_t> client_connected;
  std::atomic<uint32_t> registered;
  char service_name[64];
  uint32_t instance_id;
  vesk_state_cb state_cb;
  void* cb_data;
  uint32_t debug;
  char client_name[32];
  zarn_client_type client_handle;
  uint32_t curr_state;
  pthread_t crash_thread;
  vesk::Core core;
};

static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);
static_assert(offsetof(vesk_handle, service_name) == 12);
static_assert(offsetof(vesk_handle, instance_id) == 76);
static_assert(offsetof(vesk_handle, state_cb) == 80);
static_assert(offsetof(vesk_handle, debug) == 96);
static_assert(offsetof(vesk_handle, client_name) == 100);
static_assert(offsetof(vesk_handle, client_handle) == 136);
static_assert(offsetof(vesk_handle, curr_state) == 144);
static_assert(offsetof(vesk_handle, crash_thread) == 152);

// Set to 1 by every vesk_alloc that reads the debug property as "true"; never cleared.
extern std::atomic<uint8_t> g_vesk_debug;

// Writes one line under the library's tag when `on` holds. The arguments are not evaluated
// otherwise.
#define VESK_LOG_IF(on, prio, ...)                                \
  do {                                                            \
    if (on) __android_log_print((prio), vesk::kTag, __VA_ARGS__); \
  } while (0)

// Registers (enable non-zero) or deregisters the handle; see registration.cc.
vesk_status vesk_int_toggle_registration(vesk_handle* handle, uint8_t enable) noexcept;

namespace vesk {

inline bool debug_on() { return g_vesk_debug.load(std::memory_order_relaxed) == 1; }

// Copies at most size - 1 characters of src and always terminates dst.
void copy_name(char* dst, size_t size, const char* src) noexcept;

// A visit keeps the handle's memory alive; it fails once vesk_free has begun.
bool begin_visit(vesk_handle* h) noexcept VESK_EXCLUDES(h->core.mu);
void end_visit(vesk_handle* h) noexcept VESK_EXCLUDES(h->core.mu);

class Visit {
 public:
  explicit Visit(vesk_handle* h) : h_(h), ok_(begin_visit(h)) {}
  ~Visit() {
    if (ok_) end_visit(h_);
  }
  Visit(const Visit&) = delete;
  Visit& operator=(const Visit&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  vesk_handle* h_;
  bool ok_;
};

// Calls the user's callback unless vesk_free has begun (or, with `unless_cancelled`, the
// handle was deregistered since a recovery started); false when it was not called. vesk_free
// waits for calls in progress.
bool call_user(vesk_handle* h, uint32_t state, bool unless_cancelled = false) noexcept
    VESK_EXCLUDES(h->core.mu);

// Registration with op_mu held. A client that has to go is detached from the handle and left
// in *dropped, for the caller to release once op_mu is unlocked. On success *state_out (when
// not null) gets the handle's new curr_state.
vesk_status toggle_locked(vesk_handle* h, uint8_t enable, zarn_client_type* dropped,
                          uint32_t* state_out) noexcept VESK_REQUIRES(h->core.op_mu);

// Takes the handle's client out of it (client_connected becomes 0) and returns it.
zarn_client_type detach_client(vesk_handle* h) noexcept VESK_EXCLUDES(h->core.mu);

inline void release_client(zarn_client_type c) noexcept {
  if (c != nullptr) (void)zarn_client_release(c);
}

}  // namespace vesk

#endif  // VESK_INTERNAL_H
