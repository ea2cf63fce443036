// SPDX-License-Identifier: Apache-2.0
// Recovery after the loss of the root protection domain, and the rest of the library thread's
// work: the user hears down, the lost client goes, and the handle registers again once a second
// until that succeeds; a freed handle is deregistered; clients left by callbacks are released.
#include "internal.h"

using vesk::Job;
using vesk::kError;
using vesk::kInfo;
using vesk::MutexLock;
using vesk::Todo;

namespace vesk {

namespace {

std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

void log_retry(const vesk_handle* h) {
  VESK_LOG_IF(h->debug, kError, "%s: Failed to register with root pd. Retrying",
              "root_pd_crash_cleanup");
}

// One attempt: connect a client and register on it, with nothing held that a caller's
// operation waits for. Returns whether its connect failed for want of resources (a thread
// limit: the framework could not start the new client's thread).
bool attempt(vesk_handle* h) VESK_EXCLUDES(h->core.mu) {
  zarn_client_type c = nullptr;
  int32_t rc = connect_client(h, &c);
  if (rc != 0) {
    VESK_LOG_IF(h->debug, kError, "zarn_client_init_instance error : %d", rc);
    VESK_LOG_IF(h->debug, kError, "registration failed");
    c = nullptr;
  }
  const bool go = take(h, [c](Link& l, Todo* todo) { return l.attempt_connected(c, todo, now()); });
  if (!go) {
    if (rc != 0) log_retry(h);
    return rc == ZARN_ERR_NO_MEMORY;
  }
  (void)zarn_client_register_error_cb(c, root_pd_crash_handler, h);

  uint32_t state = SERVREG_STATE_UNINIT;
  rc = register_exchange(h, c, 1, &state);
  if (rc != 0) VESK_LOG_IF(h->debug, kError, "registration failed");
  zarn_client_type undo = nullptr;
  take(h, [&](Link& l, Todo* todo) { l.attempt_answered(rc == 0, state, todo, now(), &undo); });
  if (undo != nullptr) {
    // Deregistered or freed while the exchange was in flight: what it registered is undone on
    // the same client, which then goes.
    uint32_t ignored = SERVREG_STATE_UNINIT;
    if (register_exchange(h, undo, 0, &ignored) != 0) {
      VESK_LOG_IF(h->debug, kError, "registration failed");
    }
    take(h, [undo](Link& l, Todo* todo) { l.attempt_undone(undo, todo); });
    return false;
  }
  if (rc == 0) debug_query(h, c);
  if (rc == 0) {
    VESK_LOG_IF(h->debug, kInfo, "%s : Successfully re-registered with root pd",
                "root_pd_crash_cleanup");
  } else {
    log_retry(h);
  }
  return false;
}

void release_next(vesk_handle* h, zarn_client_type (Link::*take)()) VESK_REQUIRES(h->core.mu) {
  zarn_client_type c = (h->core.link.*take)();
  h->core.mu.unlock();
  release_detached(h, c);
  h->core.mu.lock();
}

}  // namespace

void work(vesk_handle* h, bool may_linger) noexcept {
  h->core.mu.lock();
  for (;;) {
    const Job job = h->core.link.worker_next(now(), may_linger && !retry_waiting());
    h->core.cv.notify_all();
    switch (job) {
      case Job::kExit:
        h->core.mu.unlock();
        unref(h);  // the thread's reference
        return;
      case Job::kWait:
      case Job::kPause:
        if (!may_linger) {
          // The retry thread runs this work: it waits for no handle, which goes back to its
          // list with the thread's reference, to be taken again on its next round.
          const bool joined = h->core.link.worker_failed();
          h->core.cv.notify_all();
          h->core.mu.unlock();
          if (!joined) {
            unref(h);
          } else {
            (void)retry_add(h);  // the retry thread runs: the list keeps the reference
          }
          return;
        }
        if (job == Job::kWait) {
          h->core.wait();
        } else {
          // Cut short by a deregistration, a free or a registration of the caller's.
          h->core.wait_until(h->core.link.pause_until());
        }
        break;
      case Job::kLinger:
        // Cut short by a loss, a deregistration or a free.
        h->core.wait_until(h->core.link.linger_until());
        break;
      case Job::kDeliverDown:
        (void)deliver(h, h->core.link.down_turn(), Report::kDown, nullptr, SERVREG_STATE_DOWN,
                      nullptr);
        break;
      case Job::kDeliverUp:
        (void)deliver(h, h->core.link.up_turn(), Report::kUp, nullptr, h->core.link.up_state(),
                      nullptr);
        break;
      case Job::kRelease:
        release_next(h, &Link::take_orphan);
        break;
      case Job::kDropLost:
        release_next(h, &Link::take_detached);
        break;
      case Job::kClose:
        h->core.mu.unlock();
        {
          vesk::OpLock op(h);
          (void)close_locked(h);
        }
        h->core.mu.lock();
        break;
      case Job::kAttempt: {
        h->core.mu.unlock();
        const bool starved = attempt(h);
        h->core.mu.lock();
        if (starved && may_linger) {
          // Threads are short: this one ends, and the retry thread, which makes one connect at
          // a time, goes on with the handle (its own thread becomes it when none runs).
          const bool joined = h->core.link.worker_failed();
          h->core.cv.notify_all();
          h->core.mu.unlock();
          if (joined) {
            retry_handoff(h);
          } else {
            unref(h);
          }
          return;
        }
        break;
      }
    }
  }
}

}  // namespace vesk

extern "C" void* root_pd_crash_cleanup(void* arg) noexcept {
  auto* h = static_cast<vesk_handle*>(arg);
  if (h == nullptr) {
    VESK_LOG_IF(vesk::debug_on(), kError, "%s: Null handle passed", "root_pd_crash_cleanup");
    return nullptr;
  }
  // The library starts this routine on a thread of its own and never with a null handle, so
  // the name is given after that test: a call made by hand with null renames nobody.
  (void)pthread_setname_np(pthread_self(), vesk::kRecoveryThreadName);
  if (!vesk::entry_ok(h)) {
    VESK_LOG_IF(vesk::debug_on(), kError, "%s: Invalid handle passed", "root_pd_crash_cleanup");
    return nullptr;
  }
  vesk::work(h);
  return nullptr;
}

extern "C" void root_pd_crash_handler(zarn_client_type client, int32_t /*error*/,
                                      void* data) noexcept {
  auto* h = static_cast<vesk_handle*>(data);
  if (h == nullptr) {
    VESK_LOG_IF(vesk::debug_on(), kError, "%s: Null handle passed", "root_pd_crash_handler");
    return;
  }
  if (!vesk::entry_ok(h)) {
    // The thread makes the same test and ends; nothing of the handle is touched.
    VESK_LOG_IF(vesk::debug_on(), kError, "%s: Invalid handle passed", "root_pd_crash_handler");
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, root_pd_crash_cleanup, h);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      __android_log_print(kError, vesk::kTag, "%s: Failed to create thread to handle pd-crash",
                          "root_pd_crash_handler");
    }
    return;
  }
  {
    // The handle outlives this call, as it outlives an indication's (see vesk_clnt_ind_cb).
    vesk::InCallback in_cb;
    Todo todo;
    {
      MutexLock lock(h->core.mu);
      h->core.link.lose(client, &todo);
      h->core.cv.notify_all();
    }
    // Without a thread, finish writes the line and makes the down report on this thread; the
    // lost client stays for the next caller's operation. The handle may be gone afterwards.
    (void)vesk::finish(h, todo, true);
  }
}
