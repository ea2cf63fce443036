/* SPDX-License-Identifier: Apache-2.0 */
// The follower behind vesk/follow.h: one record per service, a queue of the services with a
// pending event, an eventfd that is readable while that queue is not empty, and a scheduler
// thread that starts a short-lived thread for each registration attempt and each removal.
//
// Who touches what. The consumer's calls (add, remove, next) and libvesk's callbacks change
// the records and the queue under mu_ and return; nothing under mu_ calls libvesk or waits.
// A record's handle is used by one thread at a time: the thread of its attempt or of its
// removal (busy), which calls vesk_register, vesk_deregister and vesk_free with no lock held.
// A removed record stays in all_ until its vesk_free has returned, after which no callback can
// reach it, and only then is it deleted.
#ifndef VESK_FOLLOW_FOLLOWER_H
#define VESK_FOLLOW_FOLLOWER_H

#include <pthread.h>
#include <stdint.h>

#include <vector>

#include "vesk.h"
#include "vesk/follow.h"
#include "vesk_sync.h"

namespace vesk_follow {

using vesk_sync::CondVar;
using vesk_sync::Mutex;
using vesk_sync::MutexLock;

class Follower;

// Where a service's registration stands.
enum class Phase {
  kAllocating,   // vesk_add is making its handle; nobody else touches the record yet
  kWaiting,      // not registered; the next attempt is due at next_attempt_ms
  kRegistering,  // an attempt runs on a thread of its own
  kRegistered,   // libvesk follows it from now on
};

struct Service {
  Follower* owner = nullptr;
  int32_t id = 0;
  uint32_t instance = 0;
  char name[64] = {};
  vesk_handle* handle = nullptr;

  // Guarded by owner->mu_ (not annotated: the record has no lock of its own).
  Phase phase = Phase::kAllocating;
  bool removed = false;  // no longer followed; its handle is to be freed
  bool busy = false;     // a thread of the follower is using the handle
  bool heard = false;    // a callback came during the attempt under way
  bool told_unreachable = false;
  uint32_t kind = VESK_FOLLOW_UNREACHABLE;
  uint32_t state = SERVREG_STATE_UNINIT;
  uint32_t downs = 0;
  int64_t next_attempt_ms = 0;
  // The queue of pending events; queued tells whether the record is in it.
  bool queued = false;
  Service* prev = nullptr;
  Service* next = nullptr;
};

class Follower {
 public:
  // A follower with its descriptor and scheduler thread, or null (errno-free: the status).
  static vesk_follow_status open(Follower** out) noexcept;
  int fd() const noexcept { return efd_; }
  vesk_follow_status add(const char* name, uint32_t instance, int32_t* id_out) noexcept
      VESK_EXCLUDES(mu_);
  vesk_follow_status remove(int32_t id) noexcept VESK_EXCLUDES(mu_);
  vesk_follow_status next(vesk_follow_event* out) noexcept VESK_EXCLUDES(mu_);
  // Removes everything, waits for every thread, closes the descriptor and deletes this.
  void close() noexcept VESK_EXCLUDES(mu_);

  // libvesk's callback for every handle; data is the Service.
  static void on_state(void* data, uint32_t state) noexcept;

 private:
  enum class Job { kAttempt, kRemove };
  struct Task {
    Follower* follower;
    Service* service;
    Job job;
  };

  Follower() = default;
  ~Follower() = default;

  Service* find_locked(int32_t id) VESK_REQUIRES(mu_);
  // Queues the service's event; true when the descriptor is to be woken (by wake(), once the
  // lock is released).
  bool enqueue_locked(Service* s) VESK_REQUIRES(mu_);
  void wake() noexcept;
  void unqueue_locked(Service* s) VESK_REQUIRES(mu_);
  // Reads the eventfd back to zero once a removal left nothing pending.
  void settle_fd_locked() VESK_REQUIRES(mu_);
  void detach_locked(Service* s) VESK_REQUIRES(mu_);

  static void* scheduler_main(void* arg) noexcept;
  static void* task_main(void* arg) noexcept;
  void schedule() noexcept VESK_EXCLUDES(mu_);
  // Runs a job to its end on the calling thread (a task thread, or the scheduler when no
  // thread could be started).
  void run(Service* s, Job job) noexcept VESK_EXCLUDES(mu_);
  void attempt(Service* s) noexcept VESK_EXCLUDES(mu_);
  void release(Service* s) noexcept VESK_EXCLUDES(mu_);

  int efd_ = -1;
  pthread_t scheduler_{};

  Mutex mu_;
  CondVar wake_;  // the scheduler's: a job is due, a thread ended, or closing began
  // The services followed, in the order of their ids (which only grow).
  std::vector<Service*> services_ VESK_GUARDED_BY(mu_);
  // Every record that exists: those followed and those removed whose handle is not yet freed.
  std::vector<Service*> all_ VESK_GUARDED_BY(mu_);
  Service* head_ VESK_GUARDED_BY(mu_) = nullptr;  // the queue of pending events
  Service* tail_ VESK_GUARDED_BY(mu_) = nullptr;
  bool signalled_ VESK_GUARDED_BY(mu_) = false;  // the eventfd's counter is not zero
  int32_t next_id_ VESK_GUARDED_BY(mu_) = 1;
  bool closing_ VESK_GUARDED_BY(mu_) = false;
  size_t running_ VESK_GUARDED_BY(mu_) = 0;            // task threads that have not yet ended
  std::vector<pthread_t> ended_ VESK_GUARDED_BY(mu_);  // task threads for the scheduler to join
};

// Tests only: a function that every callback calls first, outside the follower's lock, with
// the service's id and the state. Null (the default) calls nothing.
using CallbackHook = void (*)(int32_t id, uint32_t state);
void set_callback_hook(CallbackHook hook) noexcept;

}  // namespace vesk_follow

#endif  // VESK_FOLLOW_FOLLOWER_H
