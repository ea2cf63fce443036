// SPDX-License-Identifier: Apache-2.0
// The library against the real framework stand-in and a real notifier service: in this
// process, and in a second process (the test kit's) that is killed and started again.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "internal.h"
#include "notifier_service.h"
#include "recorder.h"
#include "start_seam.h"
#include "vesk.h"
#include "vesk/testing.h"
#include "zarn/zarn_service.h"

namespace {

using testing_support::StateRecorder;
using vesk_sim::NotifierService;
constexpr auto kWait = std::chrono::seconds(30);
const std::string kService = "tarrow/root_pd/audio";
const char* g_self = nullptr;
std::string g_emulator;  // VESK_TEST_EMULATOR, read once in main: how this program starts again
constexpr char kFreeAndExit[] = "--free-and-exit";

class Live : public ::testing::Test {
 protected:
  // Every test gets instance ids of its own, so that nothing left from another test meets it.
  static uint32_t next_instance() {
    static std::atomic<uint32_t> next{100};
    return next++;
  }
  void SetUp() override {
    instance_ = next_instance();
    service_ = NotifierService::open(instance_, nullptr);
    ASSERT_NE(service_, nullptr);
    service_->set_state(kService, SERVREG_STATE_UP);
  }
  vesk_handle* alloc(StateRecorder* rec) {
    return vesk_alloc(kService.c_str(), "live", instance_, StateRecorder::callback, rec);
  }
  uint32_t instance_ = 0;
  std::unique_ptr<NotifierService> service_;
  StateRecorder rec_;
};

TEST_F(Live, RegisterAnswersTheCurrentState) {
  struct Case {
    uint32_t state;
    bool reported;
    uint32_t answered;
  };
  const Case cases[] = {{SERVREG_STATE_UP, true, SERVREG_STATE_UP},
                        {SERVREG_STATE_DOWN, true, SERVREG_STATE_DOWN},
                        {SERVREG_STATE_UP, false, SERVREG_STATE_UNINIT}};
  for (const Case& c : cases) {
    service_->set_state(kService, c.state);
    service_->set_state_reported(kService, c.reported);
    vesk_handle* h = alloc(&rec_);
    uint32_t state = 0;
    ASSERT_EQ(vesk_register(h, &state), VESK_SUCCESS);
    EXPECT_EQ(state, c.answered);
    EXPECT_EQ(service_->listeners(kService), 1u);
    EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
    EXPECT_TRUE(service_->wait_for_listeners(kService, 0, kWait));
  }
}

TEST_F(Live, RegisterTwiceOnOneConnectionThenDeregister) {
  std::atomic<int> connects{0};
  service_->set_event_hook([&](const vesk_sim::Event& e) {
    if (e.kind == vesk_sim::EventKind::kConnected) ++connects;
  });
  vesk_handle* h = alloc(&rec_);
  uint32_t state = 0;
  ASSERT_EQ(vesk_register(h, &state), VESK_SUCCESS);
  service_->set_state(kService, SERVREG_STATE_DOWN);
  ASSERT_TRUE(rec_.wait_for(1));
  ASSERT_EQ(vesk_register(h, &state), VESK_SUCCESS);
  EXPECT_EQ(state, SERVREG_STATE_DOWN) << "the second answer refreshes the state";
  EXPECT_EQ(connects.load(), 1);
  ASSERT_EQ(vesk_deregister(h), VESK_SUCCESS);
  EXPECT_TRUE(service_->wait_for_listeners(kService, 0, kWait));
  EXPECT_EQ(vesk_deregister(h), VESK_SUCCESS) << "nothing to do";
  EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
  service_->set_event_hook(nullptr);
}

TEST_F(Live, ConnectTimesOutWithoutAService) {
  vesk_handle* h = vesk_alloc("nobody", "live", 99999, StateRecorder::callback, &rec_);
  uint32_t state = 0xABCD;
  EXPECT_EQ(vesk_register(h, &state), VESK_FRAMEWORK_ERROR);
  EXPECT_EQ(state, 0xABCDu);
  EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
}

TEST_F(Live, StateChangesAreDeliveredInOrderAndAcknowledged) {
  vesk_handle* h = alloc(&rec_);
  ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);
  const std::vector<uint32_t> sent = {SERVREG_STATE_DOWN, SERVREG_STATE_UP, SERVREG_STATE_UNINIT, 5,
                                      SERVREG_STATE_UP};
  for (uint32_t s : sent) service_->set_state(kService, s);
  ASSERT_TRUE(rec_.wait_for(sent.size()));
  EXPECT_EQ(rec_.states(), sent);
  EXPECT_TRUE(service_->wait_for_acks(sent.size(), kWait));
  EXPECT_TRUE(service_->unacked().empty());
  EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
}

