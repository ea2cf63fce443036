// SPDX-License-Identifier: Apache-2.0
// State-change indications: which reach the user, what is logged, and the acknowledgement.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../support/gate.h"
#include "fixture.h"
#include "zarn/zarn_codec.h"

namespace {

using fake::Op;
using testing_support::HandleTest;
using testing_support::kClient;
using testing_support::kService;
using testing_support::LogLine;

using Indications = HandleTest;

// Feeds state-change indications to a handle through the fake framework and follows them out
// again: to the user's callback, the log and the acknowledgement. An indication passes a check of
// its arguments, the decoder and the check that its client is the handle's current one; what gets
// through is delivered first and acknowledged after, on the same client, with its own name and
// transaction id. The cases stop it at different stages and look at which later effects are
// missing. The expected log lines are built from S and C.
const std::string S(kService);
const std::string C(kClient);

// The fake records a request as the caller's record, not its encoding, so the bytes copy straight
// back into the struct.
servreg_notif_state_ack_req_v01 ack_of(const fake::Call& call) {
  servreg_notif_state_ack_req_v01 ack;
  EXPECT_EQ(call.request.size(), sizeof(ack));
  std::memcpy(&ack, call.request.data(), sizeof(ack));
  return ack;
}

bool is_ack(const fake::Call& k) {
  return k.op == Op::kAsync && k.msg_id == SERVREG_NOTIF_STATE_ACK_MSG_V01;
}

// The indication of transaction txn was acknowledged once, on client c, before c's release.
void expect_acked_before_release(const std::vector<fake::Call>& calls, fake::Client* c,
                                 uint16_t txn) {
  const auto ack = std::find_if(calls.begin(), calls.end(), is_ack);
  const auto release = std::find_if(calls.begin(), calls.end(),
                                    [](const fake::Call& k) { return k.op == Op::kRelease; });
  ASSERT_NE(ack, calls.end());
  ASSERT_NE(release, calls.end());
  EXPECT_EQ(ack->client, c);
  EXPECT_EQ(ack_of(*ack).transaction_id, txn);
  EXPECT_EQ(release->client, c);
  EXPECT_LT(ack, release);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), is_ack), 1);
}

TEST_F(Indications, DeliveredThenAcknowledgedOnTheClientItCameOn) {
  vesk_handle* h = registered();
  fake::Client* c = client_of(h);
  zarn.indicate(c, fake::state_change(SERVREG_STATE_DOWN, kService, 0x00FF));
  EXPECT_EQ(rec.states(), (std::vector<uint32_t>{SERVREG_STATE_DOWN}));
  const auto acks = zarn.calls(Op::kAsync);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].client, c);
  EXPECT_EQ(acks[0].msg_id, SERVREG_NOTIF_STATE_ACK_MSG_V01);
  // Eight bytes is the size of the acknowledgement's response record.
  EXPECT_EQ(acks[0].response_len, 8u);
  EXPECT_NE(acks[0].fn, nullptr);
  const auto ack = ack_of(acks[0]);
  EXPECT_STREQ(ack.service_name, kService);
  EXPECT_EQ(ack.transaction_id, 0x00FF);
  EXPECT_TRUE(log.lines().empty()) << "quiet with debug off";
  EXPECT_EQ(h->curr_state, SERVREG_STATE_UP) << "an indication never changes curr_state";

  // Repeats are not filtered; every acknowledgement's answer lands in the same buffer.
  zarn.indicate(c, fake::state_change(SERVREG_STATE_DOWN, kService, 2));
  EXPECT_EQ(rec.states().size(), 2u);
  ASSERT_EQ(zarn.count(Op::kAsync), 2);
  EXPECT_EQ(zarn.calls(Op::kAsync)[1].response, acks[0].response);

  // A client that is not the handle's own (one that was replaced, or connected for a single
  // request) delivers nothing: its news could otherwise reach the user out of order.
  fake::Client other;
  // With the handle's own callback and data copied over, the indication does reach the library
  // with the right handle; only the client it comes on differs.
  other.ind_cb = c->ind_cb;
  other.ind_data = c->ind_data;
  zarn.indicate(&other, fake::state_change(SERVREG_STATE_UP, kService, 3));
  EXPECT_EQ(rec.states().size(), 2u);
  EXPECT_EQ(zarn.count(Op::kAsync), 2);
}

