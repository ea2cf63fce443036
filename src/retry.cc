// SPDX-License-Identifier: Apache-2.0
// The retry thread: while some handle's thread could not be started, one thread of the process
// starts it again, or runs that handle's work itself when it still cannot. It ends as soon as
// its list is empty, so that no thread of the library stays at rest.
#include <pthread.h>

#include <atomic>

#include "internal.h"

namespace vesk {
namespace {

constexpr auto kRetryStep = std::chrono::milliseconds(100);

// The list, made once and never destroyed: a retry thread may still run at exit.
struct List {
  Mutex mu;
  vesk_sync::CondVar cv;
  vesk_handle* head VESK_GUARDED_BY(mu) = nullptr;
  bool running VESK_GUARDED_BY(mu) = false;  // the retry thread exists
  bool fresh VESK_GUARDED_BY(mu) = false;    // a handle joined from outside the retry thread
  pthread_t thread VESK_GUARDED_BY(mu){};    // the retry thread, while running
  std::atomic<bool> waiting{false};          // head is not null (read without the lock)
  bool starved VESK_GUARDED_BY(mu) = false;  // a thread gave its handle back for want of room
};

List& list() {
  static List* const l = new List;
  return *l;
}

// One handle out of the list: its thread is started, or its work is done here. Once a start
// has failed in a round, the rest of the round is done here without trying again: a thread
// started then would take the room that a recovery needs for its new client.
void serve(vesk_handle* h, bool* starts_fail) {
  bool go;
  {
    MutexLock lock(h->core.mu);
    go = h->core.link.retry_begin();
    h->core.cv.notify_all();
  }
  if (!go) {
    unref(h);  // the list's reference; the handle needs no thread any more (or has one)
    return;
  }
  pthread_t thread;
  if (!*starts_fail && start_detached(h, &thread, worker_main) == 0) return;
  *starts_fail = true;
  work(h, false);  // the thread's reference goes at its end
}

void* retry_main(void*) {
  (void)pthread_setname_np(pthread_self(), kRetryThreadName);
  for (;;) {
    List& l = list();
    vesk_handle* next;
    {
      MutexLock lock(l.mu);
      next = l.head;
      l.head = nullptr;
      l.waiting = false;
      if (next == nullptr) {
        l.running = false;
        l.starved = false;
        return nullptr;
      }
    }
    bool starts_fail;
    {
      MutexLock lock(l.mu);
      starts_fail = l.starved;  // until the list is empty, one connect at a time, from here
    }
    while (next != nullptr) {
      vesk_handle* h = next;
      next = h->core.retry_next;
      h->core.retry_next = nullptr;
      serve(h, &starts_fail);
    }
    // Handles that came back (in a pause, or waiting for another thread): a short step before
    // the next round, cut short by a handle that joins anew.
    MutexLock lock(l.mu);
    if (l.head != nullptr && !l.fresh) l.cv.wait_until(l.mu, Clock::now() + kRetryStep);
    l.fresh = false;
  }
}

// Starts the retry thread when none runs and the list holds a handle; via gives its start.
bool ensure_running(List& l, vesk_handle* via) VESK_REQUIRES(l.mu) {
  if (l.running || l.head == nullptr) return true;
  l.running = start_detached(via, &l.thread, retry_main) == 0;  // its argument is not used
  return l.running;
}

void push(List& l, vesk_handle* h) VESK_REQUIRES(l.mu) {
  h->core.retry_next = l.head;
  l.head = h;
  l.waiting = true;
}

}  // namespace

bool retry_add(vesk_handle* h) noexcept {
  List& l = list();
  MutexLock lock(l.mu);
  push(l, h);
  if (!pthread_equal(pthread_self(), l.thread)) {
    l.fresh = true;
    l.cv.notify_all();
  }
  return ensure_running(l, h);
}

bool retry_waiting() noexcept { return list().waiting.load(std::memory_order_relaxed); }

void retry_handoff(vesk_handle* h) noexcept {
  List& l = list();
  {
    MutexLock lock(l.mu);
    push(l, h);
    l.starved = true;
    if (ensure_running(l, h)) {
      l.fresh = true;
      l.cv.notify_all();
      return;
    }
    l.running = true;  // this thread becomes the retry thread
    l.thread = pthread_self();
  }
  (void)retry_main(nullptr);
}

void retry_wait(vesk_handle* h) noexcept {
  zarn_client_type c;
  {
    MutexLock lock(h->core.mu);
    c = h->core.link.client();
  }
  for (;;) {
    {
      MutexLock lock(h->core.mu);
      if (!h->core.link.retrying() || h->core.link.client() != c) return;
      h->core.wait_until(Clock::now() + kRetryStep);
      if (!h->core.link.retrying() || h->core.link.client() != c) return;
    }
    List& l = list();
    MutexLock lock(l.mu);
    if (ensure_running(l, h)) return;
  }
}

}  // namespace vesk