TEST_F(Live, FreeFromInsideTheCallback) {
  vesk_handle* h = alloc(&rec_);
  ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);
  auto freed = std::make_shared<std::promise<vesk_status>>();
  rec_.on_state([h, freed](uint32_t) { freed->set_value(vesk_free(h)); });
  service_->set_state(kService, SERVREG_STATE_DOWN);
  auto result = freed->get_future();
  ASSERT_EQ(result.wait_for(kWait), std::future_status::ready) << "no deadlock";
  EXPECT_EQ(result.get(), VESK_SUCCESS);
  EXPECT_TRUE(service_->wait_for_listeners(kService, 0, kWait)) << "deregistered first";
  EXPECT_TRUE(service_->wait_for_acks(1, kWait)) << "and still acknowledged";
  rec_.on_state(nullptr);
}

// Which calls work inside a callback depends on the framework. The library makes no
// synchronous exchange there for a deregistration or a free; a register or a restart needs one,
// which a strict framework refuses without disturbing the handle.
TEST_F(Live, CallsFromInsideTheCallback) {
  const bool strict =
      getenv("ZARN_STRICT") != nullptr && std::strcmp(getenv("ZARN_STRICT"), "1") == 0;
  service_->set_restart_policy(kService, vesk_sim::RestartPolicy::kRefuseDisabled);
  vesk_handle* h = alloc(&rec_);
  ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);
  auto results = std::make_shared<std::promise<std::pair<vesk_status, vesk_status>>>();
  rec_.on_state([h, results](uint32_t) {
    uint32_t state = 0;
    const vesk_status reg = vesk_register(h, &state);
    results->set_value({reg, vesk_restart_pd(h)});
  });
  service_->set_state(kService, SERVREG_STATE_DOWN);
  auto first = results->get_future();
  ASSERT_EQ(first.wait_for(kWait), std::future_status::ready) << "no deadlock";
  const auto got = first.get();
  EXPECT_EQ(got.first, strict ? VESK_FRAMEWORK_ERROR : VESK_SUCCESS);
  EXPECT_EQ(got.second, strict ? VESK_FRAMEWORK_ERROR : VESK_FAILURE);
  ASSERT_TRUE(service_->wait_for_acks(1, kWait));

  // The handle is as it was: still registered on its client, still hearing changes. A
  // deregistration from inside the callback ends the reports and the registration.
  auto deregistered = std::make_shared<std::promise<vesk_status>>();
  rec_.on_state([h, deregistered](uint32_t) { deregistered->set_value(vesk_deregister(h)); });
  service_->set_state(kService, SERVREG_STATE_UP);
  auto second = deregistered->get_future();
  ASSERT_EQ(second.wait_for(kWait), std::future_status::ready) << "no deadlock";
  EXPECT_EQ(second.get(), VESK_SUCCESS);
  rec_.on_state(nullptr);
  EXPECT_TRUE(service_->wait_for_listeners(kService, 0, kWait));
  service_->set_state(kService, SERVREG_STATE_DOWN);
  EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
  EXPECT_EQ(rec_.states(), (std::vector<uint32_t>{SERVREG_STATE_DOWN, SERVREG_STATE_UP}));
}

// A deregistration releases the handle's client, and the release waits for that client's
// callback in progress; a callback that then needs the operation lock (here a restart) must
// find it free, or the two wait for each other.
TEST_F(Live, ADeregistrationReleasesNoClientUnderTheOperationLock) {
  service_->set_restart_policy(kService, vesk_sim::RestartPolicy::kRefuseDisabled);
  vesk_handle* h = alloc(&rec_);
  ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);
  std::promise<void> in_callback, go_on;
  auto go = go_on.get_future().share();
  auto restarted = std::make_shared<std::promise<vesk_status>>();
  rec_.on_state([&, go, restarted](uint32_t) {
    in_callback.set_value();
    go.wait();
    restarted->set_value(vesk_restart_pd(h));
  });
  service_->set_state(kService, SERVREG_STATE_DOWN);
  in_callback.get_future().wait();
  auto deregistered = std::async(std::launch::async, [h] { return vesk_deregister(h); });
  ASSERT_TRUE(service_->wait_for_listeners(kService, 0, kWait));  // the release comes next
  go_on.set_value();
  auto restart = restarted->get_future();
  ASSERT_EQ(restart.wait_for(kWait), std::future_status::ready) << "deadlock";
  const char* strict = getenv("ZARN_STRICT");
  EXPECT_EQ(restart.get(), strict != nullptr && std::strcmp(strict, "1") == 0
                               ? VESK_FRAMEWORK_ERROR  // no exchange on a callback thread
                               : VESK_FAILURE)         // refused, over a client of its own
      << "the call went on once the lock was free";
  ASSERT_EQ(deregistered.wait_for(kWait), std::future_status::ready) << "deadlock";
  EXPECT_EQ(deregistered.get(), VESK_SUCCESS);
  rec_.on_state(nullptr);
  EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
}

