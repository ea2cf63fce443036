// SPDX-License-Identifier: Apache-2.0
// The vendor client against a scripted remote side: it starts before the service, follows the
// service's state across a crash, and sees a refused restart and a hung service as failed calls.
#include "vendor_client.h"

#include <gtest/gtest.h>
#include <vesk/testing.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using vendor::Change;
using vendor::VendorClient;
using vesk::testing::RemoteSide;
using vesk::testing::What;

// Both sides use this name: remote_options() scripts a service under it and the clients ask for
// it, so a change here keeps the two in step.
const char kService[] = "vendor/audio_pd";

// What the client told its observer, for waits on it.
class ChangeLog {
 public:
  // Runs as the client's observer, so on a registration thread or a libvesk thread while the test
  // thread reads; mu_ guards changes_ between them.
  void add(Change c) {
    std::lock_guard<std::mutex> lock(mu_);
    changes_.push_back(c);
    cv_.notify_all();
  }
  // Waits until the client has told c n times; the limit is only reached when the test fails.
  bool wait_for(Change c, size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The count runs over the whole log, so a change told before the wait began satisfies it too,
    // and n is a total rather than "n more". After start_usable() has logged one kUsable, waiting
    // for the next means n = 2.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return count(c) >= n; });
  }
  // Returns a copy made under the lock, so the caller can compare it while the client goes on
  // adding.
  std::vector<Change> changes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return changes_;
  }

 private:
  // The caller holds mu_. Locking here would deadlock, since wait_for() evaluates its predicate
  // with that mutex already held.
  size_t count(Change c) const { return std::count(changes_.begin(), changes_.end(), c); }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Change> changes_;
};

// The instance, 7, has to match the one the tests give to VendorClient. With serving false the
// service is absent until come_back(), which is how a test gets a client that starts first.
vesk::testing::Options remote_options(uint32_t state, bool serving = true) {
  vesk::testing::Options o;
  o.services = {{kService, state}};
  o.instance = 7;
  o.serving = serving;
  // A kit failure fails the test once, at the caller's line; VESK_TESTING_ASSERT stops the
  // test at a failed verb without a second report.
  o.on_failure = VESK_TESTING_GTEST_FAILURES;
  return o;
}

class VendorClientTest : public ::testing::Test {
 protected:
  // Serves the service before the client starts; the client is usable once registered.
  void start_usable() {
    remote_ = std::make_unique<RemoteSide>(remote_options(SERVREG_STATE_UP));
    start_client();
    // The client tells kUsable before kRegistered when it finds the service up, so once this
    // returns the log holds both and later waits can count from there.
    ASSERT_TRUE(log_.wait_for(Change::kRegistered, 1));
    ASSERT_TRUE(client_->usable());
  }
  void start_client() {
    client_ = std::make_unique<VendorClient>(kService, 7, [this](Change c) { log_.add(c); });
    ASSERT_TRUE(client_->start());
  }
  void TearDown() override {
    client_.reset();  // before the remote side goes
    remote_.reset();
  }

  // Declared before the client because the client's observer writes to it: members are destroyed
  // in reverse order, so the log outlives the client even without TearDown().
  ChangeLog log_;
  std::unique_ptr<RemoteSide> remote_;
  std::unique_ptr<VendorClient> client_;
};

TEST_F(VendorClientTest, StartsBeforeTheServiceAndRegistersOnceItExists) {
  remote_ = std::make_unique<RemoteSide>(remote_options(SERVREG_STATE_UP, false));
  start_client();
  // One failed try has to be seen before the service appears; otherwise come_back() could win the
  // race and the first try would succeed, leaving the retry untested.
  ASSERT_TRUE(log_.wait_for(Change::kAttemptFailed, 1));
  EXPECT_FALSE(client_->usable());
  VESK_TESTING_ASSERT(remote_->come_back());
  ASSERT_TRUE(log_.wait_for(Change::kUsable, 1)) << "a later try found the service";
  EXPECT_TRUE(client_->usable());
  EXPECT_EQ(remote_->count(What::kRegister, kService), 1u)
      << "the tries before it existed never reached it";
}

