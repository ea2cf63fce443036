// SPDX-License-Identifier: Apache-2.0
// Handles: allocation, release and the debug switch.
#include <cutils/properties.h>

#include <cstring>
#include <new>

#include "internal.h"

std::atomic<uint8_t> g_vesk_debug{0};

namespace vesk {
namespace {

constexpr const char* kDebugProperty = "persist.vendor.tarrow_debug";

// The user callback that runs on this thread, so that vesk_free called from inside it does
// not wait for itself.
thread_local const vesk_handle* tl_in_user_cb = nullptr;

// Reads the debug property; only the exact value "true" counts.
bool read_debug_property() {
  char value[PROPERTY_VALUE_MAX];
  std::memset(value, 0, sizeof(value));
  (void)property_get(kDebugProperty, value, "false");
  return std::strcmp(value, "true") == 0;
}

void unref(vesk_handle* h) VESK_EXCLUDES(h->core.mu) {
  bool last;
  {
    MutexLock lock(h->core.mu);
    last = --h->core.refs == 0;
  }
  if (last) delete h;
}

}  // namespace

void copy_name(char* dst, size_t size, const char* src) noexcept {
  size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

bool begin_visit(vesk_handle* h) noexcept {
  MutexLock lock(h->core.mu);
  if (h->core.closing) return false;
  ++h->core.refs;
  return true;
}

void end_visit(vesk_handle* h) noexcept { unref(h); }

bool call_user(vesk_handle* h, uint32_t state, bool unless_cancelled) noexcept {
  {
    MutexLock lock(h->core.mu);
    if (h->core.closing || (unless_cancelled && h->core.recovery_cancel)) return false;
    ++h->core.user_cbs;
  }
  const vesk_handle* outer = tl_in_user_cb;
  tl_in_user_cb = h;
  h->state_cb(h->cb_data, state);
  tl_in_user_cb = outer;
  MutexLock lock(h->core.mu);
  --h->core.user_cbs;
  h->core.cv.notify_all();
  return true;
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
  if (service_name == nullptr || client_name == nullptr) {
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

extern "C" vesk_status vesk_free(vesk_handle* h) noexcept {
  if (h == nullptr || h->valid == 0) return VESK_INVALID_HANDLE;
  {
    MutexLock lock(h->core.mu);
    if (h->core.closing) return VESK_INVALID_HANDLE;  // freed on another thread already
    h->core.closing = true;
    h->core.recovery_cancel = true;
    h->core.cv.notify_all();
  }
  zarn_client_type dropped = nullptr;
  {
    MutexLock op(h->core.op_mu);
    if (h->registered.load() == 1) {
      VESK_LOG_IF(h->debug, kError, "Handle is still registered with ZARN server");
      (void)vesk::toggle_locked(h, 0, &dropped, nullptr);
    }
  }
  vesk::release_client(dropped);
  {
    // A user callback running on another thread finishes before the handle is gone.
    MutexLock lock(h->core.mu);
    const uint32_t own = vesk::tl_in_user_cb == h ? 1 : 0;
    while (h->core.user_cbs != own) h->core.wait();
  }
  vesk::unref(h);
  return VESK_SUCCESS;
}
