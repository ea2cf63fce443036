// SPDX-License-Identifier: Apache-2.0
// The handle at its edges: what vesk_free sends before it returns, what a deregistration does
// after a loss, how every down ends, and how a handle whose threads cannot start recovers with
// no callback on a caller's thread.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "../support/gate.h"
#include "fixture.h"
#include "start_seam.h"

namespace {

using fake::Op;
using testing_support::fail_starts;
using testing_support::HandleTest;
using testing_support::kService;
using testing_support::LogLine;
using Clock = std::chrono::steady_clock;

const char* const kNoThread = "root_pd_crash_handler: Failed to create thread to handle pd-crash";

class Edges : public HandleTest {
 protected:
  void SetUp() override {
    HandleTest::SetUp();
    rec.on_state([this](uint32_t) {
      std::lock_guard<std::mutex> lock(mu_);
      cb_threads_.insert(std::this_thread::get_id());
    });
  }
  bool called_on(std::thread::id id) {
    std::lock_guard<std::mutex> lock(mu_);
    return cb_threads_.count(id) != 0;
  }
  static bool wait_done(vesk_handle* h) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    vesk::MutexLock lock(h->core.mu);
    while (h->core.link.worker() || h->core.link.retrying()) {
      if (Clock::now() >= deadline) return false;
      h->core.wait_until(deadline);
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::set<std::thread::id> cb_threads_;
};

TEST_F(Edges, FreeDeregistersOnTheCallersThreadBeforeItReturns) {
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug on" : "debug off");
    vesk_handle* h = registered(debug);
    forget(h);
    fake::Client* c = client_of(h);
    zarn.answer(fake::stateless_answer());
    if (debug) zarn.answer(fake::state_answer(SERVREG_STATE_UP));
    pin(h);
    ASSERT_EQ(vesk_free(h), VESK_SUCCESS);
    // Everything happened inside the call: no library thread was needed.
    {
      vesk::MutexLock lock(h->core.mu);
      EXPECT_FALSE(h->core.link.worker());
    }
    EXPECT_EQ(zarn.sync_ids(),
              debug ? (std::vector<uint32_t>{0x20, 0x21}) : (std::vector<uint32_t>{0x20}));
    EXPECT_EQ(zarn.calls(Op::kSync)[0].request[0], 0) << "enable 0";
    EXPECT_TRUE(c->released);
    if (debug) {
      EXPECT_EQ(log.texts(),
                (std::vector<std::string>{
                    "Handle is still registered with ZARN server",
                    "registration response:  enable=0, valid state=0 (state=0x00000000)",
                    std::string("PD ") + kService + " query state valid=1 state=0x1fffffff"}));
    }
    unpin(h);
    zarn.reset();
    log.clear();
  }
}

// After a loss the registration ended with the connection: deregistering or freeing in the
// pause between attempts makes no exchange and no connect, and ends the recovery.
TEST_F(Edges, NothingToDeregisterAfterALoss) {
  for (const bool free : {false, true}) {
    SCOPED_TRACE(free ? "vesk_free" : "vesk_deregister");
    vesk_handle* h = registered();
    leave_lost(h);
    zarn.reset();
    if (free) {
      forget(h);
      EXPECT_EQ(free_and_settle(h), VESK_SUCCESS);
    } else {
      EXPECT_EQ(vesk_deregister(h), VESK_SUCCESS);
      EXPECT_TRUE(wait_done(h));
      EXPECT_EQ(flags(h), std::make_pair(0u, 0u));
    }
    EXPECT_EQ(zarn.count(Op::kInit), 0);
    EXPECT_EQ(zarn.count(Op::kSync), 0);
  }
}

// After vesk_free the library's thread does only what an attempt in flight has left: in the
// pause nothing (no connect, no send); in the attempt's exchange one deregistration on the
// attempt's own client, whose answer registered it, and that client's release.
TEST_F(Edges, AfterFreeTheLibrarysThreadDoesOnlyWhatTheAttemptLeft) {
  {
    SCOPED_TRACE("in the pause");
    vesk_handle* h = registered();
    leave_lost(h);
    forget(h);
    zarn.reset();
    EXPECT_EQ(free_and_settle(h), VESK_SUCCESS);  // returns once the thread has ended
    EXPECT_EQ(zarn.count(Op::kInit), 0);
    EXPECT_EQ(zarn.count(Op::kSync), 0);
  }
  SCOPED_TRACE("in the attempt's exchange");
  vesk_handle* h = registered();
  forget(h);
  fake::Client* lost = client_of(h);
  std::mutex mu;
  std::condition_variable cv;
  bool in_exchange = false, freed = false;
  zarn.on_sync([&](const fake::Call& call) {
    if (call.client == lost || call.request[0] != 1) return;
    std::unique_lock<std::mutex> lock(mu);
    in_exchange = true;
    cv.notify_all();
    cv.wait(lock, [&] { return freed; });
  });
  zarn.answer(fake::state_answer(SERVREG_STATE_UP));  // the attempt's register: it registered
  zarn.answer(fake::stateless_answer());              // the deregistration that undoes it
  zarn.lose(lost);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return in_exchange; }));
  }
  pin(h);
  EXPECT_EQ(vesk_free(h), VESK_SUCCESS);  // does not wait for the attempt
  {
    std::lock_guard<std::mutex> lock(mu);
    freed = true;
    cv.notify_all();
  }
  unpin(h);
  const auto sends = zarn.calls(Op::kSync);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].request[0], 1);
  EXPECT_EQ(sends[1].request[0], 0) << "the attempt's registration is undone";
  EXPECT_EQ(sends[1].client, sends[0].client) << "on the same client";
  EXPECT_TRUE(sends[0].client->released);
  EXPECT_EQ(rec.states(), (std::vector<uint32_t>{SERVREG_STATE_DOWN})) << "nothing after free";
}

