/* SPDX-License-Identifier: Apache-2.0 */
// The library's thread-start seam (Core::start_thread): a start that fails a number of times
// before it lets threads start again, in every build (sanitizers included).
#pragma once

#include <errno.h>
#include <pthread.h>

#include <atomic>

namespace testing_support {

inline std::atomic<int>& starts_to_fail() {
  static std::atomic<int> n{0};
  return n;
}
inline std::atomic<int>& starts_failed() {
  static std::atomic<int> n{0};
  return n;
}

inline int failing_start(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
  if (starts_to_fail().fetch_sub(1) > 0) {
    starts_failed().fetch_add(1);
    return EAGAIN;
  }
  return pthread_create(t, a, f, arg);
}

// The next n starts of the handle's threads (and of the retry thread started for it) fail.
inline void fail_starts(vesk_handle* h, int n) {
  starts_failed() = 0;
  starts_to_fail() = n;
  h->core.start_thread = failing_start;
}

}  // namespace testing_support
