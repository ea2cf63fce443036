// SPDX-License-Identifier: Apache-2.0
// The follower against the test kit's remote side: services that go down and come back each
// on their own and all at once, a consumer that reads nothing while 100 000 changes go by, a
// service added before the remote side exists, and removals racing the events.
#include <gtest/gtest.h>
#include <vesk/testing.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "follow_loop.h"

namespace {

using vesk::testing::Options;
using vesk::testing::RemoteSide;
using vesk::testing::What;

constexpr uint32_t kInstance = 1;

Options serving(const std::vector<std::string>& names) {
  Options o;
  for (const std::string& n : names) o.services.emplace_back(n, SERVREG_STATE_UP);
  o.instance = kInstance;
  o.on_failure = VESK_TESTING_GTEST_FAILURES;
  return o;
}

// Down reports the service sent to listeners of this service, as the remote side saw them.
uint32_t downs_sent(const std::vector<vesk::testing::Seen>& seen, const std::string& service) {
  uint32_t n = 0;
  for (const vesk::testing::Seen& s : seen) {
    n += s.what == What::kIndication && s.status == 0 && s.service == service &&
         s.state == SERVREG_STATE_DOWN;
  }
  return n;
}

TEST(Follow, ServicesGoDownAndComeBackOnTheirOwnAndTogether) {
  const std::vector<std::string> names = {"follow/a_pd", "follow/b_pd", "follow/c_pd"};
  RemoteSide remote(serving(names));
  FollowLoop loop;
  std::vector<int32_t> ids;
  for (const std::string& n : names) ids.push_back(loop.add(n.c_str(), kInstance));
  for (int32_t id : ids) ASSERT_TRUE(loop.wait_for_state(id, SERVREG_STATE_UP, 0));
  EXPECT_FALSE(loop.readable()) << "nothing is pending once every event is taken";

  // b goes down and up, c goes down: a hears nothing.
  ASSERT_TRUE(remote.set_state(names[1], SERVREG_STATE_DOWN));
  ASSERT_TRUE(remote.set_state(names[1], SERVREG_STATE_UP));
  ASSERT_TRUE(remote.set_state(names[2], SERVREG_STATE_DOWN));
  ASSERT_TRUE(loop.wait_for_state(ids[1], SERVREG_STATE_UP, 1));
  ASSERT_TRUE(loop.wait_for_state(ids[2], SERVREG_STATE_DOWN, 1));
  EXPECT_EQ(loop.count(ids[0], VESK_FOLLOW_STATE), 1u) << "a heard of another service's change";

  // The remote side is lost: each service is down once more, then back in its own state.
  ASSERT_TRUE(remote.set_state(names[2], SERVREG_STATE_UP));
  ASSERT_TRUE(loop.wait_for_state(ids[2], SERVREG_STATE_UP, 1));
  ASSERT_TRUE(remote.crash());
  ASSERT_TRUE(remote.set_state(names[0], SERVREG_STATE_UNINIT));
  ASSERT_TRUE(remote.come_back());
  ASSERT_TRUE(loop.wait_for_state(ids[1], SERVREG_STATE_UP, 2));
  ASSERT_TRUE(loop.wait_for_state(ids[2], SERVREG_STATE_UP, 2));
  // libvesk reports a recovery's up only; a service that comes back in another state says so
  // by its next change.
  ASSERT_TRUE(remote.set_state(names[0], SERVREG_STATE_UP));
  ASSERT_TRUE(loop.wait_for_state(ids[0], SERVREG_STATE_UP, 1));
  for (const vesk_follow_event& e : loop.events) EXPECT_EQ(e.kind, VESK_FOLLOW_STATE);

  // Closing deregisters every service before it returns.
  loop.close();
  for (const std::string& n : names) {
    EXPECT_EQ(remote.listeners(n), 0u) << n;
    EXPECT_EQ(remote.count(What::kDeregister, n), 1u) << n;
  }
}

TEST(Follow, StalledConsumerSeesTheLastStateAndEveryOutage) {
  constexpr int kServices = 10;
  constexpr int kChanges = 100000;
  std::vector<std::string> names;
  for (int i = 0; i < kServices; ++i) names.push_back("follow/stall_" + std::to_string(i));
  RemoteSide remote(serving(names));
  FollowLoop loop;
  std::vector<int32_t> ids;
  for (const std::string& n : names) ids.push_back(loop.add(n.c_str(), kInstance));
  for (int32_t id : ids) ASSERT_TRUE(loop.wait_for_state(id, SERVREG_STATE_UP, 0));
  for (const std::string& n : names) ASSERT_TRUE(remote.wait_for_listeners(n, 1));
  loop.events.clear();

  // Each service cycles through down, up, uninit and an unknown value; the consumer reads
  // nothing until every change has been acknowledged.
  const uint32_t cycle[] = {SERVREG_STATE_DOWN, SERVREG_STATE_UP, SERVREG_STATE_UNINIT, 5};
  std::vector<uint32_t> last(kServices);
  for (int i = 0; i < kChanges; ++i) {
    const int s = i % kServices;
    last[s] = cycle[(i / kServices + s) % 4];
    ASSERT_TRUE(remote.set_state(names[s], last[s])) << i;
  }
  ASSERT_TRUE(remote.wait_until_acknowledged());
  const auto seen = remote.seen();
  size_t sent = 0, acked = 0;
  for (const auto& s : seen) {
    sent += s.what == What::kIndication && s.status == 0;
    acked += s.what == What::kAck && s.matched;
  }
  EXPECT_EQ(sent, acked) << "every change sent was acknowledged";
  EXPECT_GE(sent, static_cast<size_t>(kChanges));

  // One event per service, with its last state and every down it was sent.
  ASSERT_TRUE(loop.readable());
  ASSERT_TRUE(loop.drain());
  ASSERT_EQ(loop.events.size(), static_cast<size_t>(kServices));
  for (int s = 0; s < kServices; ++s) {
    SCOPED_TRACE(names[s]);
    const vesk_follow_event& e = loop.last.at(ids[s]);
    EXPECT_EQ(e.state, last[s]);
    EXPECT_EQ(e.downs, downs_sent(seen, names[s]));
    EXPECT_EQ(e.downs, static_cast<uint32_t>(kChanges / kServices / 4));
  }
  EXPECT_FALSE(loop.readable());
}

TEST(Follow, ServiceAddedBeforeItExists) {
  Options o = serving({"follow/late_pd"});
  o.serving = false;
  RemoteSide remote(o);
  FollowLoop loop;
  const int32_t late = loop.add("follow/late_pd", kInstance);
  // Ten services of instances that nobody serves stay absent throughout.
  std::vector<int32_t> absent;
  for (uint32_t i = 0; i < 10; ++i) {
    absent.push_back(loop.add(("follow/absent_" + std::to_string(i)).c_str(), 100 + i));
  }
  ASSERT_TRUE(loop.wait_until([&] {
    for (int32_t id : absent) {
      if (loop.count(id, VESK_FOLLOW_UNREACHABLE) == 0) return false;
    }
    return loop.count(late, VESK_FOLLOW_UNREACHABLE) == 1;
  }));
  const vesk_follow_event first = loop.last.at(late);
  EXPECT_EQ(first.state, SERVREG_STATE_UNINIT);
  EXPECT_EQ(first.downs, 0u);

  ASSERT_TRUE(remote.come_back());
  ASSERT_TRUE(loop.wait_for_state(late, SERVREG_STATE_UP, 0));
  EXPECT_EQ(remote.count(What::kRegister, "follow/late_pd"), 1u);
  // Unreachable is said once per service, however many attempts fail.
  loop.drain();
  for (int32_t id : absent) {
    EXPECT_EQ(loop.count(id, VESK_FOLLOW_UNREACHABLE), 1u);
    EXPECT_EQ(loop.count(id, VESK_FOLLOW_STATE), 0u);
  }
  EXPECT_EQ(loop.count(late, VESK_FOLLOW_UNREACHABLE), 1u);
}

TEST(Follow, RemovalRacesEvents) {
  const std::vector<std::string> names = {"follow/r0_pd", "follow/r1_pd", "follow/r2_pd",
                                          "follow/r3_pd"};
  RemoteSide remote(serving(names));
  FollowLoop loop;
  std::vector<int32_t> ids;
  for (const std::string& n : names) ids.push_back(loop.add(n.c_str(), kInstance));
  for (int32_t id : ids) ASSERT_TRUE(loop.wait_for_state(id, SERVREG_STATE_UP, 0));

  // One thread announces changes to every service while this one removes and adds them again
  // and takes events: no event of a removed id may come after its removal (ids are never
  // reused, so any later event of one is a fault).
  std::atomic<bool> stop{false};
  std::thread announcer([&] {
    for (uint32_t i = 0; !stop.load(); ++i) {
      if (!remote.set_state(names[i % names.size()],
                            i % 2 ? SERVREG_STATE_UP : SERVREG_STATE_DOWN)) {
        return;
      }
    }
  });
  std::set<int32_t> removed;
  for (int round = 0; round < 40; ++round) {
    const size_t k = round % ids.size();
    loop.drain();
    ASSERT_EQ(vesk_follow_remove(loop.follower(), ids[k]), VESK_FOLLOW_OK);
    removed.insert(ids[k]);
    EXPECT_EQ(vesk_follow_remove(loop.follower(), ids[k]), VESK_FOLLOW_UNKNOWN);
    const size_t before = loop.events.size();
    loop.drain();
    for (size_t i = before; i < loop.events.size(); ++i) {
      ASSERT_EQ(removed.count(loop.events[i].id), 0u)
          << "an event of removed id " << loop.events[i].id;
    }
    ids[k] = loop.add(names[k].c_str(), kInstance);
    ASSERT_TRUE(loop.wait_until([&] { return loop.last.count(ids[k]) == 1; }));
  }
  stop = true;
  announcer.join();
  loop.close();
  for (const std::string& n : names) EXPECT_EQ(remote.listeners(n), 0u) << n;
}

TEST(Follow, AddAndRemoveRefuseWhatTheyCannotDo) {
  RemoteSide remote(serving({"follow/x_pd"}));
  FollowLoop loop;
  const int32_t id = loop.add("follow/x_pd", kInstance);
  int32_t other = -1;
  EXPECT_EQ(vesk_follow_add(loop.follower(), "follow/x_pd", kInstance, &other), VESK_FOLLOW_EXISTS);
  EXPECT_EQ(other, -1) << "written on failure";
  // The same name at another instance is another service.
  EXPECT_EQ(vesk_follow_add(loop.follower(), "follow/x_pd", kInstance + 1, &other), VESK_FOLLOW_OK);
  EXPECT_NE(other, id);
  EXPECT_EQ(vesk_follow_remove(loop.follower(), other + 1), VESK_FOLLOW_UNKNOWN);
  EXPECT_EQ(vesk_follow_remove(loop.follower(), 0), VESK_FOLLOW_UNKNOWN);
  EXPECT_EQ(vesk_follow_remove(loop.follower(), -1), VESK_FOLLOW_UNKNOWN);
  ASSERT_TRUE(loop.wait_for_state(id, SERVREG_STATE_UP, 0));
}

}  // namespace