// The user heard down; the caller's own vesk_register answers during the pause: the outage
// ends with its state through the callback, after the down, on a thread of the library.
TEST_F(Edges, ACallersRegisterEndsTheOutageThroughTheCallback) {
  vesk_handle* h = registered();
  zarn.script_init(ZARN_ERR_TIMEOUT);  // the recovery's first attempt fails
  zarn.lose(client_of(h));
  ASSERT_TRUE(rec.wait_for(1));
  ASSERT_TRUE(zarn.wait_for(Op::kInit, 1));
  zarn.answer(fake::state_answer(SERVREG_STATE_UP));
  uint32_t state = 0;
  ASSERT_EQ(vesk_register(h, &state), VESK_SUCCESS);
  EXPECT_EQ(state, SERVREG_STATE_UP);
  ASSERT_TRUE(rec.wait_for(2));
  ASSERT_TRUE(wait_done(h));
  EXPECT_EQ(rec.states(), (std::vector<uint32_t>{SERVREG_STATE_DOWN, SERVREG_STATE_UP}));
  EXPECT_FALSE(called_on(std::this_thread::get_id()));
  EXPECT_EQ(zarn.count(Op::kInit), 2) << "the recovery made no attempt beside the caller's";
}

// No thread can be started for the loss, nor the retry thread at first: the framework's
// thread hears down, writes the line once, and the handle comes back by itself.
TEST_F(Edges, AHandleAloneRecoversWhenItsThreadsCannotStart) {
  vesk_handle* h = registered();
  fail_starts(h, 3);  // the recovery's thread, the retry thread, and the retry thread again
  zarn.answer(fake::state_answer(SERVREG_STATE_UP));
  std::thread framework([&] { zarn.lose(client_of(h)); });
  const auto framework_id = framework.get_id();
  ASSERT_TRUE(rec.wait_for(2));
  framework.join();
  ASSERT_TRUE(wait_done(h));
  EXPECT_EQ(rec.states(), (std::vector<uint32_t>{SERVREG_STATE_DOWN, SERVREG_STATE_UP}));
  EXPECT_TRUE(called_on(framework_id)) << "the down, from the thread that reported the loss";
  EXPECT_EQ(log.count(kNoThread), 1) << "once per loss, not at every retry";
  EXPECT_EQ(testing_support::starts_failed().load(), 3);
  EXPECT_EQ(flags(h), std::make_pair(1u, 1u));
}

