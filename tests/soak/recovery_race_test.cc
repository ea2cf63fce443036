// SPDX-License-Identifier: Apache-2.0
// Races between callers and the recovery of a loss that the soak found, played on purpose.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "notifier_service.h"
#include "recorder.h"
#include "servreg_notif_v01.h"
#include "vesk.h"
#include "zarn/zarn_service.h"

namespace {

using testing_support::StateRecorder;
constexpr auto kWait = std::chrono::seconds(30);  // reached only when something is wrong
const std::string kService = "soak/race";

// Holds the first down report inside the callback until the test lets it go on.
struct DownGate {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false;
  void on_state(uint32_t state) {
    std::unique_lock<std::mutex> lock(mu);
    if (state != SERVREG_STATE_DOWN || held) return;
    held = true;
    cv.notify_all();
    cv.wait_for(lock, kWait, [&] { return released; });
  }
  bool wait_held() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kWait, [&] { return held; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
};

class RecoveryRace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(mkdtemp(dir_), nullptr);
    setenv("ZARN_RUNTIME_DIR", dir_, 1);
  }
  void TearDown() override {
    unlink((std::string(dir_) + "/" + socket_name()).c_str());
    rmdir(dir_);
  }
  static std::string socket_name() { return "zarn-42-1-77"; }
  char dir_[32] = "/tmp/vesk-race-XXXXXX";
};

TEST_F(RecoveryRace, KeepsTheClientThatACallerConnectedWhileDownWasReported) {
  auto service = vesk_sim::NotifierService::open(77, nullptr);
  ASSERT_NE(service, nullptr);
  service->set_state(kService, SERVREG_STATE_UP);
  StateRecorder reports;
  DownGate gate;
  reports.on_state([&](uint32_t state) { gate.on_state(state); });
  vesk_handle* h = vesk_alloc(kService.c_str(), "race", 77, StateRecorder::callback, &reports);
  ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);

  service->crash();
  ASSERT_TRUE(gate.wait_held());
  // While the recovery thread is in the down report, the caller registers: the lost client
  // goes and a new client registers with the service that is back; a second register stays on
  // that client.
  ASSERT_EQ(service->reopen(), 0);
  ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);
  ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);
  const auto mine = service->listener_list();
  ASSERT_EQ(mine.size(), 1u);
  gate.release();

  // The caller's registration took the recovery over: it has nothing left to do, and the down
  // the callback heard ends with the caller's answer, through the callback too. vesk_free
  // waits for a report in progress, so none can come after it.
  ASSERT_TRUE(service->wait_for_listeners(kService, 1, kWait));
  EXPECT_EQ(service->listener_list(), mine) << "the caller's client was dropped and replaced";
  ASSERT_TRUE(reports.wait_for(2));
  EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
  EXPECT_EQ(reports.states(), (std::vector<uint32_t>{SERVREG_STATE_DOWN, SERVREG_STATE_UP}));
  EXPECT_TRUE(service->wait_for_listeners(kService, 0, kWait));
}

size_t thread_count() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Whether the thread sleeps (in the kernel, as on a mutex it waits for).
bool sleeping(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// Polls a condition until it holds; the deadline is reached only by failures.
template <typename Pred>
bool poll_until(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A remote side that takes register requests and never answers them.
struct Silent {
  std::atomic<int> requests{0};
  zarn_service* service = nullptr;
  static void on_request(zarn_service*, uint32_t, uint16_t, uint32_t msg_id, int32_t, const void*,
                         uint32_t, void* data) noexcept {
    if (msg_id == SERVREG_NOTIF_REGISTER_MSG_V01) ++static_cast<Silent*>(data)->requests;
  }
};

// The loss of the attempt's client reaches the error callback before or after the failed
// attempt drops that client, whichever thread is first; only "before" could undo the
// deregistration, so the scene is played several times.
TEST_F(RecoveryRace, DeregisteredDuringARecoveryAttemptStaysDeregistered) {
  auto service = vesk_sim::NotifierService::open(77, nullptr);
  ASSERT_NE(service, nullptr);
  service->set_state(kService, SERVREG_STATE_UP);
  const size_t threads = thread_count();
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StateRecorder reports;
    vesk_handle* h = vesk_alloc(kService.c_str(), "race", 77, StateRecorder::callback, &reports);
    ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);

    // The recovery's first attempt reaches a remote side that never answers.
    service->crash();
    Silent silent;
    ASSERT_EQ(zarn_service_open(&servreg_notif_zarn_idl_service_object_v01, 77, Silent::on_request,
                                nullptr, &silent, &silent.service),
              0);
    ASSERT_TRUE(poll_until([&] { return silent.requests.load() == 1; }));

    // The caller deregisters while the attempt's exchange is in flight: it waits for that
    // attempt, which fails when the silent side dies; nothing is registered then.
    std::atomic<pid_t> tid{0};
    std::atomic<vesk_status> result{-1};
    std::thread caller([&] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      result = vesk_deregister(h);
    });
    ASSERT_TRUE(poll_until([&] { return tid.load() != 0 && sleeping(tid.load()); }));
    ASSERT_EQ(zarn_service_close(silent.service), 0);
    ASSERT_EQ(service->reopen(), 0);
    caller.join();
    EXPECT_EQ(result.load(), VESK_SUCCESS);

    // The recovery has nothing left to do: it ends (its thread and every client thread are
    // gone) without registering the handle again.
    ASSERT_TRUE(
        poll_until([&] { return thread_count() <= threads || service->listeners(kService) != 0; }));
    EXPECT_EQ(service->listeners(kService), 0u) << "registered again after vesk_deregister";
    EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
    if (HasFailure()) break;
  }
}

