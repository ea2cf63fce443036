// SPDX-License-Identifier: Apache-2.0
// Recovery after the loss of the service: down, a new client, up; retries; and how a
// recovery ends or merges.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "fixture.h"
#include "thread_failure.h"

namespace {

using fake::Op;
using testing_support::HandleTest;
using testing_support::LogLine;
using Clock = std::chrono::steady_clock;

const char* const kRetry = "root_pd_crash_cleanup: Failed to register with root pd. Retrying";
const char* const kDone = "root_pd_crash_cleanup : Successfully re-registered with root pd";

class Recovery : public HandleTest {
 protected:
  // Waits until the library's thread of the handle has finished its work.
  static bool wait_recovery_done(vesk_handle* h) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    vesk::MutexLock lock(h->core.mu);
    while (h->core.link.worker()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      h->core.wait_until(deadline);
    }
    return true;
  }
  static bool recovering(vesk_handle* h) {
    vesk::MutexLock lock(h->core.mu);
    return h->core.link.worker();
  }
  void lose(vesk_handle* h) { zarn.lose(client_of(h)); }
  // Waits until the library's thread is in its attempt (held in its connect by hold_init).
  static bool wait_attempting(vesk_handle* h) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    vesk::MutexLock lock(h->core.mu);
    while (!h->core.link.attempting()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      h->core.wait_until(deadline);
    }
    return true;
  }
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