// The state is printed unsigned and in decimal, the transaction id in hex: 0x80000001 gives
// 2147483649 and 0x00FF gives ff.
TEST_F(Indications, StateLinesWithDebug) {
  struct Case {
    uint32_t state;
    LogLine line;
  };
  const Case cases[] = {
      {SERVREG_STATE_DOWN, {4, "vesk", C + " received DOWN state transition for " + S}},
      {SERVREG_STATE_UNINIT, {4, "vesk", C + " received UNINITIALIZED state ind for " + S}},
      {SERVREG_STATE_UP, {4, "vesk", C + " recieved UP state transition for " + S}},
      {5, {6, "vesk", C + " : unrecognized state for " + S + ": 5"}},
      {0x80000001u, {6, "vesk", C + " : unrecognized state for " + S + ": 2147483649"}},
  };
  vesk_handle* h = registered(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    log.clear();
    zarn.indicate(client_of(h), fake::state_change(c.state, kService, 0x00FF));
    EXPECT_EQ(rec.states().back(), c.state);
    // Comparing the whole list fixes the order as well, and that no further line is written.
    EXPECT_EQ(
        log.lines(),
        (std::vector<LogLine>{
            {4, "vesk",
             "Calling cb func for " + C + " for service " + S +
                 " state: " + std::to_string(c.state) + " id:ff"},
            c.line,
            {4, "vesk", C + " returned from callback function"},
            {4, "vesk", "Client " + C + " successfully handled state change ind for " + S + "."}}));
  }
  EXPECT_EQ(zarn.count(Op::kAsync), 5) << "unknown states are acknowledged too";
}

TEST_F(Indications, DroppedSilently) {
  // Debug is on, so an empty log means the indication was dropped before anything is logged, not
  // that logging was off.
  vesk_handle* h = registered(true);
  fake::Client* c = client_of(h);
  uint8_t wire[128];
  uint32_t len = 0;
  const auto rec_in = fake::state_change(SERVREG_STATE_UP, kService, 1);
  // A well-formed message, so that the drops below are due to the argument changed in the call and
  // not to the bytes.
  ASSERT_EQ(zarn_encode(&servreg_notif_zarn_idl_service_object_v01, ZARN_KIND_INDICATION, 0x22,
                        &rec_in, sizeof(rec_in), wire, sizeof(wire), &len),
            0);
  // In turn: no handle, no message bytes, and a handle no longer marked valid.
  vesk_clnt_ind_cb(reinterpret_cast<zarn_client_type>(c), 0x22, wire, len, nullptr);
  vesk_clnt_ind_cb(reinterpret_cast<zarn_client_type>(c), 0x22, nullptr, len, h);
  h->valid = 0;
  vesk_clnt_ind_cb(reinterpret_cast<zarn_client_type>(c), 0x22, wire, len, h);
  h->valid = 1;
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(rec.states().empty());
  EXPECT_TRUE(zarn.calls().empty()) << "not even a decode";
}

TEST_F(Indications, UndecodableIsDroppedWithOneLine) {
  struct Case {
    const char* why;
    uint32_t msg_id;
    std::vector<uint8_t> wire;
  };
  // The first message announces 4 value bytes after its type and length but has only one; the
  // third is a well-formed common response, wrong only in kind.
  const Case cases[] = {
      {"truncated TLV", 0x22, {0x01, 0x04, 0x00, 0xFF}},
      {"empty", 0x22, {}},
      {"a register response is not an indication", 0x20, {0x02, 0x04, 0, 0, 0, 0, 0}},
  };
  for (const bool debug : {true, false}) {
    vesk_handle* h = registered(debug);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.why << (debug ? " debug" : " quiet"));
      log.clear();
      // Starting from an empty record lets the counts below be exact for one indication.
      zarn.reset();
      // data() of an empty vector may be null, and a null message is dropped before the decoder.
      // Pointing at a real byte with length 0 keeps this case on the decoding path.
      const uint8_t none = 0;
      zarn.indicate_raw(client_of(h), c.msg_id, c.wire.empty() ? &none : c.wire.data(),
                        static_cast<uint32_t>(c.wire.size()));
      ASSERT_EQ(zarn.count(Op::kDecode), 1);
      EXPECT_EQ(zarn.calls(Op::kDecode)[0].msg_id, c.msg_id) << "the id goes to the decoder";
      EXPECT_EQ(zarn.count(Op::kAsync), 0);
      if (debug) {
        EXPECT_EQ(log.lines(),
                  (std::vector<LogLine>{
                      {6, "vesk", "Failed to decode state change message for(" + C + ")"}}));
      } else {
        EXPECT_TRUE(log.lines().empty());
      }
    }
  }
  EXPECT_TRUE(rec.states().empty());
}