TEST_F(Edges, ManyHandlesRecoverWhenTheirThreadsCannotStart) {
  constexpr int kHandles = 8;
  std::vector<vesk_handle*> handles;
  std::vector<testing_support::StateRecorder> recs(kHandles);
  for (int i = 0; i < kHandles; ++i) {
    vesk_handle* h =
        vesk_alloc(kService, "many", 1, testing_support::StateRecorder::callback, &recs[i]);
    zarn.answer(fake::state_answer(SERVREG_STATE_UP));
    ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);
    handles.push_back(h);
  }
  fail_starts(handles[0], 6);
  for (vesk_handle* h : handles) h->core.start_thread = testing_support::failing_start;
  for (int i = 0; i < kHandles; ++i) zarn.answer(fake::state_answer(SERVREG_STATE_UP));
  std::vector<std::thread> framework;
  for (vesk_handle* h : handles) framework.emplace_back([&, h] { zarn.lose(client_of(h)); });
  for (auto& t : framework) t.join();
  for (int i = 0; i < kHandles; ++i) {
    ASSERT_TRUE(recs[i].wait_for(2));
    EXPECT_EQ(recs[i].states(), (std::vector<uint32_t>{SERVREG_STATE_DOWN, SERVREG_STATE_UP}));
    ASSERT_TRUE(wait_done(handles[i]));
  }
  EXPECT_GE(log.count(kNoThread), 1);
  EXPECT_LE(log.count(kNoThread), kHandles);
  for (vesk_handle* h : handles) EXPECT_EQ(free_and_settle(h), VESK_SUCCESS);
}

// The recovery's connect fails for want of threads: its thread gives the handle to the retry
// thread and ends; the retry thread goes on with it, once a second, until it is back.
TEST_F(Edges, ARecoveryShortOfThreadsGoesOnInTheRetryThread) {
  vesk_handle* h = registered();
  zarn.script_init(ZARN_ERR_NO_MEMORY);
  zarn.answer(fake::state_answer(SERVREG_STATE_UP));
  zarn.lose(client_of(h));
  ASSERT_TRUE(rec.wait_for(2));
  ASSERT_TRUE(wait_done(h));
  EXPECT_EQ(rec.states(), (std::vector<uint32_t>{SERVREG_STATE_DOWN, SERVREG_STATE_UP}));
  EXPECT_EQ(zarn.count(Op::kInit), 2);
  EXPECT_EQ(flags(h), std::make_pair(1u, 1u));
}

// A loss during a caller's exchange, with no thread to be had: the down is made on the
// framework's thread once the exchange has ended, never on the caller's.
TEST_F(Edges, ALossDuringACallersExchangeIsHeardOffTheCallersThread) {
  vesk_handle* h = registered();
  fail_starts(h, 2);  // the recovery's thread and the first retry thread
  fake::Client* c = client_of(h);
  std::thread framework;
  std::atomic<bool> once{false};
  zarn.on_sync([&](const fake::Call& call) {
    if (call.client != c || once.exchange(true)) return;
    framework = std::thread([&] { zarn.lose(c); });
    vesk::MutexLock lock(h->core.mu);
    while (!h->core.link.down_waiter()) {
      h->core.wait_until(Clock::now() + std::chrono::seconds(30));
    }
  });
  zarn.answer(fake::state_answer(SERVREG_STATE_UP));  // the caller's register, again
  zarn.answer(fake::state_answer(SERVREG_STATE_UP));  // the recovery's attempt
  ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);
  EXPECT_FALSE(called_on(std::this_thread::get_id()));
  const auto framework_id = framework.get_id();
  ASSERT_TRUE(rec.wait_for(2));
  framework.join();
  ASSERT_TRUE(wait_done(h));
  EXPECT_EQ(rec.states(), (std::vector<uint32_t>{SERVREG_STATE_DOWN, SERVREG_STATE_UP}));
  EXPECT_TRUE(called_on(framework_id));
  EXPECT_FALSE(called_on(std::this_thread::get_id()));
  EXPECT_EQ(log.count(kNoThread), 1);
}

// vesk_free outside callbacks waits for a callback of its handle running on another thread: its
// deregistration goes out only once that callback has returned, whenever the free comes. The
// callback is held until the free waits (or, without that wait, has sent its deregistration).
TEST_F(Edges, FreeWaitsForACallbackRunningElsewhere) {
  vesk_handle* h = registered();
  forget(h);
  fake::Client* c = client_of(h);
  test_gate::Gate gate;
  rec.on_state([&](uint32_t) { gate.park(); });
  std::atomic<bool> deregistered{false};
  std::atomic<bool> returned_first{false};
  zarn.on_sync([&](const fake::Call&) {
    returned_first = gate.returned();
    deregistered = true;
  });
  std::thread callback(
      [&] { zarn.indicate(c, fake::state_change(SERVREG_STATE_DOWN, kService, 1)); });
  ASSERT_TRUE(gate.wait_entered());
  uint64_t waits0;
  {
    vesk::MutexLock lock(h->core.mu);
    waits0 = h->core.waits;
  }
  pin(h);
  vesk_status freed = -1;
  std::thread freer([&] { freed = vesk_free(h); });
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  bool waiting = false;
  while (!waiting && !deregistered && Clock::now() < deadline) {
    {
      vesk::MutexLock lock(h->core.mu);
      waiting = h->core.link.closing() && h->core.waits > waits0;
    }
    std::this_thread::yield();
  }
  gate.release();
  callback.join();
  freer.join();
  EXPECT_TRUE(waiting || deregistered) << "the free neither waited nor deregistered";
  EXPECT_EQ(freed, VESK_SUCCESS);
  EXPECT_TRUE(deregistered);
  EXPECT_TRUE(returned_first) << "the deregistration went out while the callback ran";
  unpin(h);
}

