/* SPDX-License-Identifier: Apache-2.0 */
// A consumer's loop for the follower's tests: it waits on the follower's descriptor and takes
// every pending event, keeping each service's last event and every event in order.
#ifndef VESK_TESTS_FOLLOW_LOOP_H
#define VESK_TESTS_FOLLOW_LOOP_H

#include <gtest/gtest.h>
#include <poll.h>

#include <functional>
#include <map>
#include <vector>

#include "vesk/follow.h"

class FollowLoop {
 public:
  FollowLoop() { EXPECT_EQ(vesk_follow_open(&f_), VESK_FOLLOW_OK); }
  ~FollowLoop() { close(); }
  FollowLoop(const FollowLoop&) = delete;
  FollowLoop& operator=(const FollowLoop&) = delete;

  vesk_follower* follower() { return f_; }

  int32_t add(const char* name, uint32_t instance) {
    int32_t id = 0;
    EXPECT_EQ(vesk_follow_add(f_, name, instance, &id), VESK_FOLLOW_OK) << name;
    return id;
  }
  void close() {
    if (f_ != nullptr) {
      EXPECT_EQ(vesk_follow_close(f_), VESK_FOLLOW_OK);
    }
    f_ = nullptr;
  }

  // Whether the descriptor is readable now.
  bool readable() const {
    pollfd p{vesk_follow_fd(f_), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  // Takes every pending event; false when none was pending.
  bool drain() {
    vesk_follow_event ev{};
    bool any = false;
    vesk_follow_status rc;
    while ((rc = vesk_follow_next(f_, &ev)) == VESK_FOLLOW_OK) {
      events.push_back(ev);
      last[ev.id] = ev;
      any = true;
    }
    EXPECT_EQ(rc, VESK_FOLLOW_EMPTY);
    return any;
  }
  // Waits on the descriptor and takes events until done() holds. The limit is reached only
  // when the test fails.
  bool wait_until(const std::function<bool()>& done) {
    while (!done()) {
      pollfd p{vesk_follow_fd(f_), POLLIN, 0};
      if (poll(&p, 1, kLimitMs) != 1) {
        ADD_FAILURE() << "no event for " << kLimitMs << " ms";
        return false;
      }
      drain();  // a wake-up written as the last event was taken may find none
    }
    return true;
  }
  bool wait_for_state(int32_t id, uint32_t state, uint32_t downs) {
    return wait_until([&] {
      auto it = last.find(id);
      return it != last.end() && it->second.kind == VESK_FOLLOW_STATE &&
             it->second.state == state && it->second.downs == downs;
    });
  }
  size_t count(int32_t id, uint32_t kind) const {
    size_t n = 0;
    for (const vesk_follow_event& e : events) n += e.id == id && e.kind == kind;
    return n;
  }

  std::vector<vesk_follow_event> events;
  std::map<int32_t, vesk_follow_event> last;

 private:
  static constexpr int kLimitMs = 30000;
  vesk_follower* f_ = nullptr;
};

#endif  // VESK_TESTS_FOLLOW_LOOP_H
