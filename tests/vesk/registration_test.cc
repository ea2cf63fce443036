// SPDX-License-Identifier: Apache-2.0
// Listener registration: the messages, the results, the flag transitions and the log lines.
#include <cstring>
#include <string>

#include "fixture.h"

namespace {

using fake::Op;
using testing_support::HandleTest;
using testing_support::kInstance;
using testing_support::kService;
using testing_support::LogLine;

using Registration = HandleTest;
using Flags = std::pair<uint32_t, uint32_t>;

// No answer used with it carries this value, so an out parameter that still holds it was never
// written. Zero would not do, because a written state could be mistaken for the initial one.
constexpr uint32_t kUntouched = 0xA5A5A5A5u;
// The same line is expected for a failed register exchange and for a failed state query. The -5 at
// its end is the result the tests script for that exchange.
const std::string kSendFailed =
    std::string("Send reg msg failed for ") + kService + " :instance:74 rval:-5";

// Follows one first registration through the fake framework's record: a connect, then the error
// callback on the new client, then a single exchange over that client.
TEST_F(Registration, RegisterConnectsInstallsCallbacksAndAnswersTheState) {
  vesk_handle* h = alloc();
  zarn.answer(fake::state_answer(SERVREG_STATE_DOWN));
  uint32_t state = kUntouched;
  ASSERT_EQ(vesk_register(h, &state), VESK_SUCCESS);
  EXPECT_EQ(state, SERVREG_STATE_DOWN);
  EXPECT_EQ(h->curr_state, SERVREG_STATE_DOWN);
  EXPECT_EQ(flags(h), Flags(1, 1));

  const auto inits = zarn.calls(Op::kInit);
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].client->instance, kInstance);
  // Both callbacks must be installed with the handle as their data, since that pointer is how each
  // of them gets from a client's event back to its handle.
  EXPECT_EQ(inits[0].fn, reinterpret_cast<const void*>(&vesk_clnt_ind_cb));
  EXPECT_EQ(inits[0].data, h);
  EXPECT_EQ(inits[0].timeout_ms, 5000u);
  const auto err = zarn.calls(Op::kErrorCb);
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].fn, reinterpret_cast<const void*>(&root_pd_crash_handler));
  EXPECT_EQ(err[0].data, h);

  const auto syncs = zarn.calls(Op::kSync);
  ASSERT_EQ(syncs.size(), 1u) << "one exchange with debug off";
  EXPECT_EQ(syncs[0].msg_id, SERVREG_NOTIF_REGISTER_MSG_V01);
  EXPECT_EQ(syncs[0].client, inits[0].client);
  EXPECT_EQ(syncs[0].timeout_ms, 5000u);
  EXPECT_EQ(syncs[0].response_len, 16u);
  // Asserted rather than expected: the copy below reads sizeof(req) bytes from this buffer, so a
  // wrong size has to end the test first.
  ASSERT_EQ(syncs[0].request.size(), 66u);
  servreg_notif_register_req_v01 req;
  std::memcpy(&req, syncs[0].request.data(), sizeof(req));
  EXPECT_EQ(req.enable, 1);
  EXPECT_STREQ(req.service_name, kService);
  EXPECT_TRUE(log.lines().empty()) << "quiet with debug off";
}

// A completed exchange registers the handle even when the service refuses in its response. The
// state is judged apart from the refusal: it is passed on as it came, known or not, and an answer
// without one gives SERVREG_STATE_UNINIT.
TEST_F(Registration, AnswersCountWhateverTheyCarry) {
  struct Case {
    const char* why;
    servreg_notif_register_resp_v01 answer;
    uint32_t state;
  };
  servreg_notif_register_resp_v01 refused_up = fake::state_answer(SERVREG_STATE_UP);
  refused_up.resp = {1, 69};
  const Case cases[] = {
      {"no state in the answer", fake::stateless_answer(), SERVREG_STATE_UNINIT},
      {"a refusal with a state", refused_up, SERVREG_STATE_UP},
      {"a refusal without one", fake::stateless_answer(1), SERVREG_STATE_UNINIT},
      {"an unknown state", fake::state_answer(5), 5},
  };
  // Each case gets its own handle, so flags set by an earlier case cannot make a later one pass.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    vesk_handle* h = alloc();
    zarn.answer(c.answer);
    // Starts from the marker to prove that an answer without a state still writes the caller's
    // variable, unlike a failed call.
    uint32_t state = kUntouched;
    EXPECT_EQ(vesk_register(h, &state), VESK_SUCCESS);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(flags(h), Flags(1, 1));
  }
}

