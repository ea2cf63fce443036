// SPDX-License-Identifier: Apache-2.0
// Recovery after the loss of the service: down, a new client, up; retries; and how a
// recovery ends or merges.
#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "fixture.h"
#include "thread_failure.h"

namespace {

using fake::Op;
using testing_support::HandleTest;
using testing_support::LogLine;

const char* const kRetry = "root_pd_crash_cleanup: Failed to register with root pd. Retrying";
const char* const kDone = "root_pd_crash_cleanup : Successfully re-registered with root pd";

class Recovery : public HandleTest {
 protected:
  // Waits until the handle's recovery thread has finished its work.
  static bool wait_recovery_done(vesk_handle* h) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    vesk::MutexLock lock(h->core.mu);
    while (h->core.recovering) {
      if (!h->core.wait_until(deadline)) return false;
    }
    return true;
  }
  static bool recovering(vesk_handle* h) {
    vesk::MutexLock lock(h->core.mu);
    return h->core.recovering;
  }
  void lose(vesk_handle* h) { zarn.lose(client_of(h)); }
};

TEST_F(Recovery, DownThenUpOnANewClient) {
  vesk_handle* h = registered();
  fake::Client* lost = client_of(h);
  zarn.answer(fake::state_answer(SERVREG_STATE_UP));
  lose(h);
  ASSERT_TRUE(rec.wait_for(2));
  ASSERT_TRUE(wait_recovery_done(h));
  EXPECT_EQ(rec.states(), (std::vector<uint32_t>{SERVREG_STATE_DOWN, SERVREG_STATE_UP}));
  EXPECT_EQ(flags(h), std::make_pair(1u, 1u));
  EXPECT_NE(client_of(h), lost);
  EXPECT_TRUE(lost->released);
  EXPECT_EQ(zarn.calls(Op::kRelease)[0].client, lost) << "the lost client goes first";
  EXPECT_EQ(zarn.calls(Op::kErrorCb).size(), 1u) << "the new client can report a loss too";
  EXPECT_TRUE(log.lines().empty()) << "quiet with debug off";
}

TEST_F(Recovery, NoUpUnlessTheAnswerSaysUp) {
  for (const auto& answer :
       {fake::stateless_answer(), fake::state_answer(SERVREG_STATE_DOWN), fake::state_answer(5)}) {
    vesk_handle* h = registered();
    zarn.answer(answer);
    lose(h);
    ASSERT_TRUE(rec.wait_for(1));
    ASSERT_TRUE(wait_recovery_done(h));
    EXPECT_EQ(rec.states().back(), SERVREG_STATE_DOWN);
    EXPECT_EQ(flags(h), std::make_pair(1u, 1u));
  }
  EXPECT_EQ(rec.states().size(), 3u);
}

TEST_F(Recovery, RetriesOnceASecondUntilItSucceeds) {
  vesk_handle* h = registered(true);
  zarn.script_init(ZARN_ERR_TIMEOUT);
  zarn.script_init(ZARN_ERR_TIMEOUT);
  zarn.script_init(0);
  zarn.script_sync(ZARN_ERR_SERVICE_LOST);  // the third attempt connects, its exchange fails
  zarn.answer(fake::state_answer(SERVREG_STATE_UP));
  zarn.answer(fake::state_answer(SERVREG_STATE_UP));  // the state query of a debug handle
  lose(h);
  ASSERT_TRUE(rec.wait_for(2));
  ASSERT_TRUE(wait_recovery_done(h));
  EXPECT_EQ(log.count(kRetry), 3);
  EXPECT_EQ(log.count(kDone), 1);
  EXPECT_EQ(zarn.count(Op::kInit), 4);
  // Each failure is logged after the registration's own lines for it.
  const auto texts = log.texts();
  const std::vector<std::string> first(texts.begin(), texts.begin() + 3);
  EXPECT_EQ(first, (std::vector<std::string>{"zarn_client_init_instance error : -5",
                                             "registration failed", kRetry}));
  EXPECT_EQ(texts.back(), kDone);
  EXPECT_EQ(rec.states(), (std::vector<uint32_t>{SERVREG_STATE_DOWN, SERVREG_STATE_UP}));
}

TEST_F(Recovery, QuietWithDebugOff) {
  vesk_handle* h = registered(false);
  zarn.script_init(ZARN_ERR_TIMEOUT);
  zarn.answer(fake::state_answer(SERVREG_STATE_UP));
  lose(h);
  ASSERT_TRUE(rec.wait_for(2));
  ASSERT_TRUE(wait_recovery_done(h));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Recovery, LossWhileNotRegisteredRegistersAllTheSame) {
  vesk_handle* h = registered();
  fake::Client* lost = client_of(h);
  h->registered.store(0);  // between a connect and the end of its first exchange
  zarn.answer(fake::state_answer(SERVREG_STATE_UP));
  lose(h);
  ASSERT_TRUE(rec.wait_for(1));
  ASSERT_TRUE(wait_recovery_done(h));
  EXPECT_EQ(rec.states(), (std::vector<uint32_t>{SERVREG_STATE_UP})) << "no down report";
  EXPECT_TRUE(lost->released);
  EXPECT_EQ(flags(h), std::make_pair(1u, 1u));
}

