// SPDX-License-Identifier: Apache-2.0
// The kit against the library's own threads: handles freed while their recovery (or their
// deregistration by the library's thread) is still connecting, and the remote side destroyed at
// once. Those threads read the runtime directory at every connect, so the kit must never change
// the environment under them, and a connect begun for one remote side must never reach the next.
#include <gtest/gtest.h>
#include <vesk/testing.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "recorder.h"

extern "C" char** environ;

namespace {

using testing_support::StateRecorder;
using vesk::testing::RemoteSide;
using vesk::testing::What;

const std::string kService = "kit/race_pd";
constexpr uint32_t kInstance = 5;
constexpr int kHandles = 4;
constexpr int kRounds = 5;

vesk::testing::Options options() {
  vesk::testing::Options o;
  o.services = {{kService, SERVREG_STATE_UP}};
  o.instance = kInstance;
  o.on_failure = VESK_TESTING_GTEST_FAILURES;
  return o;
}

TEST(RemoteSideRace, HandlesFreedMidRecoveryThenTheRemoteSideDestroyedAtOnce) {
  char** const environment = environ;
  const char* const value = std::getenv("ZARN_RUNTIME_DIR");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    StateRecorder rec[kHandles];
    {
      RemoteSide remote(options());
      vesk_handle* h[kHandles];
      for (int i = 0; i < kHandles; ++i) {
        h[i] = vesk_alloc(kService.c_str(), "race", kInstance, StateRecorder::callback, &rec[i]);
        ASSERT_NE(h[i], nullptr);
        ASSERT_EQ(vesk_register(h[i], nullptr), VESK_SUCCESS);
      }
      EXPECT_EQ(std::getenv("ZARN_RUNTIME_DIR"), value) << "the environment was changed";
      VESK_TESTING_ASSERT(remote.crash());
      // Each recovery has begun once its down report is heard; half the handles are freed while
      // their attempts wait for a remote side that is gone, the rest once registered again, so
      // that the library's thread deregisters them while the remote side ends.
      for (int i = 0; i < kHandles; ++i) ASSERT_TRUE(rec[i].wait_for(1));
      for (int i = 0; i < kHandles / 2; ++i) EXPECT_EQ(vesk_free(h[i]), VESK_SUCCESS);
      VESK_TESTING_ASSERT(remote.come_back());
      for (int i = kHandles / 2; i < kHandles; ++i) {
        ASSERT_TRUE(rec[i].wait_for(2));
        EXPECT_EQ(vesk_free(h[i]), VESK_SUCCESS);
      }
    }
    EXPECT_EQ(environ, environment) << "the environment was changed";
    EXPECT_EQ(std::getenv("ZARN_RUNTIME_DIR"), value) << "the environment was changed";
  }
  RemoteSide next(options());
  EXPECT_EQ(next.count(What::kConnected), 0u) << "a freed handle's connect reached a later one";
}

}  // namespace
