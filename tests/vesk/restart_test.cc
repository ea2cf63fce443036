// SPDX-License-Identifier: Apache-2.0
// Restart requests: outcomes, their lines, and which client carries the request.
#include <cstring>
#include <string>

#include "fixture.h"

namespace {

using fake::Op;
using testing_support::HandleTest;
using testing_support::kService;
using testing_support::LogLine;

using Restart = HandleTest;

// Drives vesk_restart_pd against the scripted client double and checks the returned status, the
// log lines and the client calls it recorded. Results are scripted after zarn.reset(), because
// reset also empties the script queues. A registered handle has to send on its own client, while
// an unregistered one has to open a client for the request and release it again.
const std::string S(kService);

// Zeroes the whole record first, since the double copies it byte for byte into the caller's
// response. For example, answer(1, 69) is result 1 with error 69, the pair that the disabled case
// expects.
servreg_notif_restart_pd_resp_v01 answer(uint32_t result, uint32_t error) {
  servreg_notif_restart_pd_resp_v01 r;
  std::memset(&r, 0, sizeof(r));
  r.resp = {result, error};
  return r;
}

TEST_F(Restart, OutcomesAndTheirLines) {
  struct Case {
    const char* why;
    bool registered;
    int32_t send_rc;
    servreg_notif_restart_pd_resp_v01 resp;
    vesk_status result;
    std::vector<LogLine> lines;
  };
  const std::vector<LogLine> none;
  // The result is expected to decide before the error does: (2, 9) succeeds, while (1, 9) is
  // refused with the invalid handle line. A refusal with an error that has no line of its own,
  // such as (1, 5), still fails but logs nothing.
  const Case cases[] = {
      {"accepted",
       true,
       0,
       answer(0, 0),
       VESK_SUCCESS,
       {{4, "vesk", "PD " + S + " restart successful\n"}}},
      {"result 2 counts as accepted",
       false,
       0,
       answer(2, 9),
       VESK_SUCCESS,
       {{4, "vesk", "PD " + S + " restart successful\n"}}},
      {"refused: invalid handle",
       true,
       0,
       answer(1, 9),
       VESK_FAILURE,
       {{6, "vesk", "PD " + S + " restart PD inavlid handle\n"}}},
      {"refused: disabled",
       false,
       0,
       answer(1, 69),
       VESK_FAILURE,
       {{6, "vesk", "PD " + S + " restart PD disabled\n"}}},
      {"refused otherwise", false, 0, answer(1, 5), VESK_FAILURE, none},
      {"send failed",
       true,
       -6,
       answer(0, 0),
       VESK_FRAMEWORK_ERROR,
       {{6, "vesk", "Send restart PD reg msg failed for " + S + " :instance:74 rval:-6"}}},
      {"send failed on a temporary client",
       false,
       -6,
       answer(0, 0),
       VESK_FRAMEWORK_ERROR,
       {{6, "vesk", "Send restart PD reg msg failed for " + S + " :instance:74 rval:-6"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    vesk_handle* h = c.registered ? registered() : alloc();  // debug off: lines still written
    fake::Client* own = client_of(h);
    // Drops the calls and lines of the previous case and of this handle's setup, so the exact
    // counts below cover the restart alone.
    zarn.reset();
    log.clear();
    // A failed send is scripted without a record, so the response buffer stays untouched and the
    // status can come only from the -6.
    if (c.send_rc != 0) {
      zarn.script_sync(c.send_rc);
    } else {
      zarn.answer(c.resp);
    }
    EXPECT_EQ(vesk_restart_pd(h), c.result);
    EXPECT_EQ(log.lines(), c.lines);

    const auto syncs = zarn.calls(Op::kSync);
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0].msg_id, SERVREG_NOTIF_RESTART_PD_MSG_V01);
    EXPECT_EQ(syncs[0].request.size(), 65u);
    // The recorded request is the raw record, so this also proves that the name starts at byte 0
    // and is terminated.
    EXPECT_STREQ(reinterpret_cast<const char*>(syncs[0].request.data()), kService);
    EXPECT_EQ(syncs[0].response_len, 8u);
    EXPECT_EQ(syncs[0].timeout_ms, 5000u);
    EXPECT_EQ(zarn.count(Op::kErrorCb), 0);
    if (c.registered) {
      // The handle's own client carries the request and stays.
      EXPECT_EQ(syncs[0].client, own);
      EXPECT_EQ(zarn.count(Op::kInit), 0);
      EXPECT_EQ(zarn.count(Op::kRelease), 0);
      EXPECT_EQ(flags(h), std::make_pair(1u, 1u));
    } else {
      // A client for this request alone, released whatever the outcome.
      const auto inits = zarn.calls(Op::kInit);
      ASSERT_EQ(inits.size(), 1u);
      EXPECT_EQ(inits[0].fn, reinterpret_cast<const void*>(&vesk_clnt_ind_cb));
      // Indications on the temporary client arrive with the handle itself as their data, just as
      // on a lasting client.
      EXPECT_EQ(inits[0].data, h);
      EXPECT_EQ(syncs[0].client, inits[0].client);
      ASSERT_EQ(zarn.count(Op::kRelease), 1);
      EXPECT_EQ(zarn.calls(Op::kRelease)[0].client, inits[0].client);
      EXPECT_EQ(flags(h), std::make_pair(0u, 0u));
    }
  }
}

TEST_F(Restart, FailedTemporaryConnectSendsNothing) {
  for (const bool debug : {false, true}) {
    vesk_handle* h = alloc(debug);
    log.clear();
    zarn.reset();
    // The double hands out no client when a connect fails, so there is nothing to send on or to
    // release. The error line is expected only with debug on, unlike the send failure line above.
    zarn.script_init(ZARN_ERR_TIMEOUT);
    EXPECT_EQ(vesk_restart_pd(h), VESK_FRAMEWORK_ERROR);
    EXPECT_EQ(zarn.count(Op::kSync), 0);
    EXPECT_EQ(zarn.count(Op::kRelease), 0);
    const std::vector<LogLine> expected = {{6, "vesk", "zarn_client_init_instance error : -5"}};
    EXPECT_EQ(log.lines(), debug ? expected : std::vector<LogLine>());
  }
}

TEST_F(Restart, NullOrInvalidHandleIsRefused) {
  EXPECT_EQ(vesk_restart_pd(nullptr), VESK_INVALID_HANDLE);
  vesk_handle* h = alloc();
  h->valid = 0;
  EXPECT_EQ(vesk_restart_pd(h), VESK_INVALID_HANDLE);
  // Restored because the fixture still frees this handle in TearDown.
  h->valid = 1;
  EXPECT_TRUE(zarn.calls().empty());
}

TEST_F(Restart, IndicationOnTheTemporaryClientIsDropped) {
  vesk_handle* h = alloc(true);
  // The hook runs inside the send, before the answer, so the indication arrives while the
  // temporary client is still open. No answer is scripted, so the send returns 0 and leaves the
  // response as the caller prepared it.
  zarn.on_sync([&](const fake::Call& call) {
    zarn.indicate(call.client, fake::state_change(SERVREG_STATE_UP, kService, 1));
  });
  EXPECT_EQ(vesk_restart_pd(h), VESK_SUCCESS);
  EXPECT_TRUE(rec.states().empty());
  EXPECT_EQ(log.count("Unexpected notification for client watcher for pd " + S), 1);
  EXPECT_EQ(zarn.count(Op::kAsync), 0);
}

}  // namespace
