// SPDX-License-Identifier: Apache-2.0
// The deadlines of the condition variable: a time carried into a valid timespec, a deadline
// that has passed or lies beyond any clock ending the wait as it should, and poll()'s share.
#include <gtest/gtest.h>
#include <limits.h>

#include <chrono>
#include <thread>

#include "vesk_sync.h"

namespace {

using Steady = std::chrono::steady_clock;

TEST(TimeAfter, CarriesIntoAValidTimespec) {
  struct Case {
    const char* why;
    timespec from;
    int64_t ns;
    timespec want;
  };
  const Case cases[] = {
      {"nothing added", {5, 123}, 0, {5, 123}},
      {"nanoseconds carry into a second", {5, 999999999}, 1, {6, 0}},
      {"seconds and a carry", {5, 500000000}, 1700000000, {7, 200000000}},
      {"the longest wait at most",
       {5, 0},
       INT64_MAX,
       {static_cast<time_t>(5 + vesk_sync::kMaxWaitSeconds), INT64_MAX % 1000000000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const timespec got = vesk_sync::time_after(c.from, c.ns);
    EXPECT_EQ(got.tv_sec, c.want.tv_sec);
    EXPECT_EQ(got.tv_nsec, c.want.tv_nsec);
    EXPECT_LT(got.tv_nsec, 1000000000);  // pthread_cond_timedwait refuses anything else
  }
}

TEST(PollTimeout, WhatIsLeftOfADeadline) {
  EXPECT_EQ(vesk_sync::poll_timeout(vesk_sync::kNoDeadline), -1);
  EXPECT_EQ(vesk_sync::poll_timeout(vesk_sync::now_ms() - 1), 0);
  EXPECT_EQ(vesk_sync::poll_timeout(vesk_sync::now_ms() + (int64_t{1} << 40)), INT_MAX);
  EXPECT_FALSE(vesk_sync::expired(vesk_sync::kNoDeadline));
  EXPECT_TRUE(vesk_sync::expired(vesk_sync::now_ms()));
}

// A deadline that has passed ends the wait with nobody to notify it (a wait that never ends
// fails the test by its time-out); one that lies beyond any clock, or none at all, waits for
// the notification.
TEST(CondVar, DeadlinesEndTheWait) {
  vesk_sync::Mutex mu;
  vesk_sync::CondVar cv;
  {
    vesk_sync::MutexLock lock(mu);
    cv.wait_until(mu, Steady::now() - std::chrono::milliseconds(1));
    cv.wait_until(mu, Steady::time_point::min());
    cv.wait_until(mu, vesk_sync::now_ms() - 1);
  }
  const auto waits_for_notification = [&](auto wait) {
    bool woken = false;
    std::thread notifier([&] {
      vesk_sync::MutexLock lock(mu);
      woken = true;
      cv.notify_all();
    });
    {
      vesk_sync::MutexLock lock(mu);
      while (!woken) wait();
    }
    notifier.join();
  };
  waits_for_notification([&]() VESK_REQUIRES(mu) { cv.wait_until(mu, Steady::time_point::max()); });
  waits_for_notification([&]() VESK_REQUIRES(mu) { cv.wait_until(mu, vesk_sync::kNoDeadline); });
  waits_for_notification([&]() VESK_REQUIRES(mu) { cv.wait(mu); });
}

}  // namespace