TEST_F(Live, RestartAcceptedOrRefused) {
  vesk_handle* h = alloc(&rec_);
  ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);
  service_->set_restart_delay(std::chrono::milliseconds(10));
  EXPECT_EQ(vesk_restart_pd(h), VESK_SUCCESS);
  ASSERT_TRUE(rec_.wait_for(2));
  EXPECT_EQ(rec_.states(), (std::vector<uint32_t>{SERVREG_STATE_DOWN, SERVREG_STATE_UP}));
  service_->set_restart_policy(kService, vesk_sim::RestartPolicy::kRefuseDisabled);
  EXPECT_EQ(vesk_restart_pd(h), VESK_FAILURE);
  ASSERT_EQ(vesk_deregister(h), VESK_SUCCESS);
  EXPECT_EQ(vesk_restart_pd(h), VESK_FAILURE) << "on a client of its own";
  EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
}

// flush_events() on one thread waits for the events that another thread is delivering: here
// the first announcement's hook call holds the delivery while a second one is queued behind it.
TEST_F(Live, FlushEventsWaitsForTheDeliveringThread) {
  vesk_handle* h = alloc(&rec_);
  ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false;
  int indications = 0;
  service_->set_event_hook([&](const vesk_sim::Event& e) {
    if (e.kind != vesk_sim::EventKind::kIndication) return;
    std::unique_lock<std::mutex> lock(mu);
    ++indications;
    held = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  });
  std::thread deliverer([&] { service_->set_state(kService, SERVREG_STATE_DOWN); });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return held; });
  }
  service_->set_state(kService, SERVREG_STATE_UP);  // queued: the deliverer is busy
  int seen_at_flush = -1;
  std::thread flusher([&] {
    service_->flush_events();
    std::lock_guard<std::mutex> lock(mu);
    seen_at_flush = indications;
  });
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  flusher.join();
  deliverer.join();
  EXPECT_EQ(seen_at_flush, 2) << "both announcements reached the hook before flush returned";
  service_->set_event_hook(nullptr);
  EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
}

TEST_F(Live, CrashReportsDownThenUpWhenTheServiceIsBack) {
  vesk_handle* h = alloc(&rec_);
  ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);
  service_->crash();
  ASSERT_TRUE(rec_.wait_for(1));
  ASSERT_EQ(service_->reopen(), 0);
  ASSERT_TRUE(rec_.wait_for(2));
  EXPECT_EQ(rec_.states(), (std::vector<uint32_t>{SERVREG_STATE_DOWN, SERVREG_STATE_UP}));
  ASSERT_TRUE(service_->wait_for_listeners(kService, 1, kWait));
  service_->set_state(kService, SERVREG_STATE_DOWN);
  ASSERT_TRUE(rec_.wait_for(3)) << "indications flow on the new connection";
  EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
}

// The remote side as a process of its own, killed and started again by the test kit.
TEST(LiveProcess, KilledAndStartedAgain) {
  vesk::testing::Options options;
  options.services = {{kService, SERVREG_STATE_UP}};
  options.instance = 900;
  options.on_failure = VESK_TESTING_GTEST_FAILURES;
  vesk::testing::RemoteSide remote(options);
  StateRecorder rec;
  vesk_handle* h = vesk_alloc(kService.c_str(), "live", 900, StateRecorder::callback, &rec);
  uint32_t state = 0;
  ASSERT_EQ(vesk_register(h, &state), VESK_SUCCESS);
  EXPECT_EQ(state, SERVREG_STATE_UP);
  ASSERT_TRUE(remote.set_state(kService, SERVREG_STATE_DOWN));
  ASSERT_TRUE(rec.wait_for(1));

  ASSERT_TRUE(remote.crash());  // the remote processor is lost
  ASSERT_TRUE(rec.wait_for(2));
  ASSERT_TRUE(remote.set_state(kService, SERVREG_STATE_UP));  // it boots with the service up
  ASSERT_TRUE(remote.come_back());
  ASSERT_TRUE(rec.wait_for(3));
  ASSERT_TRUE(remote.set_state(kService, SERVREG_STATE_DOWN));
  ASSERT_TRUE(rec.wait_for(4));
  EXPECT_EQ(rec.states(), (std::vector<uint32_t>{SERVREG_STATE_DOWN, SERVREG_STATE_DOWN,
                                                 SERVREG_STATE_UP, SERVREG_STATE_DOWN}));
  EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
}

