/* SPDX-License-Identifier: Apache-2.0 */
// Parks a callback until the test lets it go: the callback calls park(), the test waits with
// wait_entered() until it is there, does what it needs a busy callback thread for, and calls
// release(). A wait gives up only after a patience that only a failure reaches.
#ifndef VESK_TESTS_GATE_H
#define VESK_TESTS_GATE_H

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace test_gate {

class Gate {
 public:
  // Whether the gate was opened within the patience.
  bool park() {
    std::unique_lock<std::mutex> lock(mu_);
    entered_ = true;
    cv_.notify_all();
    const bool let_go = cv_.wait_for(lock, kPatience, [&] { return open_; });
    returned_ = true;
    cv_.notify_all();
    return let_go;
  }
  bool wait_entered() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return entered_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Whether the parked callback has left park().
  bool returned() {
    std::lock_guard<std::mutex> lock(mu_);
    return returned_;
  }

 private:
  static constexpr std::chrono::seconds kPatience{20};
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
  bool returned_ = false;
};

}  // namespace test_gate

#endif  // VESK_TESTS_GATE_H