TEST_F(Registration, NullArgumentsAndFailuresLeaveTheStateAlone) {
  uint32_t state = kUntouched;
  EXPECT_EQ(vesk_register(nullptr, &state), VESK_INVALID_HANDLE);
  EXPECT_EQ(vesk_deregister(nullptr), VESK_INVALID_HANDLE);
  vesk_handle* h = alloc();
  // Fails one connect only. The handle stays usable afterwards, which the last register of this
  // test relies on.
  zarn.script_init(ZARN_ERR_TIMEOUT);
  EXPECT_EQ(vesk_register(h, &state), VESK_FRAMEWORK_ERROR);
  EXPECT_EQ(state, kUntouched);
  // Clearing the field makes both calls refuse the handle. It is set back below so that the final
  // register gets through.
  h->valid = 0;
  EXPECT_EQ(vesk_register(h, &state), VESK_INVALID_HANDLE);
  EXPECT_EQ(vesk_deregister(h), VESK_INVALID_HANDLE);
  h->valid = 1;
  EXPECT_EQ(state, kUntouched);
  // A caller that does not want the state passes null; registration happens all the same.
  EXPECT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);
  EXPECT_EQ(flags(h), Flags(1, 1));
}

// Every row of the handle's life through registration: the flags before, the call and what
// the framework does, the flags after, and what was connected and released.
TEST_F(Registration, FlagTransitions) {
  struct Case {
    const char* why;
    Flags before;
    bool enable;
    int32_t init_rc, send_rc;
    vesk_status result;
    Flags after;
    int connects, releases;
  };
  const Case cases[] = {
      {"fresh, connect fails", {0, 0}, true, -5, 0, VESK_FRAMEWORK_ERROR, {0, 0}, 0, 0},
      {"fresh, exchange fails", {0, 0}, true, 0, -5, VESK_FRAMEWORK_ERROR, {0, 0}, 1, 1},
      {"fresh, completes", {0, 0}, true, 0, 0, VESK_SUCCESS, {1, 1}, 1, 0},
      {"registered, again", {1, 1}, true, 0, 0, VESK_SUCCESS, {1, 1}, 0, 0},
      {"registered, again fails", {1, 1}, true, 0, -5, VESK_FRAMEWORK_ERROR, {0, 0}, 0, 1},
      {"registered, deregister fails", {1, 1}, false, 0, -5, VESK_FRAMEWORK_ERROR, {0, 0}, 0, 1},
      {"registered, deregister", {1, 1}, false, 0, 0, VESK_SUCCESS, {0, 0}, 0, 1},
      {"lost client, connect fails", {0, 1}, true, -5, 0, VESK_FRAMEWORK_ERROR, {0, 1}, 0, 0},
      {"lost client, exchange fails", {0, 1}, true, 0, -5, VESK_FRAMEWORK_ERROR, {0, 0}, 1, 1},
      {"lost client, registers", {0, 1}, true, 0, 0, VESK_SUCCESS, {1, 1}, 1, 0},
      // Its registration ended with the lost connection: nothing is sent, nothing connected.
      {"lost client, deregisters", {0, 1}, false, 0, 0, VESK_SUCCESS, {0, 0}, 0, 0},
      {"fresh, deregister sends nothing", {0, 0}, false, 0, 0, VESK_SUCCESS, {0, 0}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    vesk_handle* h = c.before == Flags(0, 0) ? alloc() : registered();
    if (c.before == Flags(0, 1)) leave_lost(h);
    fake::Client* before = client_of(h);
    zarn.reset();
    if (c.init_rc != 0) zarn.script_init(c.init_rc);
    if (c.send_rc != 0) zarn.script_sync(c.send_rc);
    EXPECT_EQ(c.enable ? vesk_register(h, nullptr) : vesk_deregister(h), c.result);
    EXPECT_EQ(flags(h), c.after);
    EXPECT_EQ(zarn.count(Op::kInit) - (c.init_rc != 0 ? 1 : 0), c.connects);
    EXPECT_EQ(zarn.count(Op::kErrorCb), c.connects);
    EXPECT_EQ(zarn.count(Op::kRelease), c.releases);
    if (c.before.first == 1 && c.after.first == 1) {
      EXPECT_EQ(client_of(h), before);
    }
    const bool nothing_to_undo = c.before != Flags(1, 1) && !c.enable;
    const bool sent = c.init_rc == 0 && !nothing_to_undo;
    EXPECT_EQ(zarn.count(Op::kSync), sent ? 1 : 0);
  }
}

TEST_F(Registration, DebugAddsAStateQueryAndItsLines) {
  vesk_handle* h = alloc(true);
  zarn.answer(fake::state_answer(SERVREG_STATE_UP));
  // Reports down where the registration reported up, so the check of curr_state can tell which of
  // the two answers was kept.
  servreg_notif_query_state_resp_v01 query = {};
  query.curr_state_valid = 1;
  query.curr_state = SERVREG_STATE_DOWN;
  zarn.answer(query);
  ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);
  EXPECT_EQ(zarn.sync_ids(), (std::vector<uint32_t>{0x20, 0x21}));
  EXPECT_EQ(h->curr_state, SERVREG_STATE_UP) << "the query changes nothing";
  EXPECT_EQ(zarn.calls(Op::kSync)[1].request.size(), 65u);
  EXPECT_STREQ(reinterpret_cast<const char*>(zarn.calls(Op::kSync)[1].request.data()), kService);
  EXPECT_EQ(
      log.lines(),
      (std::vector<LogLine>{
          {6, "vesk", "registration response:  enable=1, valid state=1 (state=0x1fffffff)"},
          {6, "vesk", std::string("PD ") + kService + " query state valid=1 state=0x0fffffff"}}));

  // Deregistration queries as well, before the client goes; a failed query is only logged.
  log.clear();
  zarn.reset();
  // Answers and failures are used up in the order they are queued: this one goes to the
  // deregistration, the -5 to the query after it. The result therefore stays VESK_SUCCESS.
  zarn.answer(fake::stateless_answer());
  zarn.script_sync(-5);
  EXPECT_EQ(vesk_deregister(h), VESK_SUCCESS);
  EXPECT_EQ(zarn.sync_ids(), (std::vector<uint32_t>{0x20, 0x21}));
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "registration response:  enable=0, valid state=0 (state=0x00000000)",
                             kSendFailed}));
  EXPECT_EQ(zarn.count(Op::kRelease), 1);
}