TEST_F(Recovery, TheDownEndsWithTheStateTheAnswerCarries) {
  struct Case {
    servreg_notif_register_resp_v01 answer;
    std::vector<uint32_t> heard;
  };
  const Case cases[] = {
      {fake::state_answer(SERVREG_STATE_UNINIT), {SERVREG_STATE_DOWN, SERVREG_STATE_UNINIT}},
      {fake::stateless_answer(), {SERVREG_STATE_DOWN, SERVREG_STATE_UNINIT}},  // state unknown
      {fake::state_answer(0x22222222), {SERVREG_STATE_DOWN, 0x22222222}},
      {fake::state_answer(SERVREG_STATE_DOWN), {SERVREG_STATE_DOWN}},  // still down: heard so
  };
  for (const Case& c : cases) {
    rec.clear();
    vesk_handle* h = registered();
    zarn.answer(c.answer);
    lose(h);
    ASSERT_TRUE(rec.wait_for(c.heard.size()));
    ASSERT_TRUE(wait_recovery_done(h));
    EXPECT_EQ(rec.states(), c.heard);
    EXPECT_EQ(flags(h), std::make_pair(1u, 1u));
  }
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

TEST_F(Recovery, ALossDuringARegisterIsThatRegistersToSettle) {
  // The register's exchange fails with the loss: the caller's result tells it all, and no
  // recovery starts behind the caller's back.
  vesk_handle* h = registered();
  std::atomic<int> losses{1};  // the next exchange's client is lost while it is in flight
  const auto lose_in_flight = [&](const fake::Call& call) {
    if (losses.fetch_sub(1) > 0) zarn.lose(call.client);
  };
  zarn.on_sync(lose_in_flight);
  zarn.script_sync(ZARN_ERR_SERVICE_LOST);
  EXPECT_EQ(vesk_register(h, nullptr), VESK_FRAMEWORK_ERROR);
  ASSERT_TRUE(wait_recovery_done(h));  // the thread started for the loss finds nothing to do
  EXPECT_EQ(flags(h), std::make_pair(0u, 0u));
  EXPECT_EQ(zarn.count(Op::kInit), 0);
  EXPECT_TRUE(rec.states().empty());

  // The exchange completes before the loss: the handle is registered on a lost client, so the
  // user hears down and the recovery registers it again.
  zarn.reset();
  zarn.answer(fake::state_answer(SERVREG_STATE_UP));
  zarn.answer(fake::state_answer(SERVREG_STATE_UP));
  losses = 1;
  zarn.on_sync(lose_in_flight);
  uint32_t state = 0;
  ASSERT_EQ(vesk_register(h, &state), VESK_SUCCESS);
  EXPECT_EQ(state, SERVREG_STATE_UP);
  ASSERT_TRUE(rec.wait_for(2));
  ASSERT_TRUE(wait_recovery_done(h));
  EXPECT_EQ(rec.states(), (std::vector<uint32_t>{SERVREG_STATE_DOWN, SERVREG_STATE_UP}));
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

TEST_F(Recovery, DeregisterEndsARecoveryThatWaitsWithNoExchange) {
  vesk_handle* h = registered();
  for (int i = 0; i < 100; ++i) zarn.script_init(ZARN_ERR_TIMEOUT);
  lose(h);
  ASSERT_TRUE(rec.wait_for(1));
  ASSERT_TRUE(zarn.wait_for(Op::kInit, 1));
  // Its registration ended with the lost connection: nothing to undo, nothing sent.
  ASSERT_EQ(vesk_deregister(h), VESK_SUCCESS);
  ASSERT_TRUE(wait_recovery_done(h));
  EXPECT_EQ(flags(h), std::make_pair(0u, 0u)) << "nobody registered it again";
  EXPECT_EQ(zarn.count(Op::kSync), 0);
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

TEST_F(Recovery, AnIndicationOnTheNewClientMakesTheRecoverysUpStale) {
  vesk_handle* h = registered();
  // The service announces down on the new client before the answer to its registration (up)
  // reaches the recovery: the last report must be that down.
  zarn.on_sync([&](const fake::Call& call) {
    if (call.msg_id == SERVREG_NOTIF_REGISTER_MSG_V01) {
      zarn.indicate(call.client,
                    fake::state_change(SERVREG_STATE_DOWN, testing_support::kService, 7));
    }
  });
  zarn.answer(fake::state_answer(SERVREG_STATE_UP));
  lose(h);
  ASSERT_TRUE(rec.wait_for(2));
  ASSERT_TRUE(wait_recovery_done(h));
  EXPECT_EQ(rec.states(), (std::vector<uint32_t>{SERVREG_STATE_DOWN, SERVREG_STATE_DOWN}));
  EXPECT_EQ(zarn.count(Op::kAsync), 1) << "the indication is acknowledged";
  EXPECT_EQ(flags(h), std::make_pair(1u, 1u));
}

TEST_F(Recovery, CallbacksOfOneHandleNeverOverlap) {
  // The first callback waits until the test lets it go; every callback counts how many run.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0;
  bool first_in = false, go_on = false;
  rec.on_state([&](uint32_t) {
    std::unique_lock<std::mutex> lock(mu);
    most = std::max(most, ++running);
    first_in = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return go_on; });
    --running;
  });
  vesk_handle* h = registered();
  fake::Client* c = client_of(h);
  // An indication's callback runs (held) on one thread while the client's loss is reported
  // on another: the down report waits for its turn, then comes.
  std::thread reader([&] {
    zarn.indicate(c, fake::state_change(SERVREG_STATE_UP, testing_support::kService, 1));
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return first_in; }));
  }
  zarn.lose(c);
  {
    vesk::MutexLock lock(h->core.mu);
    EXPECT_TRUE(h->core.link.down_owed()) << "queued behind the running callback";
  }
  zarn.answer(fake::state_answer(SERVREG_STATE_UP));  // for the recovery's attempt
  {
    std::lock_guard<std::mutex> lock(mu);
    go_on = true;
    cv.notify_all();
  }
  reader.join();
  ASSERT_TRUE(rec.wait_for(3));
  ASSERT_TRUE(wait_recovery_done(h));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(most, 1);
  EXPECT_EQ(rec.states(),
            (std::vector<uint32_t>{SERVREG_STATE_UP, SERVREG_STATE_DOWN, SERVREG_STATE_UP}));
}

