// SPDX-License-Identifier: Apache-2.0
// Recovery after the loss of the root protection domain: the user hears down, the lost client
// goes, and the handle registers again once a second until that succeeds.
#include <chrono>

#include "internal.h"

using vesk::kError;
using vesk::kInfo;
using vesk::MutexLock;

namespace {

constexpr auto kRetryPause = std::chrono::seconds(1);

// True when the recovery must end: the handle is being freed or was deregistered.
bool stopped(vesk_handle* h) VESK_REQUIRES(h->core.mu) {
  return h->core.closing || h->core.recovery_cancel;
}

// Marks the recovery as ended; the thread's reference is dropped by the caller.
void finish(vesk_handle* h) VESK_EXCLUDES(h->core.mu) {
  MutexLock lock(h->core.mu);
  h->core.recovering = false;
  h->core.cv.notify_all();
}

// One attempt to register. Returns false when the recovery must end instead.
bool attempt(vesk_handle* h, vesk_status* result, uint32_t* state) {
  zarn_client_type dropped = nullptr;
  {
    MutexLock op(h->core.op_mu);
    {
      MutexLock lock(h->core.mu);
      if (stopped(h)) return false;
      h->core.loss_again = false;  // a loss of this attempt's client sets it anew
    }
    *result = vesk::toggle_locked(h, 1, &dropped, state);
  }
  vesk::release_client(dropped);
  return true;
}

// Pauses between attempts; cut short when the recovery must end.
bool pause(vesk_handle* h) {
  const auto deadline = std::chrono::steady_clock::now() + kRetryPause;
  MutexLock lock(h->core.mu);
  while (!stopped(h)) {
    if (!h->core.wait_until(deadline)) return !stopped(h);
  }
  return false;
}

// Whether the client whose loss is recovered is still the handle's own.
bool lost_client_attached(vesk_handle* h) VESK_REQUIRES(h->core.op_mu) VESK_EXCLUDES(h->core.mu) {
  MutexLock lock(h->core.mu);
  return h->client_connected.load() == 1 && h->client_handle == h->core.lost;
}

// Whether the lost client is still the handle's own once the operation in progress on the
// handle, if any, has finished. An operation whose exchange failed with the loss has reported
// it to its caller and dropped the client already: then there is nothing left to recover, and
// the caller's result stays the whole story whichever thread saw the loss first.
bool loss_stands(vesk_handle* h) VESK_EXCLUDES(h->core.op_mu, h->core.mu) {
  MutexLock op(h->core.op_mu);
  return lost_client_attached(h);
}

// One round: down, drop the lost client, attempts until one succeeds, up. Returns false when
// the recovery must end.
bool recover_once(vesk_handle* h) {
  if (!loss_stands(h)) return true;
  if (h->registered.load() == 1) vesk::call_user(h, SERVREG_STATE_DOWN, true);
  zarn_client_type lost = nullptr;
  {
    // Only the lost client goes. While the user heard down, a caller may have dropped it and
    // connected a new one, which is healthy and stays.
    MutexLock op(h->core.op_mu);
    if (lost_client_attached(h)) lost = vesk::detach_client(h);
  }
  vesk::release_client(lost);

  vesk_status result = VESK_FRAMEWORK_ERROR;
  uint32_t state = SERVREG_STATE_UNINIT;
  for (;;) {
    if (!attempt(h, &result, &state)) return false;
    if (result == VESK_SUCCESS) break;
    VESK_LOG_IF(h->debug, kError, "%s: Failed to register with root pd. Retrying",
                "root_pd_crash_cleanup");
    if (!pause(h)) return false;
  }
  VESK_LOG_IF(h->debug, kInfo, "%s : Successfully re-registered with root pd",
              "root_pd_crash_cleanup");
  if (h->registered.load() == 1 && state == SERVREG_STATE_UP) {
    vesk::call_user(h, SERVREG_STATE_UP, true);
  }
  return true;
}

void recover(vesk_handle* h) {
  for (;;) {
    {
      MutexLock lock(h->core.mu);
      if (stopped(h)) break;
    }
    if (!recover_once(h)) break;
    // A loss of the new client while this round ran is handled here, by another round.
    MutexLock lock(h->core.mu);
    if (!h->core.loss_again || stopped(h)) break;
    h->core.loss_again = false;
  }
  finish(h);
}

}  // namespace

extern "C" void* root_pd_crash_cleanup(void* arg) noexcept {
  auto* h = static_cast<vesk_handle*>(arg);
  if (h == nullptr) {
    VESK_LOG_IF(vesk::debug_on(), kError, "%s: Null handle passed", "root_pd_crash_cleanup");
    return nullptr;
  }
  if (h->valid == 0) {
    VESK_LOG_IF(vesk::debug_on(), kError, "%s: Invalid handle passed", "root_pd_crash_cleanup");
    return nullptr;
  }
  recover(h);
  vesk::end_visit(h);  // the reference that the handler took for this thread
  return nullptr;
}

extern "C" void root_pd_crash_handler(zarn_client_type client, int32_t /*error*/,
                                      void* data) noexcept {
  auto* h = static_cast<vesk_handle*>(data);
  if (h == nullptr) {
    VESK_LOG_IF(vesk::debug_on(), kError, "%s: Null handle passed", "root_pd_crash_handler");
    return;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = 0;
  if (h->valid == 0) {
    // The thread makes the same test and ends; nothing of the handle is touched.
    VESK_LOG_IF(vesk::debug_on(), kError, "%s: Invalid handle passed", "root_pd_crash_handler");
    pthread_t thread;
    rc = pthread_create(&thread, &attr, root_pd_crash_cleanup, h);
  } else {
    MutexLock lock(h->core.mu);
    // Only the loss of the handle's own client counts: a client that was taken out of the
    // handle on purpose is being released, and its loss must not register the handle again.
    const bool current = h->client_connected.load() == 1 && h->client_handle == client;
    if (h->core.closing || !current) {
      pthread_attr_destroy(&attr);
      return;
    }
    h->core.lost = client;
    if (h->core.recovering) {
      // The running recovery takes this loss over, unless a caller has deregistered since it
      // began: the client lost may be the one of its attempt, and the deregistration stands.
      h->core.loss_again = true;
      h->core.cv.notify_all();
    } else {
      h->core.recovery_cancel = false;
      ++h->core.refs;
      rc = pthread_create(&h->crash_thread, &attr, root_pd_crash_cleanup, h);
      if (rc == 0) {
        h->core.recovering = true;
      } else {
        --h->core.refs;  // the client's callback runs, so the owner's reference is still held
      }
    }
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    __android_log_print(kError, vesk::kTag, "%s: Failed to create thread to handle pd-crash",
                        "root_pd_crash_handler");
  }
}