// When no thread starts, the framework's thread of the loss delivers the down itself: a free
// inside that report is a free inside a callback, and the lost client is released elsewhere,
// never on its own callback thread (the framework refuses that, as in its strict mode).
TEST_F(Edges, AFreeInsideADownHeardOnTheLossThreadReleasesNothingThere) {
  vesk_handle* h = registered();
  forget(h);
  fake::Client* c = client_of(h);
  fail_starts(h, 3);  // the recovery's thread, the retry thread, and the retry thread again
  vesk_status freed = -1;
  std::thread::id freed_on;
  rec.on_state([&](uint32_t) {
    freed_on = std::this_thread::get_id();
    freed = vesk_free(h);
  });
  pin(h);
  std::thread framework([&] { zarn.lose(c); });
  const auto framework_id = framework.get_id();
  framework.join();
  ASSERT_EQ(rec.states().size(), 1u) << "no down heard before the loss's thread returned";
  ASSERT_TRUE(wait_done(h));
  EXPECT_EQ(freed, VESK_SUCCESS);
  EXPECT_EQ(freed_on, framework_id) << "the down, from the thread that reported the loss";
  ASSERT_TRUE(zarn.wait_for(Op::kRelease, 1));
  for (const fake::Call& call : zarn.calls(Op::kRelease)) {
    EXPECT_EQ(call.result, 0) << "a release on the client's own callback thread";
  }
  EXPECT_TRUE(c->released);
  unpin(h);
  EXPECT_EQ(rec.states(), (std::vector<uint32_t>{SERVREG_STATE_DOWN}));
}

// Runs fn on a thread of its own; a call that does not return within a bound only a deadlock
// reaches ends the program with what it was.
void returns_or_die(const char* what, std::function<void()> fn) {
  std::packaged_task<void()> task(std::move(fn));
  auto done = task.get_future();
  std::thread t(std::move(task));
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "%s: no return after 10 s (deadlock)\n", what);
    std::abort();
  }
  t.join();
}

// The safe side of the rule for frees inside callbacks: a callback may free its own handle and
// another handle whose callback is not running. Both calls return at once; the library's threads
// send the deregistrations and release the clients after the callback.
TEST_F(Edges, ACallbackFreesItsOwnHandleAndAnIdleOne) {
  testing_support::StateRecorder rec2;
  vesk_handle* other = vesk_alloc(kService, "other", testing_support::kInstance,
                                  testing_support::StateRecorder::callback, &rec2);
  ASSERT_NE(other, nullptr);
  zarn.answer(fake::state_answer(SERVREG_STATE_UP));
  uint32_t out = 0;
  ASSERT_EQ(vesk_register(other, &out), VESK_SUCCESS);
  fake::Client* other_client = client_of(other);
  vesk_handle* h = registered();
  forget(h);
  fake::Client* c = client_of(h);
  vesk_status freed_other = -1;
  vesk_status freed_own = -1;
  rec.on_state([&](uint32_t) {
    freed_other = vesk_free(other);
    freed_own = vesk_free(h);
  });
  pin(h);
  pin(other);
  returns_or_die("an indication whose callback frees",
                 [&] { zarn.indicate(c, fake::state_change(SERVREG_STATE_DOWN, kService, 2)); });
  EXPECT_EQ(freed_other, VESK_SUCCESS);
  EXPECT_EQ(freed_own, VESK_SUCCESS);
  unpin(other);
  unpin(h);
  EXPECT_TRUE(rec2.states().empty());
  for (fake::Client* k : {c, other_client}) {
    int deregistrations = 0;
    int releases = 0;
    for (const fake::Call& call : zarn.calls()) {
      if (call.client != k) continue;
      deregistrations += call.op == Op::kSync;
      releases += call.op == Op::kRelease;
    }
    EXPECT_EQ(deregistrations, 1);
    EXPECT_EQ(releases, 1);
  }
}

}  // namespace
