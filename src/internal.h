/* SPDX-License-Identifier: Apache-2.0 */
// What the library's source files share: the handle record, its lifetime, and the log macro.
#ifndef VESK_INTERNAL_H
#define VESK_INTERNAL_H

#include <android/log.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "link.h"
#include "servreg_notif_v01.h"
#include "vesk.h"
#include "vesk_sync.h"
#include "zarn/zarn_client.h"

namespace vesk {

constexpr const char* kTag = "vesk";
constexpr int kInfo = ANDROID_LOG_INFO;
constexpr int kError = ANDROID_LOG_ERROR;
constexpr uint32_t kTimeoutMs = 5000;

// The names of the library's threads, as a tombstone, `top -H` or a debugger shows them: the
// recovery after a loss, the thread that does what a free or a callback left to it, and the
// thread that starts those again while threads cannot be had. The kernel keeps at most 15
// characters.
constexpr char kRecoveryThreadName[] = "vesk-recovery";
constexpr char kWorkerThreadName[] = "vesk-worker";
constexpr char kRetryThreadName[] = "vesk-retry";
static_assert(sizeof(kRecoveryThreadName) <= 16 && sizeof(kWorkerThreadName) <= 16 &&
              sizeof(kRetryThreadName) <= 16);

using vesk_sync::Mutex;
using vesk_sync::MutexLock;

// What the library keeps in a handle beyond its public record.
struct Core {
  explicit Core(vesk_handle* h) : link(h) {}

  // Serialises the caller's operations on the handle (register, deregister, restart, and the
  // deregistration of a freed handle). Held across their framework exchanges, never across a
  // release (see OpLock), a user callback or a wait for the library's thread.
  Mutex op_mu;
  // Guards the link and the references. Held only briefly, never across a framework or user
  // call.
  Mutex mu;
  vesk_sync::CondVar cv;                  // notified after every transition
  uint32_t refs VESK_GUARDED_BY(mu) = 1;  // the owner's, one per visit, one for the thread
  Link link VESK_GUARDED_BY(mu);
  // How the library starts its threads for this handle (pthread_create); tests replace it to
  // make starts fail. Set before the handle is first registered.
  int (*start_thread)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) = pthread_create;
  // The handle's place in the retry list (guarded by that list's lock).
  vesk_handle* retry_next = nullptr;

  // The waits on cv begun so far: a thread that saw this count grow knows that another one has
  // reached a wait since (tests use it to tell that a call waits for something).
  uint64_t waits VESK_GUARDED_BY(mu) = 0;

  // Waits for a signal on cv, with mu held by the caller's MutexLock.
  void wait() VESK_REQUIRES(mu) {
    ++waits;
    cv.wait(mu);
  }
  // The same, until the deadline.
  void wait_until(std::chrono::steady_clock::time_point deadline) VESK_REQUIRES(mu) {
    ++waits;
    cv.wait_until(mu, deadline);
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
  vesk::Core core{this};
};

static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free);
static_assert(SERVREG_STATE_DOWN == SERVREG_NOTIF_STATE_DOWN_V01 &&
              SERVREG_STATE_UP == SERVREG_NOTIF_STATE_UP_V01 &&
              SERVREG_STATE_UNINIT == SERVREG_NOTIF_STATE_UNINIT_V01);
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

// Registers (enable non-zero) or deregisters the handle, under its operation lock. Both
// directions are kept, but only vesk_deregister calls it (with 0): vesk_register calls
// register_locked itself, as it hands back the answer's state; vesk_free leaves the
// deregistration to the library's thread (close_locked); recovery makes its own attempts.
vesk_status vesk_int_toggle_registration(vesk_handle* handle, uint8_t enable) noexcept;

