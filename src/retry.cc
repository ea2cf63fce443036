// SPDX-License-Identifier: Apache-2.0
// The retry thread: while some handle's thread could not be started, one thread of the process
// starts it again, or runs that handle's work itself when it still cannot. It ends as soon as
// its list is empty, so that no thread of the library stays at rest.
#include <pthread.h>

#include "internal.h"

namespace vesk {
namespace {

constexpr auto kRetryStep = std::chrono::milliseconds(100);

// The list, made once and never destroyed: a retry thread may still run at exit.
struct List {
  Mutex mu;
  vesk_handle* head VESK_GUARDED_BY(mu) = nullptr;
  bool running VESK_GUARDED_BY(mu) = false;  // the retry thread exists
};

List& list() {
  static List* const l = new List;
  return *l;
}

// One handle out of the list: its thread is started, or its work is done here.
void serve(vesk_handle* h) {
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
  if (start_detached(h, &thread, worker_main) == 0) return;
  work(h, false);  // the thread's reference goes at its end
}

void* retry_main(void*) {
  pthread_setname_np(pthread_self(), "vesk-retry");
  for (;;) {
    List& l = list();
    vesk_handle* next;
    {
      MutexLock lock(l.mu);
      next = l.head;
      l.head = nullptr;
      if (next == nullptr) {
        l.running = false;
        return nullptr;
      }
    }
    while (next != nullptr) {
      vesk_handle* h = next;
      next = h->core.retry_next;
      h->core.retry_next = nullptr;
      serve(h);
    }
  }
}

// Starts the retry thread when none runs and the list holds a handle; via gives its start.
bool ensure_running(List& l, vesk_handle* via) VESK_REQUIRES(l.mu) {
  if (l.running || l.head == nullptr) return true;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = via->core.start_thread(&thread, &attr, retry_main, nullptr);
  pthread_attr_destroy(&attr);
  l.running = rc == 0;
  return l.running;
}

}  // namespace

bool retry_add(vesk_handle* h) noexcept {
  List& l = list();
  MutexLock lock(l.mu);
  h->core.retry_next = l.head;
  l.head = h;
  return ensure_running(l, h);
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
