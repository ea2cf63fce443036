// SPDX-License-Identifier: Apache-2.0
// The follower: records and wakes on libvesk's callbacks, and registers and frees handles on
// threads of its own.
#include "follower.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

namespace vesk_follow {
namespace {

// The pause between a failed registration and the next attempt.
constexpr int64_t kRetryMs = 1000;
// The client name libvesk logs for the follower's handles.
constexpr char kClientName[] = "vesk-follow";
constexpr char kSchedulerName[] = "vesk-follow";
constexpr char kAttemptName[] = "vesk-follow-reg";
constexpr char kRemoveName[] = "vesk-follow-rm";

std::atomic<CallbackHook> g_hook{nullptr};

}  // namespace

void set_callback_hook(CallbackHook hook) noexcept { g_hook.store(hook); }

vesk_follow_status Follower::open(Follower** out) noexcept {
  Follower* f = new (std::nothrow) Follower();
  if (f == nullptr) return VESK_FOLLOW_NO_RESOURCES;
  f->efd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (f->efd_ < 0 || pthread_create(&f->scheduler_, nullptr, scheduler_main, f) != 0) {
    if (f->efd_ >= 0) ::close(f->efd_);
    delete f;
    return VESK_FOLLOW_NO_RESOURCES;
  }
  *out = f;
  return VESK_FOLLOW_OK;
}

vesk_follow_status Follower::add(const char* name, uint32_t instance, int32_t* id_out) noexcept {
  if (name == nullptr || name[0] == '\0' ||
      strnlen(name, sizeof(Service::name)) >= sizeof(Service::name)) {
    return VESK_FOLLOW_INVALID;
  }
  Service* s = new (std::nothrow) Service();
  if (s == nullptr) return VESK_FOLLOW_NO_RESOURCES;
  s->owner = this;
  s->instance = instance;
  std::memcpy(s->name, name, strlen(name) + 1);
  {
    MutexLock lock(mu_);
    for (const Service* other : services_) {
      if (other->instance == instance && std::strcmp(other->name, name) == 0) {
        delete s;
        return VESK_FOLLOW_EXISTS;
      }
    }
    if (closing_ || next_id_ == INT32_MAX) {
      delete s;
      return VESK_FOLLOW_NO_RESOURCES;
    }
    // Listed now, in kAllocating, so that a second add of the same service is refused; no
    // other call touches the record until its handle exists.
    s->id = next_id_++;
    services_.push_back(s);
    all_.push_back(s);
  }
  // vesk_alloc sends nothing and calls no callback; the handle's registration is the
  // scheduler's.
  vesk_handle* h = vesk_alloc(name, kClientName, instance, on_state, s);
  MutexLock lock(mu_);
  if (h == nullptr) {
    detach_locked(s);
    all_.erase(std::find(all_.begin(), all_.end(), s));
    delete s;
    return VESK_FOLLOW_NO_RESOURCES;
  }
  s->handle = h;
  s->phase = Phase::kWaiting;
  s->next_attempt_ms = vesk_sync::now_ms();
  wake_.notify_all();
  *id_out = s->id;
  return VESK_FOLLOW_OK;
}

vesk_follow_status Follower::remove(int32_t id) noexcept {
  MutexLock lock(mu_);
  Service* s = find_locked(id);
  if (s == nullptr) return VESK_FOLLOW_UNKNOWN;
  detach_locked(s);
  wake_.notify_all();
  return VESK_FOLLOW_OK;
}

vesk_follow_status Follower::next(vesk_follow_event* out) noexcept {
  MutexLock lock(mu_);
  Service* s = head_;
  if (s == nullptr) {
    // Read back whatever was written, also a wake-up still on its way when the last event
    // was taken, so that the descriptor does not stay readable.
    uint64_t count = 0;
    (void)!read(efd_, &count, sizeof(count));
    signalled_ = false;
    return VESK_FOLLOW_EMPTY;
  }
  unqueue_locked(s);
  out->id = s->id;
  out->kind = s->kind;
  out->state = s->state;
  out->downs = s->downs;
  return VESK_FOLLOW_OK;
}

void Follower::close() noexcept {
  {
    MutexLock lock(mu_);
    closing_ = true;
    while (!services_.empty()) detach_locked(services_.back());
    wake_.notify_all();
  }
  pthread_join(scheduler_, nullptr);
  ::close(efd_);
  delete this;
}

void Follower::on_state(void* data, uint32_t state) noexcept {
  Service* s = static_cast<Service*>(data);
  const CallbackHook hook = g_hook.load();
  if (hook != nullptr) hook(s->id, state);
  Follower* f = s->owner;
  bool wake;
  {
    MutexLock lock(f->mu_);
    if (s->removed) return;
    s->kind = VESK_FOLLOW_STATE;
    s->state = state;
    if (state == SERVREG_STATE_DOWN) ++s->downs;
    if (s->phase == Phase::kRegistering) s->heard = true;
    wake = f->enqueue_locked(s);
  }
  // After the lock, so that the consumer it wakes does not find the lock still held.
  if (wake) f->wake();
}

Service* Follower::find_locked(int32_t id) {
  // services_ is sorted by id.
  auto it = std::lower_bound(services_.begin(), services_.end(), id,
                             [](const Service* s, int32_t v) { return s->id < v; });
  if (it == services_.end() || (*it)->id != id || (*it)->phase == Phase::kAllocating) {
    return nullptr;
  }
  return *it;
}

bool Follower::enqueue_locked(Service* s) {
  if (s->queued) return false;  // its pending event shows the new state when it is taken
  s->queued = true;
  s->prev = tail_;
  s->next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = s;
  } else {
    head_ = s;
  }
  tail_ = s;
  if (signalled_) return false;
  signalled_ = true;
  return true;
}

