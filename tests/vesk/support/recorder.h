/* SPDX-License-Identifier: Apache-2.0 */
// Records the states that a handle's callback hears, for tests that wait on them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace testing_support {

class StateRecorder {
 public:
  // The callback to give vesk_alloc, with the recorder as its cb_data.
  static void callback(void* data, uint32_t state) {
    auto* self = static_cast<StateRecorder*>(data);
    std::function<void(uint32_t)> hook;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->states_.push_back(state);
      hook = self->hook_;
      self->cv_.notify_all();
    }
    if (hook) hook(state);
  }

  // Runs inside the callback, after the state is recorded (for example, to free the handle).
  void on_state(std::function<void(uint32_t)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
  }

  std::vector<uint32_t> states() const {
    std::lock_guard<std::mutex> lock(mu_);
    return states_;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    states_.clear();
  }

  // Waits until at least n states were heard; the deadline is reached only by failures.
  bool wait_for(size_t n) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return states_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<uint32_t> states_;
  std::function<void(uint32_t)> hook_;
};

}  // namespace testing_support
