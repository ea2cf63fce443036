// SPDX-License-Identifier: Apache-2.0
// Handles: allocation, release, the debug switch, and how reports reach the user's callback.
#include <cutils/properties.h>

#include <cstring>
#include <new>

#include "internal.h"

std::atomic<uint8_t> g_vesk_debug{0};

namespace vesk {
namespace {

constexpr const char* kDebugProperty = "persist.vendor.tarrow_debug";
constexpr size_t kServiceNameMax = sizeof(vesk_handle::service_name) - 1;

// Whether one of the library's framework callbacks runs on this thread.
thread_local bool tl_in_cb = false;
// The handle whose state_cb runs on this thread, if any.
thread_local const vesk_handle* tl_user_cb = nullptr;

// Reads the debug property; only the exact value "true" counts.
bool read_debug_property() {
  char value[PROPERTY_VALUE_MAX];
  std::memset(value, 0, sizeof(value));
  (void)property_get(kDebugProperty, value, "false");
  return std::strcmp(value, "true") == 0;
}

}  // namespace

void* worker_main(void* arg) {
  (void)pthread_setname_np(pthread_self(), kWorkerThreadName);
  work(static_cast<vesk_handle*>(arg));
  return nullptr;
}

int start_detached(vesk_handle* h, pthread_t* id, void* (*fn)(void*)) noexcept {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const int rc = h->core.start_thread(id, &attr, fn, h);
  pthread_attr_destroy(&attr);
  return rc;
}

void copy_name(char* dst, size_t size, const char* src) noexcept {
  size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

bool begin_visit(vesk_handle* h) noexcept {
  MutexLock lock(h->core.mu);
  if (h->core.link.closing()) return false;
  ++h->core.refs;
  return true;
}

void unref(vesk_handle* h) noexcept {
  bool last;
  {
    MutexLock lock(h->core.mu);
    last = --h->core.refs == 0;
  }
  if (last) delete h;
}

InCallback::InCallback() : outer_(tl_in_cb) { tl_in_cb = true; }

InCallback::~InCallback() { tl_in_cb = outer_; }

bool in_callback() noexcept { return tl_in_cb; }

bool in_user_callback(const vesk_handle* h) noexcept { return tl_user_cb == h; }

bool deliver(vesk_handle* h, Turn* turn, Report kind, zarn_client_type c, uint32_t state,
             const servreg_notif_state_change_ind_v01* ind) noexcept {
  Link& link = h->core.link;
  auto may = [&]() VESK_REQUIRES(h->core.mu) {
    switch (kind) {
      case Report::kIndication:
        return link.ind_may_deliver(c);
      case Report::kDown:
        return link.down_may_deliver();
      case Report::kUp:
        return link.up_may_deliver();
    }
    return false;
  };
  while (!link.at_head(turn) && may()) h->core.wait();
  if (!may()) {
    link.turn_drop(turn);
    h->core.cv.notify_all();
    return false;
  }
  link.turn_call(turn, pthread_self());
  h->core.mu.unlock();
  if (ind != nullptr && h->debug != 0) {
    __android_log_print(kInfo, kTag, "Calling cb func for %s for service %s state: %lld id:%x",
                        h->client_name, h->service_name, static_cast<long long>(ind->curr_state),
                        static_cast<unsigned>(ind->transaction_id));
    log_state_line(h, ind->curr_state);
  }
  const vesk_handle* const outer = tl_user_cb;
  tl_user_cb = h;
  h->state_cb(h->cb_data, state);
  tl_user_cb = outer;
  h->core.mu.lock();
  link.turn_end(turn);
  h->core.cv.notify_all();
  return true;
}

void wait_user_elsewhere(vesk_handle* h) {
  while (h->core.link.user_running_elsewhere(pthread_self())) h->core.wait();
}

namespace {
thread_local OpLock* tl_op_lock = nullptr;
}  // namespace

OpLock::OpLock(vesk_handle* h) noexcept : h_(h), outer_(tl_op_lock) {
  h_->core.op_mu.lock();
  tl_op_lock = this;
}

OpLock::~OpLock() {
  tl_op_lock = outer_;
  h_->core.op_mu.unlock();
  for (int i = 0; i < n_; ++i) {
    if (held_[i].detached) {
      release_detached(h_, held_[i].client);
    } else {
      release_client(h_, held_[i].client);
    }
  }
}

bool OpLock::defer(vesk_handle* h, zarn_client_type c, bool detached) noexcept {
  OpLock* op = tl_op_lock;
  if (op == nullptr || op->h_ != h ||
      op->n_ == static_cast<int>(sizeof(op->held_) / sizeof(op->held_[0]))) {
    return false;
  }
  op->held_[op->n_++] = {c, detached};
  return true;
}

void release_client(vesk_handle* h, zarn_client_type c) noexcept {
  if (c == nullptr || OpLock::defer(h, c, false)) return;
  (void)zarn_client_release(c);
}

void release_detached(vesk_handle* h, zarn_client_type c) noexcept {
  if (c == nullptr || OpLock::defer(h, c, true)) return;
  {
    MutexLock lock(h->core.mu);
    while (h->core.link.acks_pending(c)) h->core.wait();
  }
  (void)zarn_client_release(c);
}

bool finish(vesk_handle* h, const Todo& todo, bool for_loss) noexcept {
  release_detached(h, todo.release);
  if (!todo.start_worker) return true;  // the thread's reference was taken with it (need_worker)
  pthread_t thread;
  const int rc = for_loss ? start_detached(h, &h->crash_thread, root_pd_crash_cleanup)
                          : start_detached(h, &thread, worker_main);
  if (rc == 0) return true;
  if (for_loss) {
    __android_log_print(kError, kTag, "%s: Failed to create thread to handle pd-crash",
                        "root_pd_crash_handler");
  }
  // No thread. For a freed handle on a caller's thread, what it would have done is done here:
  // the clients go without a deregistration (their connections' end tells the service).
  // Everything else goes to the retry thread, with the thread's reference (taken with the
  // reservation). No state_cb runs here unless this is the framework's thread of a loss, which
  // delivers the down itself, after the caller's exchange in flight if there is one.
  const bool in_cb = in_callback();
  const bool loss_cb = for_loss && in_cb;
  bool closing;
  bool joined;
  bool down_here;
  bool wait_op;
  zarn_client_type c = nullptr;
  {
    MutexLock lock(h->core.mu);
    Link& link = h->core.link;
    closing = link.closing();
    if (closing) c = link.close_fallback(in_cb);
    joined = link.worker_failed(loss_cb, closing && !in_cb);
    down_here = link.down_here();
    wait_op = link.down_waiter();
    h->core.cv.notify_all();
  }
  if (wait_op) {
    // The caller's exchange on the lost client ends at once with the loss.
    MutexLock lock(h->core.mu);
    while (h->core.link.busy() && !h->core.link.closing()) h->core.wait();
    down_here = h->core.link.down_fallback(&joined);
    h->core.cv.notify_all();
  }
  if (down_here) {
    MutexLock lock(h->core.mu);
    (void)deliver(h, h->core.link.down_turn(), Report::kDown, nullptr, SERVREG_STATE_DOWN, nullptr);
  }
  if (closing && !in_cb) {
    release_detached(h, c);
    for (;;) {
      {
        MutexLock lock(h->core.mu);
        c = h->core.link.take_orphan();
      }
      if (c == nullptr) break;
      release_detached(h, c);
    }
  }
  if (!joined) {
    unref(h);
    return false;
  }
  if (!retry_add(h) && loss_cb) {
    // Not even the retry thread: this thread tries again until one runs, or until its client
    // is no longer the handle's own (a caller that releases it waits for this callback).
    retry_wait(h);
  }
  return false;
}

int32_t connect_client(vesk_handle* h, zarn_client_type* client_out) noexcept {
  zarn_client_os_params os_params;
  std::memset(&os_params, 0, sizeof(os_params));
  return zarn_client_init_instance(&servreg_notif_zarn_idl_service_object_v01, h->instance_id,
                                   vesk_clnt_ind_cb, h, &os_params, kTimeoutMs, client_out);
}

}  // namespace vesk

using vesk::kError;
using vesk::MutexLock;

extern "C" int32_t vesk_enabled(void) noexcept { return 1; }

extern "C" vesk_handle* vesk_alloc(const char* service_name, const char* client_name,
                                   uint32_t instance_id, vesk_state_cb state_cb,
                                   void* cb_data) noexcept {
  const bool debug = vesk::read_debug_property();
  if (debug) g_vesk_debug.store(1, std::memory_order_relaxed);
  // A service name that does not fit would be registered under a cut name, and so follow
  // another service: it is refused like a missing one. The client name only goes into logs.
  if (service_name == nullptr || client_name == nullptr ||
      strnlen(service_name, vesk::kServiceNameMax + 1) > vesk::kServiceNameMax) {
    VESK_LOG_IF(vesk::debug_on(), kError, "Invalid service/client name passed to alloc fn");
    return nullptr;
  }
  auto* h = new (std::nothrow) vesk_handle;
  if (h == nullptr) {
    VESK_LOG_IF(vesk::debug_on(), kError, "Failed to allocate handle in vesk_alloc");
    return nullptr;
  }
  if (state_cb == nullptr) {
    VESK_LOG_IF(vesk::debug_on(), kError, "Invalid callback function passed to alloc fn");
    delete h;
    return nullptr;
  }
  std::memset(h->service_name, 0, sizeof(h->service_name));
  vesk::copy_name(h->service_name, sizeof(h->service_name), service_name);
  std::memset(h->client_name, 0, sizeof(h->client_name));
  vesk::copy_name(h->client_name, sizeof(h->client_name), client_name);
  h->instance_id = instance_id;
  h->state_cb = state_cb;
  h->cb_data = cb_data;
  h->client_connected.store(0);
  h->registered.store(0);
  h->valid = 1;
  h->debug = debug ? 1 : 0;
  h->client_handle = nullptr;
  h->curr_state = SERVREG_STATE_UNINIT;
  return h;
}

// vesk_free deregisters a healthy registration on the caller's thread before it returns; see
// include/vesk.h for what it waits for. Inside a callback the deregistration is handed to the
// library's thread.
extern "C" vesk_status vesk_free(vesk_handle* h) noexcept {
  if (!vesk::entry_ok(h)) return VESK_INVALID_HANDLE;
  const bool here = !vesk::in_callback() && !vesk::in_user_callback(h);
  vesk::Todo todo;
  bool registered;
  {
    MutexLock lock(h->core.mu);
    if (h->core.link.closing()) return VESK_INVALID_HANDLE;  // freed on another thread already
    registered = h->core.link.free_begin(here, &todo);
    h->core.cv.notify_all();
  }
  if (registered) VESK_LOG_IF(h->debug, kError, "Handle is still registered with ZARN server");
  (void)vesk::finish(h, todo);  // without a thread, it lets the clients go itself
  {
    // No report starts any more; one running on another thread finishes first, so that no
    // callback that this call's exchange would wait behind is left.
    MutexLock lock(h->core.mu);
    vesk::wait_user_elsewhere(h);
  }
  if (here) vesk::close_here(h);
  vesk::unref(h);
  return VESK_SUCCESS;
}
