// SPDX-License-Identifier: Apache-2.0
// The simulated notifier service and a listener that stops reading for a while: state changes
// past what it may leave unacknowledged are held for it, a newer one replacing the one held,
// so that once it reads again it ends on the last state, and everything it got is
// acknowledged.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "notifier_service.h"
#include "vesk.h"

namespace {

using vesk_sim::Event;
using vesk_sim::EventKind;

constexpr auto kGuard = std::chrono::seconds(60);  // only a failure waits this long
constexpr uint32_t kInstance = 77;
const std::string kService = "sim/slow_pd";

// The listener: every state its callback hears, the first callback held until let go.
struct Listener {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool let_go = false;
  std::vector<uint32_t> states;

  static void on_state(void* data, uint32_t state) {
    auto* self = static_cast<Listener*>(data);
    std::unique_lock<std::mutex> lock(self->mu);
    self->states.push_back(state);
    self->entered = true;
    self->cv.notify_all();
    self->cv.wait_for(lock, kGuard, [self] { return self->let_go; });
  }
  template <typename Pred>
  bool wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kGuard, pred);
  }
};

TEST(SimSlowListener, EndsOnTheLastStateAndEverythingItGotIsAcknowledged) {
  constexpr uint32_t kChanges = 1000;
  char dir[] = "/tmp/vesk-sim-slow.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("ZARN_RUNTIME_DIR", dir, 1);
  auto svc = vesk_sim::NotifierService::create(kInstance);
  ASSERT_NE(svc, nullptr);
  svc->set_state(kService, vesk_sim::kStateUp);
  std::mutex events_mu;
  std::vector<Event> events;
  svc->set_event_hook([&](const Event& e) {
    std::lock_guard<std::mutex> lock(events_mu);
    events.push_back(e);
  });
  ASSERT_EQ(svc->reopen(), 0);

  Listener listener;
  vesk_handle* h = vesk_alloc(kService.c_str(), "slow", kInstance, Listener::on_state, &listener);
  ASSERT_NE(h, nullptr);
  uint32_t state = 0;
  ASSERT_EQ(vesk_register(h, &state), VESK_SUCCESS);

  // The listener stops reading inside its first callback; the service announces every change
  // meanwhile. Each value is a state of no known meaning, larger than the one before.
  svc->set_state(kService, 1);
  ASSERT_TRUE(listener.wait([&] { return listener.entered; }));
  for (uint32_t v = 2; v <= kChanges; ++v) svc->set_state(kService, v);
  EXPECT_GT(svc->coalesced(), 0u) << "the listener kept up: nothing was held";
  EXPECT_LE(svc->held(), 1u) << "more than one change of one service held for the listener";
  {
    std::lock_guard<std::mutex> lock(listener.mu);
    listener.let_go = true;
    listener.cv.notify_all();
  }

  // Every change settles: acknowledged, or coalesced away; the listener hears each that was
  // sent, in order, and the last one last.
  ASSERT_TRUE(svc->wait_for_acks(kChanges, kGuard));
  ASSERT_TRUE(listener.wait([&] { return listener.states.size() == svc->indications_sent(); }));
  EXPECT_EQ(svc->acks() + svc->coalesced(), kChanges);
  EXPECT_EQ(svc->acks(), svc->indications_sent());
  EXPECT_EQ(svc->stray_acks(), 0u);
  EXPECT_EQ(svc->held(), 0u);
  EXPECT_TRUE(svc->unacked().empty());
  {
    std::lock_guard<std::mutex> lock(listener.mu);
    ASSERT_FALSE(listener.states.empty());
    EXPECT_EQ(listener.states.back(), kChanges) << "the listener was left on an old state";
    for (size_t i = 1; i < listener.states.size(); ++i) {
      ASSERT_LT(listener.states[i - 1], listener.states[i]) << "out of order at " << i;
    }
  }
  // The service's own account: each change reached the listener, was held or replaced one held
  // before, and every indication had a transaction id of its own.
  {
    std::lock_guard<std::mutex> lock(events_mu);
    std::set<uint16_t> txns;
    size_t indications = 0, coalesced = 0;
    for (const Event& e : events) {
      if (e.kind == EventKind::kIndication) {
        ++indications;
        EXPECT_EQ(e.status, 0);
        EXPECT_TRUE(txns.insert(e.transaction_id).second) << "txn " << e.transaction_id;
      } else if (e.kind == EventKind::kCoalesced) {
        ++coalesced;
        EXPECT_LT(e.replaced_state, e.state);
      }
    }
    EXPECT_EQ(indications, svc->indications_sent());
    EXPECT_EQ(coalesced, svc->coalesced());
  }
  EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
  svc.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