// Callers register, deregister and free handles on several threads while the service
// announces changes and crashes. A callback that comes after its handle's vesk_free returned
// is counted; so is one for a handle that the callback's data does not name.
struct Watched {
  std::atomic<bool> freed{false};
  std::atomic<int> late{0};
};

void watched_cb(void* data, uint32_t) {
  auto* w = static_cast<Watched*>(data);
  if (w->freed.load()) ++w->late;
}

TEST_F(Live, StressNothingAfterFree) {
  constexpr int kThreads = 4, kRounds = 40;
  std::atomic<int> done{0};
  std::vector<std::unique_ptr<Watched>> all(kThreads * kRounds);
  for (auto& w : all) w = std::make_unique<Watched>();
  std::atomic<bool> stop{false};
  std::thread announcer([&] {
    // At most a few announcements wait for their acknowledgement at any time, as with a
    // real remote side; a flood would only starve the service of its own requests.
    uint32_t s = SERVREG_STATE_UP;
    while (!stop.load()) {
      if (service_->unacked().size() < 16) {
        s = s == SERVREG_STATE_UP ? SERVREG_STATE_DOWN : SERVREG_STATE_UP;
        service_->set_state(kService, s);
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        Watched* w = all[t * kRounds + r].get();
        vesk_handle* h = vesk_alloc(kService.c_str(), "stress", instance_, watched_cb, w);
        ASSERT_NE(h, nullptr);
        (void)vesk_register(h, nullptr);
        if (r % 3 == 0) (void)vesk_deregister(h);
        if (r % 5 == 0) (void)vesk_restart_pd(h);
        EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
        w->freed.store(true);
        ++done;
      }
    });
  }
  // The service crashes three times while the callers work.
  for (int i = 1; i <= 3; ++i) {
    while (done.load() < i * kThreads * kRounds / 4) std::this_thread::yield();
    service_->crash();
    ASSERT_EQ(service_->reopen(), 0);
  }
  for (auto& c : callers) c.join();
  stop.store(true);
  announcer.join();
  for (auto& w : all) EXPECT_EQ(w->late.load(), 0);
  EXPECT_TRUE(service_->wait_for_listeners(kService, 0, kWait));
}

// A program that registers, frees and returns from main at once (the common end of a client)
// leaves its deregistration with the service before its connection ends: vesk_free sends it
// before it returns.
TEST_F(Live, AProgramThatFreesAndExitsLeavesItsDeregistration) {
  std::mutex mu;
  std::vector<vesk_sim::Event> events;
  service_->set_event_hook([&](const vesk_sim::Event& e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(e);
  });
  constexpr int kRuns = 100;
  for (int i = 0; i < kRuns; ++i) {
    std::vector<std::string> argv = {g_self, kFreeAndExit, std::to_string(instance_)};
    if (!g_emulator.empty()) argv.insert(argv.begin(), g_emulator);
    test_child::Child child;
    ASSERT_TRUE(test_child::spawn(argv, test_child::Options{false}, &child));
    close(child.out);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_TRUE(service_->wait_for_listeners(kService, 0, kWait));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (;;) {  // the last disconnect may still be on its way to the hook
    service_->flush_events();
    std::lock_guard<std::mutex> lock(mu);
    int ends = 0;
    for (const auto& e : events) ends += e.kind == vesk_sim::EventKind::kDisconnected;
    if (ends == kRuns || std::chrono::steady_clock::now() > deadline) break;
  }
  service_->set_event_hook(nullptr);
  std::map<uint32_t, std::vector<vesk_sim::EventKind>> by_conn;
  for (const auto& e : events) by_conn[e.conn_id].push_back(e.kind);
  ASSERT_EQ(by_conn.size(), static_cast<size_t>(kRuns));
  using K = vesk_sim::EventKind;
  for (const auto& [conn, kinds] : by_conn) {
    EXPECT_EQ(kinds,
              (std::vector<K>{K::kConnected, K::kRegister, K::kDeregister, K::kDisconnected}))
        << "connection " << conn;
  }
}

// The thread of a loss cannot start, nor the retry thread at first: the handle hears down on
// the framework's thread and comes back by itself once threads start again.
TEST_F(Live, AHandleWhoseThreadsCannotStartRecoversByItself) {
  vesk_handle* h = alloc(&rec_);
  testing_support::fail_starts(h, 3);  // before the client's threads exist
  ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);
  service_->crash();
  ASSERT_TRUE(rec_.wait_for(1));
  ASSERT_EQ(service_->reopen(), 0);
  ASSERT_TRUE(rec_.wait_for(2));
  EXPECT_EQ(rec_.states(), (std::vector<uint32_t>{SERVREG_STATE_DOWN, SERVREG_STATE_UP}));
  EXPECT_EQ(testing_support::starts_failed().load(), 3);
  EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
}

