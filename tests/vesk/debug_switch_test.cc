// SPDX-License-Identifier: Apache-2.0
// The process-wide debug switch: off until an allocation reads "true", then on for good. It
// is one sequence in a program of its own, as nothing switches it back.
#include "fixture.h"

namespace {

using testing_support::LogCapture;
using testing_support::set_debug_property;
using testing_support::StateRecorder;

const char* const kNoName = "Invalid service/client name passed to alloc fn";
const char* const kNoCallback = "Invalid callback function passed to alloc fn";

TEST(DebugSwitch, TurnsOnAtTheFirstTrueAndStaysOn) {
  LogCapture log;
  set_debug_property("false");
  EXPECT_EQ(vesk_alloc(nullptr, "c", 1, StateRecorder::callback, nullptr), nullptr);
  EXPECT_EQ(vesk_alloc("s", "c", 1, nullptr, nullptr), nullptr);
  EXPECT_TRUE(log.lines().empty()) << "no line while the switch is off";

  set_debug_property("true");
  EXPECT_EQ(vesk_alloc(nullptr, "c", 1, StateRecorder::callback, nullptr), nullptr);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], (testing_support::LogLine{6, "vesk", kNoName}));
  vesk_handle* first = vesk_alloc("s", "c", 1, StateRecorder::callback, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->debug, 1u);

  // The property is off again: new handles are quiet, the process-wide lines are not.
  set_debug_property("false");
  log.clear();
  vesk_handle* second = vesk_alloc("s", "c", 1, StateRecorder::callback, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->debug, 0u);
  EXPECT_EQ(vesk_alloc("s", "c", 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(vesk_alloc("s", nullptr, 1, StateRecorder::callback, nullptr), nullptr);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{kNoCallback, kNoName}));

  EXPECT_EQ(vesk_free(first), VESK_SUCCESS);
  EXPECT_EQ(vesk_free(second), VESK_SUCCESS);
}

}  // namespace