TEST_F(Recovery, HandlerReturnsAtOnceAndTestsItsHandle) {
  vesk_handle* h = registered(true);  // switches the process-wide debug lines on
  zarn.hold_init();
  lose(h);  // returns while the recovery thread waits in its connect
  ASSERT_TRUE(rec.wait_for(1));
  zarn.answer(fake::state_answer(SERVREG_STATE_UP));
  zarn.answer(fake::state_answer(SERVREG_STATE_UP));
  zarn.open_init();
  ASSERT_TRUE(rec.wait_for(2));
  ASSERT_TRUE(wait_recovery_done(h));

  log.clear();
  root_pd_crash_handler(nullptr, ZARN_ERR_SERVICE_LOST, nullptr);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"root_pd_crash_handler: Null handle passed"}));
  log.clear();
  h->valid = 0;
  root_pd_crash_handler(reinterpret_cast<zarn_client_type>(client_of(h)), 0, h);
  ASSERT_TRUE(log.wait_for("root_pd_crash_cleanup: Invalid handle passed"));
  EXPECT_EQ(log.texts().front(), "root_pd_crash_handler: Invalid handle passed");
  h->valid = 1;
  EXPECT_EQ(rec.states().size(), 2u);
}

TEST_F(Recovery, StaleClientStartsNothing) {
  vesk_handle* h = registered();
  fake::Client* old = client_of(h);
  ASSERT_EQ(vesk_deregister(h), VESK_SUCCESS);
  zarn.reset();
  zarn.lose(old);  // its loss is reported while it is being released
  EXPECT_FALSE(recovering(h));
  EXPECT_TRUE(rec.states().empty());
  EXPECT_EQ(zarn.count(Op::kInit), 0);
}

TEST_F(Recovery, DeregisterEndsARecoveryThatWaits) {
  vesk_handle* h = registered();
  for (int i = 0; i < 100; ++i) zarn.script_init(ZARN_ERR_TIMEOUT);
  lose(h);
  ASSERT_TRUE(rec.wait_for(1));
  ASSERT_TRUE(zarn.wait_for(Op::kInit, 1));
  ASSERT_EQ(vesk_deregister(h), VESK_FRAMEWORK_ERROR);  // its own connect fails as well
  ASSERT_TRUE(wait_recovery_done(h));
  EXPECT_EQ(flags(h), std::make_pair(0u, 1u)) << "nobody registered it again";
  EXPECT_EQ(rec.states(), (std::vector<uint32_t>{SERVREG_STATE_DOWN}));
}

TEST_F(Recovery, SecondLossIsMergedIntoTheRunningRecovery) {
  vesk_handle* h = registered();
  // The new client of the first round is lost while its register exchange is in flight.
  std::atomic<bool> once{false};
  zarn.on_sync([&](const fake::Call& call) {
    if (!once.exchange(true)) zarn.lose(call.client);
  });
  zarn.answer(fake::state_answer(SERVREG_STATE_UP));
  zarn.answer(fake::state_answer(SERVREG_STATE_UP));
  lose(h);
  ASSERT_TRUE(rec.wait_for(4));
  ASSERT_TRUE(wait_recovery_done(h));
  EXPECT_EQ(rec.states(), (std::vector<uint32_t>{SERVREG_STATE_DOWN, SERVREG_STATE_UP,
                                                 SERVREG_STATE_DOWN, SERVREG_STATE_UP}));
  EXPECT_EQ(zarn.count(Op::kInit), 2);
  EXPECT_EQ(flags(h), std::make_pair(1u, 1u));
}

TEST_F(Recovery, FreeFromTheDownReport) {
  vesk_handle* h = registered();
  forget(h);
  auto freed = std::make_shared<std::promise<vesk_status>>();
  rec.on_state([h, freed](uint32_t) { freed->set_value(vesk_free(h)); });
  lose(h);
  auto result = freed->get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result.get(), VESK_SUCCESS);
  EXPECT_EQ(rec.states(), (std::vector<uint32_t>{SERVREG_STATE_DOWN})) << "no up after free";
}

#if VESK_CAN_FAIL_THREADS
TEST_F(Recovery, ThreadCreationFailureIsAlwaysLoggedAndChangesNothing) {
  vesk_handle* h = registered(false);
  fake::Client* c = client_of(h);
  testing_support::fail_thread_creation(true);
  lose(h);
  testing_support::fail_thread_creation(false);
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{6, "vesk",
                                                "root_pd_crash_handler: Failed to create thread "
                                                "to handle pd-crash"}}));
  EXPECT_TRUE(rec.states().empty());
  EXPECT_EQ(flags(h), std::make_pair(1u, 1u));
  EXPECT_EQ(client_of(h), c);
  EXPECT_FALSE(c->released);
  EXPECT_FALSE(recovering(h));
}
#endif

}  // namespace