// A remote side that answers registrations with UP and never answers a restart request.
struct NoRestartAnswer {
  std::atomic<int> restarts{0};
  zarn_service* service = nullptr;
  static void on_request(zarn_service* s, uint32_t conn, uint16_t txn, uint32_t msg_id,
                         int32_t status, const void*, uint32_t, void* data) noexcept {
    auto* self = static_cast<NoRestartAnswer*>(data);
    if (status != 0) return;
    if (msg_id == SERVREG_NOTIF_RESTART_PD_MSG_V01) ++self->restarts;
    if (msg_id != SERVREG_NOTIF_REGISTER_MSG_V01) return;
    servreg_notif_register_resp_v01 resp{};
    resp.curr_state_valid = 1;
    resp.curr_state = SERVREG_STATE_UP;
    (void)zarn_service_send_resp(s, conn, txn, msg_id, &resp, sizeof(resp));
  }
};

// The remote side is lost while a caller's restart request waits on the handle's connection,
// and no thread can be started for the loss: the down is heard on the framework's thread once
// the caller's exchange has ended, never on the caller's, and the handle comes back by itself.
TEST_F(Live, ALossDuringACallersExchangeIsHeardOffTheCallersThread) {
  service_.reset();  // the instance is served by the remote side below first
  NoRestartAnswer remote;
  ASSERT_EQ(zarn_service_open(&servreg_notif_zarn_idl_service_object_v01, instance_,
                              NoRestartAnswer::on_request, nullptr, &remote, &remote.service),
            0);
  std::mutex mu;
  std::set<std::thread::id> cb_threads;
  rec_.on_state([&](uint32_t) {
    std::lock_guard<std::mutex> lock(mu);
    cb_threads.insert(std::this_thread::get_id());
  });
  vesk_handle* h = alloc(&rec_);
  testing_support::fail_starts(h, 2);  // the loss's thread and the first retry thread
  ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);
  std::atomic<vesk_status> restart{-1};
  std::thread caller([&] { restart = vesk_restart_pd(h); });
  const std::thread::id caller_id = caller.get_id();
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (remote.restarts.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polls the remote side
  }
  ASSERT_EQ(remote.restarts.load(), 1);
  ASSERT_EQ(zarn_service_close(remote.service), 0);  // lost while the restart waits
  caller.join();
  EXPECT_EQ(restart.load(), VESK_FRAMEWORK_ERROR);
  ASSERT_TRUE(rec_.wait_for(1));
  service_ = NotifierService::open(instance_, nullptr);
  ASSERT_NE(service_, nullptr);
  service_->set_state(kService, SERVREG_STATE_UP);
  ASSERT_TRUE(rec_.wait_for(2));
  EXPECT_EQ(rec_.states(), (std::vector<uint32_t>{SERVREG_STATE_DOWN, SERVREG_STATE_UP}));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(cb_threads.count(caller_id), 0u) << "a callback ran on the caller's thread";
  }
  EXPECT_EQ(testing_support::starts_failed().load(), 2);
  EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
  rec_.on_state(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  g_self = argv[0];
  if (const char* e = getenv("VESK_TEST_EMULATOR")) g_emulator = e;
  if (argc == 3 && std::strcmp(argv[1], kFreeAndExit) == 0) {
    vesk_handle* h = vesk_alloc(
        kService.c_str(), "exit", static_cast<uint32_t>(std::atoi(argv[2])), [](void*, uint32_t) {},
        nullptr);
    if (h == nullptr || vesk_register(h, nullptr) != VESK_SUCCESS) return 1;
    (void)vesk_free(h);
    return 0;
  }
  // The in-process tests share a private runtime directory, removed at the end; the test kit
  // makes its own.
  std::string made;
  if (getenv("ZARN_RUNTIME_DIR") == nullptr) {
    char dir[] = "/tmp/vesk-live-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 2;
    setenv("ZARN_RUNTIME_DIR", dir, 1);
    made = dir;
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (!made.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  }
  return status;
}
