// SPDX-License-Identifier: Apache-2.0
// Handles: what vesk_alloc keeps, what vesk_free does, and the per-handle debug switch.
#include <string>

#include "fixture.h"

namespace {

using fake::Op;
using testing_support::HandleTest;
using testing_support::kClient;
using testing_support::kService;
using testing_support::LogLine;
using testing_support::StateRecorder;

using Handles = HandleTest;

// Checks a handle from allocation to free, leaving the registration flow aside: the fields
// vesk_alloc fills, the arguments it refuses, the debug flag it reads, and the framework calls a
// free makes or leaves out. Handles come from the fixture or straight from vesk_alloc, and the
// cases then look at the handle's fields, the fake framework's recorded calls and the captured
// log. A client is looked up before the free, as the handle can't be asked after it.
TEST_F(Handles, EnabledAlways) {
  EXPECT_EQ(vesk_enabled(), 1);
  vesk_handle* h = alloc();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(vesk_enabled(), 1);
}

TEST_F(Handles, AllocKeepsArgumentsAndStartsUnconnected) {
  vesk_handle* h = vesk_alloc(kService, kClient, 9, StateRecorder::callback, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->valid, 1u);
  // (0, 0) is neither connected nor registered: the first connection is left to vesk_register.
  EXPECT_EQ(flags(h), std::make_pair(0u, 0u));
  EXPECT_STREQ(h->service_name, kService);
  EXPECT_STREQ(h->client_name, kClient);
  EXPECT_EQ(h->instance_id, 9u);
  EXPECT_EQ(h->cb_data, nullptr);  // a null callback data is accepted
  EXPECT_EQ(zarn.calls().size(), 0u) << "allocation talks to nobody";
  EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
}

TEST_F(Handles, AllocRefusesMissingArguments) {
  EXPECT_EQ(vesk_alloc(nullptr, kClient, 1, StateRecorder::callback, nullptr), nullptr);
  EXPECT_EQ(vesk_alloc(kService, nullptr, 1, StateRecorder::callback, nullptr), nullptr);
  // The handle taken for a null callback is released again (the leak checker sees it).
  EXPECT_EQ(vesk_alloc(kService, kClient, 1, nullptr, nullptr), nullptr);
}

// The two limits differ in kind: the service name identifies what is registered, so 63 characters
// pass and 64 are refused, while a client name of 100 characters is kept as its first 31.
TEST_F(Handles, ServiceNamesThatDoNotFitAreRefusedClientNamesCut) {
  struct Case {
    const char* why;
    size_t service_len, client_len, kept_client;
    bool refused;
  };
  const Case cases[] = {
      {"both fit whole", 63, 31, 31, false},
      {"a client name is only logged, so it is cut", 63, 100, 31, false},
      {"empty names", 0, 0, 0, false},
      {"a 64-character service would be registered under another name", 64, 31, 31, true},
      {"a long service name would follow its 63-character prefix", 200, 31, 31, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Debug is on for the refused cases, whose log line is part of what is checked; clearing the
    // log then drops the lines of the case before.
    testing_support::set_debug_property("true");
    log.clear();
    const std::string service(c.service_len, 's'), client(c.client_len, 'c');
    vesk_handle* h =
        vesk_alloc(service.c_str(), client.c_str(), 1, StateRecorder::callback, nullptr);
    if (c.refused) {
      EXPECT_EQ(h, nullptr);
      EXPECT_EQ(
          log.lines(),
          (std::vector<LogLine>{{6, "vesk", "Invalid service/client name passed to alloc fn"}}));
      continue;
    }
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(std::string(h->service_name), service);
    EXPECT_EQ(std::string(h->client_name), client.substr(0, c.kept_client));
    // The rest of the array must be zero to its end, not just the byte after the name.
    for (size_t i = c.service_len; i < sizeof(h->service_name); ++i) {
      ASSERT_EQ(h->service_name[i], '\0') << i;
    }
    for (size_t i = c.kept_client; i < sizeof(h->client_name); ++i) {
      ASSERT_EQ(h->client_name[i], '\0') << i;
    }
    EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
  }
}

TEST_F(Handles, OnlyTheExactValueTrueSwitchesDebugOn) {
  const struct {
    const char* value;
    uint32_t debug;
  } cases[] = {{"true", 1},  {"false", 0},  {"TRUE", 0},  {"True", 0}, {" true", 0},
               {"true ", 0}, {"true\n", 0}, {"truee", 0}, {"", 0},     {"1", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("value '") + c.value + "'");
    // The property is read during vesk_alloc, so it has to be set before it.
    testing_support::set_debug_property(c.value);
    vesk_handle* h = vesk_alloc(kService, kClient, 1, StateRecorder::callback, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->debug, c.debug);
    EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
  }
}

TEST_F(Handles, FreeRefusesNullAndInvalid) {
  EXPECT_EQ(vesk_free(nullptr), VESK_INVALID_HANDLE);
  vesk_handle* h = alloc();
  // Clearing valid by hand gives an invalid handle whose memory is still there to read; it is set
  // again below, as the refused free left the handle allocated.
  h->valid = 0;
  EXPECT_EQ(vesk_free(h), VESK_INVALID_HANDLE);
  h->valid = 1;
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Handles, FreeOfUnregisteredHandleMakesNoFrameworkCall) {
  vesk_handle* h = alloc(true);
  forget(h);
  EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
  EXPECT_TRUE(zarn.calls().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Handles, FreeDeregistersARegisteredHandleEvenWhenThatFails) {
  // Zero lets the deregistration succeed, the second value makes it time out; the free reports
  // success and releases the client once in both.
  for (const int32_t send_rc : {0, ZARN_ERR_TIMEOUT}) {
    SCOPED_TRACE(send_rc);
    vesk_handle* h = registered(true);
    forget(h);
    fake::Client* c = client_of(h);
    zarn.script_sync(send_rc);
    // The deregistration is the library thread's; the caller does not wait for it.
    EXPECT_EQ(free_and_settle(h), VESK_SUCCESS);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().front(),
              (testing_support::LogLine{6, "vesk", "Handle is still registered with ZARN server"}));
    const auto syncs = zarn.calls(Op::kSync);
    ASSERT_FALSE(syncs.empty());
    // Deregistering uses the register message with enable 0; enable is the record's first byte,
    // hence request[0].
    EXPECT_EQ(syncs[0].msg_id, SERVREG_NOTIF_REGISTER_MSG_V01);
    EXPECT_EQ(syncs[0].request[0], 0) << "enable 0";
    ASSERT_EQ(zarn.count(Op::kRelease), 1);
    EXPECT_EQ(zarn.calls(Op::kRelease)[0].client, c);
    EXPECT_TRUE(c->released);
  }
}

}  // namespace