void Follower::wake() noexcept {
  const uint64_t one = 1;
  // Cannot fail: the counter is far from its limit and the descriptor is ours.
  (void)!write(efd_, &one, sizeof(one));
}

void Follower::unqueue_locked(Service* s) {
  if (!s->queued) return;
  (s->prev != nullptr ? s->prev->next : head_) = s->next;
  (s->next != nullptr ? s->next->prev : tail_) = s->prev;
  s->prev = s->next = nullptr;
  s->queued = false;
}

void Follower::settle_fd_locked() {
  if (head_ != nullptr || !signalled_) return;
  uint64_t count = 0;
  (void)!read(efd_, &count, sizeof(count));
  signalled_ = false;
}

void Follower::detach_locked(Service* s) {
  s->removed = true;
  unqueue_locked(s);
  settle_fd_locked();
  auto it = std::find(services_.begin(), services_.end(), s);
  if (it != services_.end()) services_.erase(it);
}

void* Follower::scheduler_main(void* arg) noexcept {
  (void)pthread_setname_np(pthread_self(), kSchedulerName);
  static_cast<Follower*>(arg)->schedule();
  return nullptr;
}

void* Follower::task_main(void* arg) noexcept {
  Task* t = static_cast<Task*>(arg);
  (void)pthread_setname_np(pthread_self(), t->job == Job::kAttempt ? kAttemptName : kRemoveName);
  Follower* f = t->follower;
  f->run(t->service, t->job);
  delete t;
  MutexLock lock(f->mu_);
  --f->running_;
  f->ended_.push_back(pthread_self());
  f->wake_.notify_all();
  return nullptr;
}

void Follower::schedule() noexcept {
  struct Due {
    Service* service;
    Job job;
  };
  std::vector<Due> due;
  std::vector<pthread_t> ended;
  for (;;) {
    int64_t wake_at = vesk_sync::kNoDeadline;
    {
      MutexLock lock(mu_);
      for (;;) {
        const int64_t now = vesk_sync::now_ms();
        wake_at = vesk_sync::kNoDeadline;
        for (Service* s : all_) {
          if (s->busy || s->phase == Phase::kAllocating) continue;
          if (s->removed) {
            s->busy = true;
            due.push_back({s, Job::kRemove});
          } else if (s->phase != Phase::kWaiting) {
            continue;
          } else if (s->next_attempt_ms <= now) {
            s->busy = true;
            s->phase = Phase::kRegistering;
            s->heard = false;
            due.push_back({s, Job::kAttempt});
          } else if (wake_at == vesk_sync::kNoDeadline || s->next_attempt_ms < wake_at) {
            wake_at = s->next_attempt_ms;
          }
        }
        ended.swap(ended_);
        if (!due.empty() || !ended.empty()) break;
        if (closing_ && all_.empty() && running_ == 0) return;
        wake_.wait_until(mu_, wake_at);
      }
      running_ += due.size();
    }
    for (pthread_t t : ended) pthread_join(t, nullptr);
    ended.clear();
    for (const Due& d : due) {
      Task* t = new (std::nothrow) Task{this, d.service, d.job};
      pthread_t thread;
      if (t == nullptr || pthread_create(&thread, nullptr, task_main, t) != 0) {
        // No thread to be had: the job runs here, and holds up the others meanwhile.
        delete t;
        run(d.service, d.job);
        MutexLock lock(mu_);
        --running_;
      }
    }
    due.clear();
  }
}

void Follower::run(Service* s, Job job) noexcept {
  if (job == Job::kAttempt) {
    attempt(s);
  } else {
    release(s);
  }
}

void Follower::attempt(Service* s) noexcept {
  uint32_t state = SERVREG_STATE_UNINIT;
  const vesk_status rc = vesk_register(s->handle, &state);
  bool removed;
  bool wake_up = false;
  {
    MutexLock lock(mu_);
    removed = s->removed;
    if (!removed && rc == VESK_SUCCESS) {
      s->phase = Phase::kRegistered;
      // A callback during the attempt reported a state newer than the answer.
      if (!s->heard) {
        s->kind = VESK_FOLLOW_STATE;
        s->state = state;
        wake_up = enqueue_locked(s);
      }
    } else if (!removed) {
      s->phase = Phase::kWaiting;
      s->next_attempt_ms = vesk_sync::now_ms() + kRetryMs;
      if (!s->told_unreachable) {
        s->told_unreachable = true;
        wake_up = enqueue_locked(s);
      }
    }
    if (!removed) s->busy = false;
  }
  if (wake_up) wake();
  // Removed during the attempt: this thread frees it rather than handing it on.
  if (removed) release(s);
}

void Follower::release(Service* s) noexcept {
  // The deregistration first, on this thread, so that it has gone out once vesk_free
  // returns whatever libvesk's vesk_free leaves to its own thread; then no callback runs.
  (void)vesk_deregister(s->handle);
  (void)vesk_free(s->handle);
  MutexLock lock(mu_);
  all_.erase(std::find(all_.begin(), all_.end(), s));
  delete s;
  wake_.notify_all();
}

}  // namespace vesk_follow
