// A race that the soak found: a caller connects the handle again while the recovery of a loss
// is reporting down, and the recovery must not take that healthy client for the lost one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "notifier_service.h"
#include "vesk.h"

namespace {

constexpr auto kWait = std::chrono::seconds(30);  // reached only when something is wrong
const std::string kService = "soak/race";

// Records the states heard; the first down report waits until the test lets it go on.
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> states;
  bool down_held = false;
  bool release_down = false;

  static void callback(void* data, uint32_t state) {
    auto* self = static_cast<Reports*>(data);
    std::unique_lock<std::mutex> lock(self->mu);
    self->states.push_back(state);
    self->cv.notify_all();
    if (state == SERVREG_STATE_DOWN && !self->down_held) {
      self->down_held = true;
      self->cv.wait_for(lock, kWait, [&] { return self->release_down; });
    }
  }
  template <typename Pred>
  bool wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kWait, pred);
  }
};

TEST(RecoveryRace, KeepsTheClientThatACallerConnectedWhileDownWasReported) {
  char dir[] = "/tmp/vesk-race-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("ZARN_RUNTIME_DIR", dir, 1);
  auto service = vesk_sim::NotifierService::open(77, nullptr);
  ASSERT_NE(service, nullptr);
  service->set_state(kService, SERVREG_STATE_UP);
  Reports reports;
  vesk_handle* h = vesk_alloc(kService.c_str(), "race", 77, Reports::callback, &reports);
  ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);

  service->crash();
  ASSERT_TRUE(reports.wait([&] { return reports.down_held; }));
  // While the recovery thread is in the down report, the caller registers on the lost client
  // (which fails and drops it) and then again, on a new client of the service that is back.
  ASSERT_EQ(service->reopen(), 0);
  EXPECT_EQ(vesk_register(h, nullptr), VESK_FRAMEWORK_ERROR);
  ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);
  const auto mine = service->listener_list();
  ASSERT_EQ(mine.size(), 1u);
  {
    std::lock_guard<std::mutex> lock(reports.mu);
    reports.release_down = true;
    reports.cv.notify_all();
  }

  ASSERT_TRUE(reports.wait([&] { return reports.states.size() >= 2; }));
  ASSERT_TRUE(service->wait_for_listeners(kService, 1, kWait));
  EXPECT_EQ(service->listener_list(), mine) << "the caller's client was dropped and replaced";
  {
    std::lock_guard<std::mutex> lock(reports.mu);
    EXPECT_EQ(reports.states, (std::vector<uint32_t>{SERVREG_STATE_DOWN, SERVREG_STATE_UP}));
  }
  EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
  EXPECT_TRUE(service->wait_for_listeners(kService, 0, kWait));
  service.reset();
  rmdir(dir);
}

}  // namespace