TEST_F(Indications, OnlyTheHandlesOwnRegisteredOrRegisteringClientCounts) {
  // (0, 1): the lost client was dropped and no new one is there yet: unexpected.
  vesk_handle* h = registered(true);
  // Fetched first: after leave_lost the handle no longer has this client to look up.
  fake::Client* lost = client_of(h);
  leave_lost(h);
  log.clear();
  zarn.reset();
  zarn.indicate(lost, fake::state_change(SERVREG_STATE_UP, kService, 1));
  EXPECT_EQ(log.lines(),
            (std::vector<LogLine>{
                {6, "vesk", "Unexpected notification for client " + C + " for pd " + S}}));
  EXPECT_EQ(zarn.count(Op::kAsync), 0);
  EXPECT_TRUE(rec.states().empty());

  // (1, 0): connected, the register exchange in flight. The service indicates only on a
  // connection it has registered, so the indication is heard and acknowledged, and it is newer
  // than the answer, which vesk_register then gives up for it.
  vesk_handle* fresh = alloc();
  zarn.reset();
  // The hook indicates down from inside the register exchange, before vesk_register has the answer
  // up. The caller then gets down, both in state and in curr_state.
  zarn.on_sync([&](const fake::Call& call) {
    if (call.msg_id == SERVREG_NOTIF_REGISTER_MSG_V01) {
      zarn.indicate(call.client, fake::state_change(SERVREG_STATE_DOWN, kService, 2));
    }
  });
  zarn.answer(fake::state_answer(SERVREG_STATE_UP));
  uint32_t state = 0;
  ASSERT_EQ(vesk_register(fresh, &state), VESK_SUCCESS);
  EXPECT_EQ(state, SERVREG_STATE_DOWN);
  EXPECT_EQ(fresh->curr_state, SERVREG_STATE_DOWN);
  EXPECT_EQ(rec.states(), (std::vector<uint32_t>{SERVREG_STATE_DOWN}));
  EXPECT_EQ(zarn.count(Op::kAsync), 1);
}

TEST_F(Indications, AcknowledgementCarriesTheIndicationsOwnName) {
  vesk_handle* h = registered(true);
  // 64 characters is one more than vesk_alloc accepts, so this can't be the handle's own name;
  // cutting or replacing it would show in the acknowledgement.
  const std::string long_name(64, 'z');
  zarn.indicate(client_of(h), fake::state_change(SERVREG_STATE_UP, long_name.c_str(), 9));
  ASSERT_EQ(zarn.count(Op::kAsync), 1);
  const auto ack = ack_of(zarn.calls(Op::kAsync)[0]);
  EXPECT_EQ(std::string(ack.service_name), long_name) << "whole, 64 characters";
  EXPECT_EQ(ack.service_name[64], '\0');
  EXPECT_EQ(ack.transaction_id, 9);
  EXPECT_EQ(rec.states().size(), 1u) << "another name is still delivered";
  for (const LogLine& l : log.lines()) {
    EXPECT_EQ(l.text.find(long_name), std::string::npos) << "logs name the handle's service";
  }
}

TEST_F(Indications, FailedAcknowledgementIsLoggedOnceAndNotRetried) {
  vesk_handle* h = registered(true);
  // The scripted failure meets the first acknowledgement only. The second indication then shows
  // that the handle still works after it.
  zarn.script_async(ZARN_ERR_SERVICE_LOST);
  zarn.indicate(client_of(h), fake::state_change(SERVREG_STATE_UP, kService, 1));
  EXPECT_EQ(log.count("cb ack failed: zarn send msg returned err: -6"), 1);
  EXPECT_EQ(zarn.count(Op::kAsync), 1);
  log.clear();
  zarn.indicate(client_of(h), fake::state_change(SERVREG_STATE_DOWN, kService, 2));
  EXPECT_EQ(zarn.count(Op::kAsync), 2);
  EXPECT_EQ(log.count("Client " + C + " successfully handled state change ind for " + S + "."), 1);
  EXPECT_EQ(rec.states().size(), 2u);
}

// A callback that deregisters its handle leaves it without a client of its own, yet the
// indication it heard is acknowledged on the client it came on, before that client goes.
TEST_F(Indications, AcknowledgedOnItsOwnClientAfterADeregistrationInsideTheCallback) {
  vesk_handle* h = registered();
  fake::Client* c = client_of(h);
  vesk_status dereg = -1;
  rec.on_state([&](uint32_t) { dereg = vesk_deregister(h); });
  pin(h);
  zarn.indicate(c, fake::state_change(SERVREG_STATE_DOWN, kService, 9));
  EXPECT_EQ(dereg, VESK_SUCCESS);
  unpin(h);  // the library's thread has deregistered and released the client
  const auto calls = zarn.calls();
  expect_acked_before_release(calls, c, 9);
}