// A remote side that answers register requests only when told to, or at once once told so.
struct Held {
  struct Request {
    uint32_t conn;
    uint16_t txn;
    uint8_t enable;
  };
  std::mutex mu;
  std::vector<Request> requests;
  bool answer_at_once = false;
  zarn_service* service = nullptr;

  static void answer(zarn_service* s, const Request& r) {
    servreg_notif_register_resp_v01 resp{};
    resp.curr_state_valid = 1;
    resp.curr_state = SERVREG_STATE_UP;
    (void)zarn_service_send_resp(s, r.conn, r.txn, SERVREG_NOTIF_REGISTER_MSG_V01, &resp,
                                 sizeof(resp));
  }
  static void on_request(zarn_service* s, uint32_t conn, uint16_t txn, uint32_t msg_id,
                         int32_t status, const void* record, uint32_t, void* data) noexcept {
    if (msg_id != SERVREG_NOTIF_REGISTER_MSG_V01 || status != 0) return;
    auto* self = static_cast<Held*>(data);
    const Request r{conn, txn, static_cast<const servreg_notif_register_req_v01*>(record)->enable};
    std::lock_guard<std::mutex> lock(self->mu);
    self->requests.push_back(r);
    if (self->answer_at_once) answer(s, r);
  }
  bool open() {
    return zarn_service_open(&servreg_notif_zarn_idl_service_object_v01, 77, on_request, nullptr,
                             this, &service) == 0;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return requests.size();
  }
  // Answers the requests waiting so far, and every later one at once.
  void answer_all() {
    std::lock_guard<std::mutex> lock(mu);
    answer_at_once = true;
    for (const Request& r : requests) answer(service, r);
  }
  ~Held() {
    if (service != nullptr) (void)zarn_service_close(service);
  }
};

TEST_F(RecoveryRace, DeregisteredWhileARetryIsUnderWayStaysDeregistered) {
  auto service = vesk_sim::NotifierService::open(77, nullptr);
  ASSERT_NE(service, nullptr);
  service->set_state(kService, SERVREG_STATE_UP);
  StateRecorder reports;
  vesk_handle* h = vesk_alloc(kService.c_str(), "race", 77, StateRecorder::callback, &reports);
  ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);

  // The first attempt fails (its remote side dies before answering), which leaves the handle
  // unregistered; the retry a second later waits for its answer.
  service->crash();
  {
    Held first;
    ASSERT_TRUE(first.open());
    ASSERT_TRUE(poll_until([&] { return first.count() == 1; }));
  }
  Held second;
  ASSERT_TRUE(second.open());
  ASSERT_TRUE(poll_until([&] { return second.count() == 1; }));

  // The caller deregisters while the retry is under way, and the retry then succeeds.
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::atomic<vesk_status> result{-1};
  std::thread caller([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    result = vesk_deregister(h);
    done = true;
  });
  ASSERT_TRUE(poll_until([&] { return done || (tid.load() != 0 && sleeping(tid.load())); }));
  second.answer_all();
  caller.join();
  EXPECT_EQ(result.load(), VESK_SUCCESS);
  {
    std::lock_guard<std::mutex> lock(second.mu);
    ASSERT_FALSE(second.requests.empty());
    EXPECT_EQ(second.requests.back().enable, 0)
        << "vesk_deregister returned before the retry, which left the handle registered";
  }
  EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
}

}  // namespace