TEST_F(VendorClientTest, UsableOnlyWhileTheServiceIsUp) {
  struct Case {
    const char* why;
    uint32_t state;
    bool reported;
    bool usable;
  };
  // The last case separates what the service is from what the answer says: it is up, but with no
  // state in the answer the client must stay unusable.
  const Case cases[] = {
      {"up at registration", SERVREG_STATE_UP, true, true},
      {"down at registration", SERVREG_STATE_DOWN, true, false},
      {"a state of no known meaning", 5, true, false},
      {"no state in the answer", SERVREG_STATE_UP, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh log for each case, so that a count of 1 below can't be met by a change from the case
    // before. It is declared first and so outlives the client that writes to it.
    ChangeLog log;
    auto remote = std::make_unique<RemoteSide>(remote_options(c.state));
    remote->set_state_reported(kService, c.reported);
    auto client = std::make_unique<VendorClient>(kService, 7, [&log](Change ch) { log.add(ch); });
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(log.wait_for(Change::kRegistered, 1));
    EXPECT_EQ(client->usable(), c.usable);
    if (!c.usable) {
      // No kUsable has been logged in these cases so far, so the first one can only come from this
      // new state.
      remote->set_state(kService, SERVREG_STATE_UP);
      EXPECT_TRUE(log.wait_for(Change::kUsable, 1)) << "usable once the service says up";
    }
    client.reset();
    remote.reset();
  }
}

TEST_F(VendorClientTest, DownThenUpAcrossACrash) {
  start_usable();
  VESK_TESTING_ASSERT(remote_->crash());
  ASSERT_TRUE(log_.wait_for(Change::kUnusable, 1));
  EXPECT_FALSE(client_->usable());
  VESK_TESTING_ASSERT(remote_->come_back());
  ASSERT_TRUE(log_.wait_for(Change::kUsable, 2));
  EXPECT_TRUE(client_->usable());
  remote_->wait_for_listeners(kService, 1);  // registered again by libvesk
  // The whole sequence is compared, so a repeated change or a stray kAttemptFailed fails the test
  // as well.
  EXPECT_EQ(log_.changes(), (std::vector<Change>{Change::kUsable, Change::kRegistered,
                                                 Change::kUnusable, Change::kUsable}));
}

TEST_F(VendorClientTest, RefusedRestartLeavesTheServiceUsable) {
  start_usable();
  for (const auto why : {vesk::testing::Refusal::kDisabled, vesk::testing::Refusal::kInvalid}) {
    SCOPED_TRACE(static_cast<int>(why));
    VESK_TESTING_ASSERT(remote_->refuse_restarts(kService, why));
    EXPECT_EQ(client_->restart(), VESK_FAILURE);
    EXPECT_TRUE(client_->usable());
    // Read after restart() has returned, so the last entry is this round's request and its error
    // code must be this round's refusal.
    const std::vector<vesk::testing::Seen> seen = remote_->seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().what, What::kRestart);
    EXPECT_EQ(seen.back().result, 1u) << "refused";
    EXPECT_EQ(seen.back().error, static_cast<uint32_t>(why));
  }
  EXPECT_EQ(remote_->count(What::kIndication), 0u) << "nothing announced";
}

TEST_F(VendorClientTest, AcceptedRestartIsDownThenUp) {
  start_usable();
  VESK_TESTING_ASSERT(remote_->accept_restarts(kService, std::chrono::milliseconds(50)));
  EXPECT_EQ(client_->restart(), VESK_SUCCESS);
  // restart() succeeds on acceptance, which may come before the service has gone down and up, so
  // the test waits for the second kUsable before it compares the log.
  ASSERT_TRUE(log_.wait_for(Change::kUsable, 2));
  EXPECT_EQ(log_.changes(), (std::vector<Change>{Change::kUsable, Change::kRegistered,
                                                 Change::kUnusable, Change::kUsable}));
  remote_->wait_until_acknowledged();
}

TEST_F(VendorClientTest, HungServiceFailsTheCallWithinItsTimeOut) {
  start_usable();
  // Set before the hang so that both requests, the one that times out and the one after resume(),
  // are refused and neither takes the service down.
  VESK_TESTING_ASSERT(remote_->refuse_restarts(kService, vesk::testing::Refusal::kDisabled));
  VESK_TESTING_ASSERT(remote_->hang());
  EXPECT_EQ(client_->restart(), VESK_FRAMEWORK_ERROR) << "no answer within libvesk's time-out";
  VESK_TESTING_ASSERT(remote_->resume());
  EXPECT_EQ(client_->restart(), VESK_FAILURE) << "answered again once resumed";
  EXPECT_EQ(remote_->count(What::kRestart, kService), 2u) << "the stale request too";
}

}  // namespace
