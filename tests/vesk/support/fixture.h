/* SPDX-License-Identifier: Apache-2.0 */
// A fixture for tests of the library against the scripted framework double: one double, one
// log capture, one recorder of the states that the handle's callback hears.
#pragma once

#include <cutils/properties.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "fake_zarn.h"
#include "internal.h"
#include "log_capture.h"
#include "recorder.h"

namespace testing_support {

constexpr const char* kService = "tarrow/root_pd/audio";
constexpr const char* kClient = "watcher";
constexpr uint32_t kInstance = 74;

inline void set_debug_property(const char* value) {
  ASSERT_EQ(property_set("persist.vendor.tarrow_debug", value), 0);
}

class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zarn.reset();
    set_debug_property("false");
  }
  void TearDown() override {
    zarn.on_sync(nullptr);  // a hook may name the test body's locals
    rec.on_state(nullptr);
    for (vesk_handle* h : owned_) free_and_settle(h);
  }

  // Keeps the handle's memory until unpin(), which first waits until its library thread, if
  // any, has finished what a free left to it (its deregistration), so that no call of that
  // thread reaches a later test.
  static void pin(vesk_handle* h) {
    vesk::MutexLock lock(h->core.mu);
    ++h->core.refs;
  }
  static void unpin(vesk_handle* h) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool last;
    {
      vesk::MutexLock lock(h->core.mu);
      while (h->core.link.worker() && std::chrono::steady_clock::now() < deadline) {
        h->core.wait_until(deadline);
      }
      EXPECT_FALSE(h->core.link.worker()) << "the library's thread did not end";
      last = --h->core.refs == 0;
    }
    if (last) delete h;
  }
  static vesk_status free_and_settle(vesk_handle* h) {
    pin(h);
    const vesk_status result = vesk_free(h);
    unpin(h);
    return result;
  }

  // A handle whose callback reports to `rec`; freed at the end of the test unless the test
  // frees it (then call forget()).
  vesk_handle* alloc(bool debug = false, const char* service = kService) {
    set_debug_property(debug ? "true" : "false");
    vesk_handle* h = vesk_alloc(service, kClient, kInstance, StateRecorder::callback, &rec);
    if (h != nullptr) owned_.push_back(h);
    return h;
  }
  void forget(vesk_handle* h) {
    owned_.erase(std::remove(owned_.begin(), owned_.end(), h), owned_.end());
  }

  // A handle that is registered on a client of the double; the log and the calls start empty.
  vesk_handle* registered(bool debug = false, uint32_t state = SERVREG_STATE_UP) {
    vesk_handle* h = alloc(debug);
    zarn.answer(fake::state_answer(state));
    if (debug) zarn.answer(fake::state_answer(state));  // the state query
    uint32_t out = 0;
    EXPECT_EQ(vesk_register(h, &out), VESK_SUCCESS);
    zarn.reset();
    log.clear();
    return h;
  }

  // Leaves a registered handle as a recovery leaves it between two attempts, (0, 1): the test
  // takes the library thread's transitions up to a failed connect, with a pause that lasts an
  // hour, then starts the thread that the loss reserved, which waits in that pause until a
  // call of the test changes something.
  static void leave_lost(vesk_handle* h) {
    const auto now = std::chrono::steady_clock::now();
    zarn_client_type lost;
    {
      vesk::MutexLock lock(h->core.mu);
      vesk::Link& link = h->core.link;
      vesk::Todo todo;
      link.lose(h->client_handle, &todo, now - std::chrono::seconds(10));
      ASSERT_TRUE(todo.start_worker);
      ASSERT_EQ(link.worker_next(now), vesk::Job::kDeliverDown);
      link.turn_call(link.down_turn(), pthread_self());
      link.turn_end(link.down_turn());
      ASSERT_EQ(link.worker_next(now), vesk::Job::kDropLost);
      lost = link.take_detached();
      ASSERT_EQ(link.worker_next(now + std::chrono::seconds(10)), vesk::Job::kAttempt);
      ASSERT_FALSE(link.attempt_connected(nullptr, &todo, now + std::chrono::hours(1)));
    }
    zarn_client_release(lost);
    std::thread([h] { root_pd_crash_cleanup(h); }).detach();
  }

  static fake::Client* client_of(vesk_handle* h) {
    return reinterpret_cast<fake::Client*>(h->client_handle);
  }
  static std::pair<uint32_t, uint32_t> flags(vesk_handle* h) {
    return {h->client_connected.load(), h->registered.load()};
  }

  fake::Zarn& zarn = fake::Zarn::get();
  LogCapture log;
  StateRecorder rec;

 private:
  std::vector<vesk_handle*> owned_;
};

}  // namespace testing_support