namespace vesk {

// The first test of every C entry point. It catches a null pointer, and a pointer to memory that
// vesk_alloc did not return when its first word is 0. It cannot catch a freed handle: `valid` is
// set once by vesk_alloc and never cleared, and a freed handle's memory may hold anything. A
// handle that vesk_free has begun to close is refused later, by its visit (Visit).
inline bool entry_ok(const vesk_handle* h) noexcept { return h != nullptr && h->valid != 0; }

inline bool debug_on() { return g_vesk_debug.load(std::memory_order_relaxed) == 1; }

// Copies at most size - 1 characters of src and always terminates dst.
void copy_name(char* dst, size_t size, const char* src) noexcept;

// A visit keeps the handle's memory alive; it fails once vesk_free has begun.
bool begin_visit(vesk_handle* h) noexcept VESK_EXCLUDES(h->core.mu);
void unref(vesk_handle* h) noexcept VESK_EXCLUDES(h->core.mu);

class Visit {
 public:
  explicit Visit(vesk_handle* h) : h_(h), ok_(begin_visit(h)) {}
  ~Visit() {
    if (ok_) unref(h_);
  }
  Visit(const Visit&) = delete;
  Visit& operator=(const Visit&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  vesk_handle* h_;
  bool ok_;
};

// The answer callback of requests whose answer nothing reads.
void null_cb(zarn_client_type, uint32_t, void*, uint32_t, void*, int32_t) noexcept;

// The debug line that names the state an indication carries.
void log_state_line(const vesk_handle* h, uint32_t state) noexcept;

// Marks this thread as running one of the library's framework callbacks, so that the
// operations called from inside it neither release a client nor wait for an answer here.
class InCallback {
 public:
  InCallback();
  ~InCallback();
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;