TEST_F(Recovery, FreeDoesNotWaitForTheAttemptInItsConnect) {
  vesk_handle* h = registered();
  forget(h);
  zarn.hold_init();
  lose(h);
  ASSERT_TRUE(rec.wait_for(1));
  ASSERT_TRUE(wait_attempting(h));
  pin(h);
  auto freed = std::async(std::launch::async, [h] { return vesk_free(h); });
  ASSERT_EQ(freed.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "vesk_free waited for the network";
  EXPECT_EQ(freed.get(), VESK_SUCCESS);
  zarn.open_init();  // the attempt connects after the free: it sends nothing and lets go
  unpin(h);
  EXPECT_EQ(rec.states(), (std::vector<uint32_t>{SERVREG_STATE_DOWN}));
  const auto sends = zarn.calls(Op::kSync);
  for (const auto& call : sends) EXPECT_EQ(call.request[0], 0) << "no registration after free";
  EXPECT_EQ(zarn.count(Op::kRelease), zarn.count(Op::kInit) + 1) << "every client released";
}

TEST_F(Recovery, FreeFromTheDownReport) {
  vesk_handle* h = registered();
  forget(h);
  pin(h);  // until its library thread has deregistered it
  auto freed = std::make_shared<std::promise<vesk_status>>();
  rec.on_state([h, freed](uint32_t) { freed->set_value(vesk_free(h)); });
  lose(h);
  auto result = freed->get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(result.get(), VESK_SUCCESS);
  unpin(h);
  EXPECT_EQ(rec.states(), (std::vector<uint32_t>{SERVREG_STATE_DOWN})) << "no up after free";
}

TEST_F(Recovery, AFreeDuringARegisterDeregistersOnceTheRegisterHasEnded) {
  // vesk_free comes while a register's exchange is in flight: it waits for that exchange and
  // then deregisters on the caller's thread, so the deregistration is out when it returns.
  vesk_handle* h = registered(false);
  forget(h);
  fake::Client* c = client_of(h);
  pin(h);
  std::thread freer;
  std::atomic<bool> once{false};
  zarn.on_sync([&](const fake::Call& call) {
    if (call.client != c || once.exchange(true)) return;
    freer = std::thread([h] { EXPECT_EQ(vesk_free(h), VESK_SUCCESS); });
    vesk::MutexLock lock(h->core.mu);
    while (!h->core.link.closing()) h->core.wait_until(Clock::now() + std::chrono::seconds(30));
  });
  zarn.answer(fake::state_answer(SERVREG_STATE_UP));
  zarn.answer(fake::stateless_answer());
  EXPECT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);
  freer.join();
  const auto sends = zarn.calls(Op::kSync);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[1].request[0], 0) << "the deregistration went out before vesk_free returned";
  EXPECT_TRUE(c->released);
  EXPECT_EQ(zarn.count(Op::kRelease), 1);
  unpin(h);
}

// The library thread's timing. A recovery whose connects keep failing waits a second between
// attempts: over two of them the process's CPU time and its connects stay far from what a loop
// that does not wait would reach (all of the time on a CPU, a connect per script at once).
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST_F(Recovery, AFailingRecoveryWaitsBetweenAttempts) {
  vesk_handle* h = registered();
  for (int i = 0; i < 100; ++i) zarn.script_init(ZARN_ERR_TIMEOUT);
  lose(h);
  ASSERT_TRUE(zarn.wait_for(Op::kInit, 1));
  const auto wall0 = Clock::now();
  const double cpu0 = cpu_seconds();
  ASSERT_TRUE(zarn.wait_for(Op::kInit, 3));
  const double cpu = cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  EXPECT_GE(wall, 1.5) << "two attempts, a second apart";
  if (zarn.count(Op::kInit) > 4 || cpu >= wall / 4) {
    forget(h);  // left to its thread, which does not stop
    FAIL() << zarn.count(Op::kInit) << " connects, CPU " << cpu << " s in " << wall << " s";
  }
}

// vesk_free and vesk_deregister end the thread's pause between two attempts at once. The pause
// here lasts an hour, so a thread that was not woken is still in it at the bound.
TEST_F(Recovery, FreeAndDeregisterEndThePauseAtOnce) {
  for (const bool free_it : {false, true}) {
    SCOPED_TRACE(free_it ? "vesk_free" : "vesk_deregister");
    vesk_handle* h = registered();
    uint64_t waits0;
    {
      vesk::MutexLock lock(h->core.mu);
      waits0 = h->core.waits;
    }
    leave_lost(h);
    // Until the thread waits in its pause (its first wait).
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    bool paused = false;
    while (!paused && Clock::now() < deadline) {
      {
        vesk::MutexLock lock(h->core.mu);
        paused = h->core.waits > waits0;
      }
      std::this_thread::yield();
    }
    ASSERT_TRUE(paused);
    pin(h);
    if (free_it) {
      forget(h);
      EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
    } else {
      EXPECT_EQ(vesk_deregister(h), VESK_SUCCESS);
    }
    const auto bound = Clock::now() + std::chrono::seconds(5);
    bool ended;
    {
      vesk::MutexLock lock(h->core.mu);
      while (h->core.link.worker() && Clock::now() < bound) h->core.wait_until(bound);
      ended = !h->core.link.worker();
    }
    // A thread still in its pause keeps the handle: it is left to it.
    ASSERT_TRUE(ended) << "still in its pause 5 s after the call";
    unpin(h);
    zarn.reset();
  }
}

}  // namespace
