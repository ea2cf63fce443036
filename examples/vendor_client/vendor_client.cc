// SPDX-License-Identifier: Apache-2.0
#include "vendor_client.h"

#include <chrono>
#include <utility>

namespace vendor {

namespace {
// Waited out on stop_cv_ rather than slept, so the destructor can cut it short.
constexpr std::chrono::seconds kRetryPause(1);
}  // namespace

VendorClient::VendorClient(std::string service, uint32_t instance, Observer observer)
    : service_(std::move(service)), instance_(instance), observer_(std::move(observer)) {}

// The thread is joined before the handle is freed because register_main() passes handle_ to
// vesk_register.
VendorClient::~VendorClient() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under mu_ so that register_main() cannot test the flag, miss the notification and then
    // sit out the whole pause.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (registrar_.joinable()) registrar_.join();
  // Once vesk_free returns, no callback runs or will run for the handle.
  if (handle_ != nullptr) (void)vesk_free(handle_);
}

bool VendorClient::start() {
  if (handle_ != nullptr) return false;
  // Stored before the thread starts, since register_main() reads handle_ without a lock.
  handle_ = vesk_alloc(service_.c_str(), "vendor_client", instance_, on_state, this);
  if (handle_ == nullptr) return false;
  registrar_ = std::thread([this] { register_main(); });
  return true;
}

bool VendorClient::usable() const {
  std::lock_guard<std::mutex> lock(mu_);
  return usable_;
}

vesk_status VendorClient::restart() {
  if (handle_ == nullptr) return VESK_INVALID_HANDLE;
  return vesk_restart_pd(handle_);
}

void VendorClient::on_state(void* data, uint32_t state) {
  static_cast<VendorClient*>(data)->heard(state, false);
}

void VendorClient::heard(uint32_t state, bool from_registration) {
  const bool now = state == SERVREG_STATE_UP;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A change announced while the registration's answer was on its way is newer than it.
    if (from_registration && heard_any_) return;
    if (!from_registration) heard_any_ = true;
    changed = now != usable_;
    usable_ = now;
  }
  // Called after mu_ is released, so the observer may call usable(), which takes the same mutex.
  if (changed && observer_) observer_(now ? Change::kUsable : Change::kUnusable);
}

void VendorClient::register_main() {
  for (;;) {
    uint32_t state = SERVREG_STATE_UNINIT;
    if (vesk_register(handle_, &state) == VESK_SUCCESS) {
      // Runs before kRegistered is told, so usable() is already settled by then; a service found
      // up gives kUsable, then kRegistered.
      heard(state, true);
      if (observer_) observer_(Change::kRegistered);
      return;
    }
    if (observer_) observer_(Change::kAttemptFailed);
    std::unique_lock<std::mutex> lock(mu_);
    // True only when stopping_ is set, even if that happened before the wait began; a pause that
    // runs out gives false and the loop tries again.
    if (stop_cv_.wait_for(lock, kRetryPause, [this] { return stopping_; })) return;
  }
}

}  // namespace vendor
