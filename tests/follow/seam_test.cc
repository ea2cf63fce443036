// SPDX-License-Identifier: Apache-2.0
// Removing a service while its callback runs: the follower's sources are built into this test
// with a hook that holds one callback on libvesk's thread. The removal returns at once, the
// other services' events still flow, and nothing of the removed service comes out, before or
// after the held callback ends; its handle is freed once the callback has returned.
#include <gtest/gtest.h>
#include <vesk/testing.h>

#include <condition_variable>
#include <mutex>

#include "follow_loop.h"
#include "follower.h"

namespace {

using vesk::testing::Options;
using vesk::testing::RemoteSide;

// Holds the first callback with the state 5 until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  int32_t id = 0;
};
Gate g_gate;

void hold(int32_t id, uint32_t state) {
  if (state != 5) return;
  std::unique_lock<std::mutex> lock(g_gate.mu);
  if (g_gate.entered) return;
  g_gate.entered = true;
  g_gate.id = id;
  g_gate.cv.notify_all();
  g_gate.cv.wait(lock, [] { return g_gate.released; });
}

TEST(FollowSeam, RemoveWhileItsCallbackRuns) {
  Options o;
  o.services = {{"seam/held_pd", SERVREG_STATE_UP}, {"seam/free_pd", SERVREG_STATE_UP}};
  o.on_failure = VESK_TESTING_GTEST_FAILURES;
  RemoteSide remote(o);
  vesk_follow::set_callback_hook(hold);
  FollowLoop loop;
  const int32_t held = loop.add("seam/held_pd", 1);
  const int32_t other = loop.add("seam/free_pd", 1);
  ASSERT_TRUE(loop.wait_for_state(held, SERVREG_STATE_UP, 0));
  ASSERT_TRUE(loop.wait_for_state(other, SERVREG_STATE_UP, 0));

  ASSERT_TRUE(remote.set_state("seam/held_pd", 5));
  {
    std::unique_lock<std::mutex> lock(g_gate.mu);
    g_gate.cv.wait(lock, [] { return g_gate.entered; });
  }
  ASSERT_EQ(g_gate.id, held);
  ASSERT_EQ(vesk_follow_remove(loop.follower(), held), VESK_FOLLOW_OK);
  // The follower's lock is free: another service's change comes through meanwhile.
  ASSERT_TRUE(remote.set_state("seam/free_pd", SERVREG_STATE_DOWN));
  ASSERT_TRUE(loop.wait_for_state(other, SERVREG_STATE_DOWN, 1));
  {
    std::lock_guard<std::mutex> lock(g_gate.mu);
    g_gate.released = true;
    g_gate.cv.notify_all();
  }
  // The handle is freed, and so deregistered, once the held callback has returned.
  ASSERT_TRUE(remote.wait_for_listeners("seam/held_pd", 0));
  loop.drain();
  for (const vesk_follow_event& e : loop.events) {
    EXPECT_FALSE(e.id == held && e.state == 5) << "an event of the removed service";
  }
  EXPECT_EQ(remote.listeners("seam/free_pd"), 1u);
  loop.close();
  vesk_follow::set_callback_hook(nullptr);
}

}  // namespace
