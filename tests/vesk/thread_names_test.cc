// SPDX-License-Identifier: Apache-2.0
// The library's threads carry names that a tombstone or `top -H` shows: each name is read back
// on the thread itself, inside a call that the library makes there.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace {

using testing_support::HandleTest;
using testing_support::kService;

std::string this_thread_name() {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) return "(unreadable)";
  return name;
}

class ThreadNames : public HandleTest {
 protected:
  // Records the name of the thread of every synchronous send, with the send's enable byte
  // (1 register, 0 deregister).
  void record_sends() {
    zarn.on_sync([this](const fake::Call& call) {
      if (call.msg_id != SERVREG_NOTIF_REGISTER_MSG_V01) return;
      std::lock_guard<std::mutex> lock(mu_);
      sends_.push_back({call.request[0], this_thread_name()});
    });
  }
  std::vector<std::pair<uint8_t, std::string>> sends() {
    std::lock_guard<std::mutex> lock(mu_);
    return sends_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<uint8_t, std::string>> sends_;
};

TEST_F(ThreadNames, TheRecoveryRunsOnVeskRecovery) {
  vesk_handle* h = registered();
  std::mutex mu;
  std::vector<std::string> heard_on;
  rec.on_state([&](uint32_t) {
    std::lock_guard<std::mutex> lock(mu);
    heard_on.push_back(this_thread_name());
  });
  record_sends();
  zarn.answer(fake::state_answer(SERVREG_STATE_UP));
  zarn.lose(client_of(h));
  ASSERT_TRUE(rec.wait_for(2));
  free_and_settle(h);
  forget(h);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(heard_on, (std::vector<std::string>{"vesk-recovery", "vesk-recovery"}))
      << "the down and up reports";
  ASSERT_FALSE(sends().empty());
  EXPECT_EQ(sends()[0], std::make_pair(uint8_t{1}, std::string("vesk-recovery")))
      << "the attempt's registration";
}

// A free on the caller's thread deregisters there; a free inside the handle's callback leaves
// the deregistration to the library's thread.
TEST_F(ThreadNames, AFreeInsideTheCallbackIsDeregisteredOnVeskWorker) {
  vesk_handle* h = registered();
  forget(h);
  record_sends();
  rec.on_state([&](uint32_t) { EXPECT_EQ(vesk_free(h), VESK_SUCCESS); });
  pin(h);
  zarn.indicate(client_of(h), fake::state_change(SERVREG_STATE_DOWN, kService, 1));
  unpin(h);
  EXPECT_EQ(sends(), (std::vector<std::pair<uint8_t, std::string>>{{0, "vesk-worker"}}));
}

// Every start of the handle's threads fails but the second, which starts the retry thread: the
// first is the recovery's, on the framework's thread; the later ones are the retry thread's.
std::atomic<int> g_starts{0};
int only_the_second_starts(pthread_t* t, const pthread_attr_t* a, void* (*f)(void*), void* arg) {
  return g_starts.fetch_add(1) == 1 ? pthread_create(t, a, f, arg) : EAGAIN;
}

// No thread can be started for the loss: the retry thread starts, and since it cannot start the
// recovery either, it makes the recovery's attempt itself.
TEST_F(ThreadNames, TheRetryThreadRunsOnVeskRetry) {
  vesk_handle* h = registered();
  record_sends();
  g_starts = 0;
  h->core.start_thread = only_the_second_starts;
  zarn.answer(fake::state_answer(SERVREG_STATE_UP));
  std::thread framework([&] { zarn.lose(client_of(h)); });
  ASSERT_TRUE(rec.wait_for(2));
  framework.join();
  free_and_settle(h);
  forget(h);
  ASSERT_FALSE(sends().empty());
  EXPECT_EQ(sends()[0], std::make_pair(uint8_t{1}, std::string("vesk-retry")))
      << "the attempt's registration";
  EXPECT_GE(g_starts.load(), 3);
}

TEST_F(ThreadNames, ACallByHandLeavesTheCallersNameAlone) {
  ASSERT_EQ(pthread_setname_np(pthread_self(), "names-test"), 0);
  EXPECT_EQ(root_pd_crash_cleanup(nullptr), nullptr);
  EXPECT_EQ(this_thread_name(), "names-test");
}

}  // namespace
