// SPDX-License-Identifier: Apache-2.0
// The library's threads carry names that a tombstone or `top -H` shows: each name is read back
// on the thread itself, inside a call that the library makes there.
#include <pthread.h>

#include <mutex>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using testing_support::HandleTest;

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

TEST_F(ThreadNames, AFreedHandleIsDeregisteredOnVeskWorker) {
  vesk_handle* h = registered();
  record_sends();
  free_and_settle(h);
  forget(h);
  EXPECT_EQ(sends(), (std::vector<std::pair<uint8_t, std::string>>{{0, "vesk-worker"}}));
}

TEST_F(ThreadNames, ACallByHandLeavesTheCallersNameAlone) {
  ASSERT_EQ(pthread_setname_np(pthread_self(), "names-test"), 0);
  EXPECT_EQ(root_pd_crash_cleanup(nullptr), nullptr);
  EXPECT_EQ(this_thread_name(), "names-test");
}

}  // namespace
