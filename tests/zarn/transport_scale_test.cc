// SPDX-License-Identifier: Apache-2.0
// The service side with many connections: finding each by its id while connections come and
// go, and turns shared fairly between a connection that floods and one that does not.
#include <poll.h>

#include <algorithm>
#include <memory>

#include "service_peer.h"
#include "transport_support.h"

namespace zarn_test {
namespace {

// An echo request with the given code and a one-digit text, for a RawClient (a client that
// speaks frames directly, so that hundreds of connections cost no threads).
std::vector<uint8_t> echo_request(uint16_t txn, Code code) {
  std::vector<uint8_t> payload = test_wire::tlv(0x01, {static_cast<uint8_t>(code)});
  const std::vector<uint8_t> text = test_wire::tlv(0x02, {'0'});
  payload.insert(payload.end(), text.begin(), text.end());
  return frame(ZARN_KIND_REQUEST, txn, kEcho, payload);
}

// The answer frame that TestService::answer(conn, txn, value) sends.
std::vector<uint8_t> answer_frame(uint16_t txn, uint32_t value) {
  const std::vector<uint8_t> tlvs = echo_answer_tlvs(value);
  std::vector<uint8_t> f(8 + tlvs.size());
  f[0] = ZARN_KIND_RESPONSE;
  f[2] = static_cast<uint8_t>(txn);
  f[3] = static_cast<uint8_t>(txn >> 8);
  f[4] = static_cast<uint8_t>(kEcho);
  f[6] = static_cast<uint8_t>(tlvs.size());
  std::copy(tlvs.begin(), tlvs.end(), f.begin() + 8);
  return f;
}

using Scale = TransportTest;

// Ids run far past the number of live connections, and they come in batches, so that new
// ids land on the slots of long-lived ones and of each other and the dropped ones leave holes
// in between: a lookup that loses an entry when another leaves, or finds one that has gone,
// shows as a misdirected or refused answer.
TEST_F(Scale, EveryConnectionIsFoundByItsIdWhileOthersComeAndGo) {
  constexpr uint32_t kBatch = 10;
  TestService svc;
  ASSERT_EQ(svc.open(), ZARN_NO_ERR);
  std::vector<std::unique_ptr<RawClient>> kept;
  std::vector<uint32_t> kept_ids;
  std::vector<uint32_t> dropped_ids;
  for (uint32_t first = 1; first <= 1000; first += kBatch) {
    std::vector<std::unique_ptr<RawClient>> batch;
    for (uint32_t n = first; n < first + kBatch; ++n) {
      batch.push_back(std::make_unique<RawClient>(svc.path(dir_)));
      ASSERT_TRUE(batch.back()->connected());
      ASSERT_EQ(svc.wait_for_connections(n), n);
    }
    for (uint32_t n = first; n < first + kBatch; ++n) {
      std::unique_ptr<RawClient>& raw = batch[n - first];
      if (n % kBatch == 3) {
        kept.push_back(std::move(raw));
        kept_ids.push_back(n);
        continue;
      }
      ASSERT_EQ(zarn_service_drop_connection(svc.get(), n), ZARN_NO_ERR) << n;
      dropped_ids.push_back(n);
      ASSERT_TRUE(svc.wait_for_disconnections(dropped_ids.size()));
      EXPECT_TRUE(raw->receive().empty()) << "connection " << n << " was not cut";
    }
  }
  EXPECT_EQ(svc.disconnected(), dropped_ids);

  std::vector<uint32_t> ids(kept_ids.size() + 1);
  uint32_t count = 0;
  ASSERT_EQ(zarn_service_list_connections(svc.get(), ids.data(), static_cast<uint32_t>(ids.size()),
                                          &count),
            ZARN_NO_ERR);
  ids.resize(count);
  EXPECT_EQ(ids, kept_ids);

  for (size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(kept_ids[i]);
    const uint16_t txn = static_cast<uint16_t>(kept_ids[i]);
    ASSERT_EQ(svc.answer(kept_ids[i], txn, kept_ids[i]), ZARN_NO_ERR);
    EXPECT_EQ(kept[i]->receive(), answer_frame(txn, kept_ids[i]));
  }
  for (uint32_t id : dropped_ids) {
    ASSERT_EQ(svc.answer(id, 1, 1), ZARN_ERR_NO_CONNECTION) << id;
    ASSERT_EQ(zarn_service_drop_connection(svc.get(), id), ZARN_ERR_NO_CONNECTION) << id;
  }
}

// A connection with a backlog of requests gets a turn of at most 16 of them before another
// ready connection is served, however much it has left.
TEST_F(Scale, AConnectionThatFloodsCannotStarveAnother) {
  constexpr uint16_t kFlood = 64;
  constexpr uint16_t kQuietTxn = 1000;
  TestService svc;
  Gate gate;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint16_t> order;  // the transaction ids in the order they were served
  svc.hook = [&](zarn_service*, uint32_t, uint16_t txn, const EchoReq& req) {
    if (req.code == kHold) {
      // The first request holds the service thread until the backlogs are in place.
      gate.park();
      return true;
    }
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(txn);
    cv.notify_all();
    return true;
  };
  ASSERT_EQ(svc.open(), ZARN_NO_ERR);
  RawClient flood(svc.path(dir_));
  RawClient quiet(svc.path(dir_));
  ASSERT_TRUE(flood.connected() && quiet.connected());
  ASSERT_NE(svc.wait_for_connections(2), 0u);

  ASSERT_TRUE(flood.send(echo_request(0, kHold)));
  ASSERT_TRUE(gate.wait_entered());
  for (uint16_t txn = 1; txn <= kFlood; ++txn) ASSERT_TRUE(flood.send(echo_request(txn, kAnswer)));
  ASSERT_TRUE(quiet.send(echo_request(kQuietTxn, kAnswer)));
  gate.release();
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(wait_for(lock, cv, [&] { return order.size() == kFlood + 1u; }));
  }
  // The rest of the held turn (15 frames) and at most one more turn of the flood may come first.
  const auto at = std::find(order.begin(), order.end(), kQuietTxn);
  ASSERT_NE(at, order.end());
  EXPECT_LE(at - order.begin(), 15 + 16) << "the quiet connection waited for the whole flood";
  order.erase(at);
  for (uint16_t txn = 1; txn <= kFlood; ++txn) EXPECT_EQ(order[txn - 1], txn) << "out of order";
}

// A client that connects while the service's process has no descriptor left waits in the
// backlog; once a connection goes, it is accepted and served like any other. The service runs
// in a process of its own, so that nothing but its own accept can take the descriptor that the
// connection gives back.
TEST_F(Scale, AClientThatConnectsWhileDescriptorsRunOutIsServedLater) {
  constexpr uint32_t kInstance = 3;
  ServicePeer peer(kInstance);
  ASSERT_TRUE(peer.ready());
  const std::string path = TestService(kInstance).path(dir_);
  RawClient first(path);
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(peer.wait_line("connected 1"));
  ASSERT_TRUE(peer.send("exhaust"));
  ASSERT_TRUE(peer.wait_line("exhausted"));
  RawClient late(path);
  ASSERT_TRUE(late.connected());
  // The service takes this request only after it has tried to accept the late client.
  ASSERT_TRUE(first.send(echo_request(1, kHold)));
  ASSERT_TRUE(peer.wait_line("held 1 1"));
  // The first connection's descriptor becomes free, and only the service can take it.
  ASSERT_TRUE(peer.send("drop 1"));
  ASSERT_TRUE(peer.wait_line("disconnected 1"));
  ASSERT_TRUE(peer.wait_line("connected 2"));
  ASSERT_TRUE(peer.send("answer 2 5 6"));
  EXPECT_EQ(late.receive(), answer_frame(5, 6));
}

}  // namespace
}  // namespace zarn_test