 private:
  bool outer_;
};
bool in_callback() noexcept;
// Whether this thread runs the user's state_cb of h (the mark that deliver sets around it).
bool in_user_callback(const vesk_handle* h) noexcept;

// Starts a detached thread of the library for h with its start_thread. Returns its result.
int start_detached(vesk_handle* h, pthread_t* id, void* (*fn)(void*)) noexcept;

// Puts h, whose thread could not be started, in the process's retry list with the thread's
// reference, and makes sure a retry thread runs. Returns false when no retry thread could be
// started either (the list keeps h for the next one).
bool retry_add(vesk_handle* h) noexcept VESK_EXCLUDES(h->core.mu);
// Hands h, with its thread's reference, to the retry thread from a library thread that ends;
// when no retry thread can be started, this thread becomes it.
void retry_handoff(vesk_handle* h) noexcept VESK_EXCLUDES(h->core.mu);
// Whether some handle waits in the retry list for its thread: a thread that has finished a
// recovery then ends at once instead of staying a pause, so that the waiting handles get theirs.
bool retry_waiting() noexcept;
// On the framework's thread of a loss of h's client, when retry_add could start no thread:
// tries again, a tenth of a second apart, until a retry thread runs, h has left the list, or
// the lost client is no longer h's own (a caller that releases it waits for this callback).
void retry_wait(vesk_handle* h) noexcept VESK_EXCLUDES(h->core.mu);

// The deregistration of vesk_free on the caller's thread: takes the operation lock and sends
// it on the handle's healthy client (with the state query when debugging), then releases that
// client; a lost client goes with no exchange.
void close_here(vesk_handle* h) noexcept VESK_EXCLUDES(h->core.mu);

// Which report a delivery makes, and so when it gives up.
enum class Report { kIndication, kDown, kUp };

// Waits, with mu held, until `turn` is at the head of the handle's reports, and calls the user
// with `state` (mu unlocked meanwhile). An indication's debug lines (`ind` not null) are written
// just before the call. Gives up, and returns false, as soon as the report may no longer be
// made: the handle closes or is deregistered, or an indication's client c is no longer its own.
bool deliver(vesk_handle* h, Turn* turn, Report kind, zarn_client_type c, uint32_t state,
             const servreg_notif_state_change_ind_v01* ind) noexcept VESK_REQUIRES(h->core.mu);

// Runs a transition's leftovers with mu unlocked: releases the client it detached and starts
// the library's thread (for a loss: root_pd_crash_cleanup, its id in crash_thread). When the
// thread cannot be started, does what it would have done that cannot wait (the down report,
// the clients of a freed handle) and returns false; the handle may then be gone, unless the
// caller holds a reference of its own.
bool finish(vesk_handle* h, const Todo& todo, bool for_loss = false) noexcept
    VESK_EXCLUDES(h->core.mu);

// The loop of the library's thread: recovery, the deregistration of a freed handle, orphans.
// `may_linger` false: it ends as soon as nothing is left (the retry thread running it).
void work(vesk_handle* h, bool may_linger = true) noexcept VESK_EXCLUDES(h->core.mu);
// The start routine of a library thread that is not a recovery's (work(h)).
void* worker_main(void* arg);

// The register exchange (enable 1) or deregistration (0) on client c. On 0, *state_out gets the
// answer's state (SERVREG_STATE_UNINIT when it carries none). Writes the debug lines.
int32_t register_exchange(vesk_handle* h, zarn_client_type c, uint8_t enable,
                          uint32_t* state_out) noexcept;
// With debugging on, asks for the state once more, for the log alone.
void debug_query(vesk_handle* h, zarn_client_type c) noexcept;

// Takes a transition: runs f(link, &todo) under the handle's lock, wakes the handle's waiters,
// then runs what the transition left (finish) with the lock dropped. Returns what f returns.
template <class F>
auto take(vesk_handle* h, F f) noexcept VESK_EXCLUDES(h->core.mu) {
  Todo todo;
  using Result = decltype(f(h->core.link, &todo));
  if constexpr (std::is_void_v<Result>) {
    {
      MutexLock lock(h->core.mu);
      f(h->core.link, &todo);
      h->core.cv.notify_all();
    }
    (void)finish(h, todo);
  } else {
    Result r;
    {
      MutexLock lock(h->core.mu);
      r = f(h->core.link, &todo);
      h->core.cv.notify_all();
    }
    (void)finish(h, todo);
    return r;
  }
}

// Closes a freed handle: the link stops taking reports, and a registered handle deregisters on
// this thread (the library's). Defined in registration.cc, called by the library's thread.
vesk_status close_locked(vesk_handle* h) VESK_REQUIRES(h->core.op_mu);

// Connects a client for the handle, with vesk_clnt_ind_cb and the handle as its callback data.
int32_t connect_client(vesk_handle* h, zarn_client_type* client_out) noexcept;

// Waits, with mu held, until no user callback of the handle runs on another thread.
void wait_user_elsewhere(vesk_handle* h) VESK_REQUIRES(h->core.mu);

// Releases a client connected for one request, which never became the handle's own.
void release_client(vesk_handle* h, zarn_client_type c) noexcept VESK_EXCLUDES(h->core.mu);

// Releases a client that was the handle's own, once the acknowledgements of indications
// learned on it have gone out (their callbacks may still run; none waits for this thread).
void release_detached(vesk_handle* h, zarn_client_type c) noexcept VESK_EXCLUDES(h->core.mu);

// Holds the handle's operation lock. A release waits for the client's callbacks, which may
// wait for this lock (a callback that deregisters), so the clients released while it is held
// are released once it has been dropped.
class VESK_SCOPED_CAPABILITY OpLock {
 public:
  explicit OpLock(vesk_handle* h) noexcept VESK_ACQUIRE(h->core.op_mu);
  ~OpLock() VESK_RELEASE();
  OpLock(const OpLock&) = delete;
  OpLock& operator=(const OpLock&) = delete;
  // Keeps c for release at the end when this thread holds an OpLock of h; false otherwise.
  static bool defer(vesk_handle* h, zarn_client_type c, bool detached) noexcept;

 private:
  struct Held {
    zarn_client_type client;
    bool detached;
  };
  vesk_handle* const h_;
  OpLock* const outer_;
  Held held_[4] = {};
  int n_ = 0;
};

}  // namespace vesk

#endif  // VESK_INTERNAL_H