TEST_F(Registration, FailureLinesComeBeforeRegistrationFailed) {
  vesk_handle* h = alloc(true);
  zarn.script_init(-5);
  EXPECT_EQ(vesk_register(h, nullptr), VESK_FRAMEWORK_ERROR);
  EXPECT_EQ(log.lines(), (std::vector<LogLine>{{6, "vesk", "zarn_client_init_instance error : -5"},
                                               {6, "vesk", "registration failed"}}));
  // The failed connect produced no client, so there is nothing to release.
  EXPECT_EQ(zarn.count(Op::kRelease), 0);

  log.clear();
  zarn.script_sync(-5);
  EXPECT_EQ(vesk_register(h, nullptr), VESK_FRAMEWORK_ERROR);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{kSendFailed, "registration failed"}));

  // With debug off the same failures write nothing.
  vesk_handle* quiet = alloc(false);
  log.clear();
  // Both failures are queued at once. The first register uses up the connect failure and never
  // reaches an exchange; the second connects and meets the exchange failure.
  zarn.script_init(-5);
  zarn.script_sync(-5);
  EXPECT_EQ(vesk_register(quiet, nullptr), VESK_FRAMEWORK_ERROR);
  EXPECT_EQ(vesk_register(quiet, nullptr), VESK_FRAMEWORK_ERROR);
  EXPECT_TRUE(log.lines().empty());
}

// The second call sends the register message again over the existing client, and its answer
// replaces the state: down first, then up.
TEST_F(Registration, RegisteringTwiceConnectsOnceAndRefreshesTheState) {
  vesk_handle* h = alloc();
  zarn.answer(fake::state_answer(SERVREG_STATE_DOWN));
  zarn.answer(fake::state_answer(SERVREG_STATE_UP));
  uint32_t first = 0, second = 0;
  ASSERT_EQ(vesk_register(h, &first), VESK_SUCCESS);
  ASSERT_EQ(vesk_register(h, &second), VESK_SUCCESS);
  EXPECT_EQ(first, SERVREG_STATE_DOWN);
  EXPECT_EQ(second, SERVREG_STATE_UP);
  EXPECT_EQ(zarn.count(Op::kInit), 1);
  EXPECT_EQ(zarn.count(Op::kErrorCb), 1);
  // Two register messages and no 0x21 query, because debug is off for this handle.
  EXPECT_EQ(zarn.sync_ids(), (std::vector<uint32_t>{0x20, 0x20}));
}

}  // namespace