// An indication that arrives while vesk_free deregisters is not delivered, but it is
// acknowledged on its client, whose release waits for that. The indication comes on another
// thread during the free's exchange; a missing acknowledgement stops the program at once, as
// the free would wait for it forever.
TEST_F(Indications, ArrivingDuringFreeIsAcknowledgedNotDelivered) {
  vesk_handle* h = registered();
  forget(h);
  fake::Client* c = client_of(h);
  zarn.on_sync([&](const fake::Call&) {
    std::thread([&] {
      zarn.indicate(c, fake::state_change(SERVREG_STATE_UP, kService, 7));
    }).join();
    const auto calls = zarn.calls();
    if (std::none_of(calls.begin(), calls.end(), is_ack)) {
      std::fprintf(stderr, "an indication that arrived during vesk_free was not acknowledged\n");
      std::abort();
    }
  });
  EXPECT_EQ(free_and_settle(h), VESK_SUCCESS);
  EXPECT_TRUE(rec.states().empty()) << "nothing delivered once the free has begun";
  const auto calls = zarn.calls();
  expect_acked_before_release(calls, c, 7);
}

// The library's thread releases a client that a callback left it only once that callback's
// acknowledgement has gone out, whatever else wakes it meanwhile. The callback frees its handle
// and stays; once the thread has sent the deregistration and waits, the test wakes it for
// nothing, and the thread must wait again rather than release.
TEST_F(Indications, AReleaseWaitsForTheAcknowledgementThroughAnUnrelatedWakeUp) {
  vesk_handle* h = registered();
  forget(h);
  fake::Client* c = client_of(h);
  test_gate::Gate gate;
  rec.on_state([&](uint32_t) {
    EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
    gate.park();
  });
  std::atomic<bool> deregistered{false};
  uint64_t waits_at_dereg = 0;
  zarn.on_sync([&](const fake::Call&) {
    vesk::MutexLock lock(h->core.mu);
    waits_at_dereg = h->core.waits;
    deregistered = true;
  });
  pin(h);
  std::thread framework(
      [&] { zarn.indicate(c, fake::state_change(SERVREG_STATE_DOWN, kService, 5)); });
  ASSERT_TRUE(gate.wait_entered());
  // Until the thread waits after its deregistration, then once more after a wake-up for
  // nothing (or, without a new check, has released the client).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const auto wait_for = [&](auto done) {
    bool ok = false;
    while (!ok && std::chrono::steady_clock::now() < deadline) {
      ok = done();
      std::this_thread::yield();
    }
    return ok;
  };
  uint64_t seen = 0;
  const bool waiting = wait_for([&] {
    vesk::MutexLock lock(h->core.mu);
    seen = h->core.waits;
    return deregistered && seen > waits_at_dereg;
  });
  {
    vesk::MutexLock lock(h->core.mu);
    h->core.cv.notify_all();
  }
  const bool settled = wait_for([&] {
    vesk::MutexLock lock(h->core.mu);
    return zarn.count(Op::kRelease) > 0 || h->core.waits > seen;
  });
  EXPECT_EQ(zarn.count(Op::kRelease), 0) << "released before the acknowledgement";
  gate.release();
  framework.join();
  EXPECT_TRUE(waiting && settled);
  unpin(h);
  const auto calls = zarn.calls();
  const auto ack = std::find_if(calls.begin(), calls.end(), [](const fake::Call& k) {
    return k.op == Op::kAsync && k.msg_id == SERVREG_NOTIF_STATE_ACK_MSG_V01;
  });
  const auto release = std::find_if(calls.begin(), calls.end(),
                                    [](const fake::Call& k) { return k.op == Op::kRelease; });
  ASSERT_NE(ack, calls.end());
  ASSERT_NE(release, calls.end());
  EXPECT_LT(ack, release);
}

TEST_F(Indications, FreeFromOwnCallback) {
  vesk_handle* h = registered(true);
  forget(h);
  // Taken now, because the callback frees the handle.
  fake::Client* c = client_of(h);
  vesk_status freed = -1;
  // The free runs inside the callback, on the thread that delivers the indication, where waiting
  // for that indication to finish would never end.
  rec.on_state([&](uint32_t) { freed = vesk_free(h); });
  pin(h);
  zarn.indicate(c, fake::state_change(SERVREG_STATE_DOWN, kService, 4));
  EXPECT_EQ(freed, VESK_SUCCESS);
  unpin(h);
  // The library's thread deregistered and released the client, and the indication was still
  // acknowledged once the callback had returned.
  EXPECT_EQ(zarn.sync_ids(), (std::vector<uint32_t>{SERVREG_NOTIF_REGISTER_MSG_V01}));
  EXPECT_EQ(zarn.count(Op::kRelease), 1);
  EXPECT_EQ(zarn.count(Op::kAsync), 1);
  EXPECT_EQ(log.count(C + " returned from callback function"), 1);
  // The library's thread waits for that acknowledgement before it releases the client.
  const auto calls = zarn.calls();
  // Finds the first call of a kind; the counts above make sure there is one, so neither position
  // is the end.
  const auto at = [&](Op op) {
    return std::find_if(calls.begin(), calls.end(),
                        [op](const fake::Call& c) { return c.op == op; });
  };
  EXPECT_LT(at(Op::kAsync), at(Op::kRelease));
}

}  // namespace
