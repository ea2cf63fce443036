// SPDX-License-Identifier: Apache-2.0
// Exchanges, indications, time-outs, loss of the service and sends made from callbacks.
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "transport_support.h"

namespace zarn_test {
namespace {

using Exchange = TransportTest;

TEST_F(Exchange, SyncAnswerIsDecodedIntoTheCallerRecord) {
  zarn_client_type client = open_and_connect();
  ASSERT_NE(client, nullptr);

  // For kAnswer the service replies with the number in the text plus one, so "41" comes back as 42
  // and the later "99" as 100.
  EchoReq req = echo(kAnswer, "41");
  EchoResp resp{};
  // Filling the record with 0xAB makes the zero checks below mean something: a result or error
  // field the decode left alone would not read as 0.
  memset(&resp, 0xAB, sizeof(resp));
  ASSERT_EQ(
      zarn_client_send_msg_sync(client, kEcho, &req, sizeof(req), &resp, sizeof(resp), kLongMs),
      ZARN_NO_ERR);
  EXPECT_EQ(resp.resp.result, 0u);
  EXPECT_EQ(resp.resp.error, 0u);
  EXPECT_EQ(resp.value_valid, 1);
  EXPECT_EQ(resp.value, 42u);
  // A second request on the same client gets its own answer, not a stale one.
  EXPECT_EQ(exchange(client, "99"), 100u);
  zarn_client_release(client);
}

// Four threads share one client, so requests from different senders are in flight together and
// each answer has to be matched to its own sender.
TEST_F(Exchange, ConcurrentSyncSendersEachGetTheirOwnAnswer) {
  zarn_client_type client = open_and_connect();
  ASSERT_NE(client, nullptr);

  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([client, t] {
      for (int i = 0; i < 100; ++i) {
        // The thousands keep the senders' numbers apart: thread 2 at i = 5 sends 2005 and expects
        // 2006, a value no other request yields, so a swapped answer cannot pass.
        const int n = t * 1000 + i;
        EXPECT_EQ(exchange(client, std::to_string(n).c_str()), static_cast<uint32_t>(n + 1));
      }
    });
  }
  // The client may be released only once no sender still uses it.
  for (std::thread& s : senders) s.join();
  zarn_client_release(client);
}

// Each bad argument set goes through both the sync and the async send, which must refuse it with
// the same code.
TEST_F(Exchange, BadArgumentsAreRefusedAndNothingIsSent) {
  zarn_client_type client = open_and_connect();
  ASSERT_NE(client, nullptr);
  EchoReq req = echo(kAnswer, "1");
  EchoResp resp{};
  uint8_t big[64] = {};

  struct Case {
    const char* why;
    zarn_client_type client;
    uint32_t msg_id;
    void* request;
    uint32_t request_len;
    void* response;
    uint32_t response_len;
    int32_t expect;
  };
  // Record lengths must match exactly: one byte over or under for the response, or two bytes over
  // for the request, is refused before anything is sent.
  const Case cases[] = {
      {"null client", nullptr, kEcho, &req, sizeof(req), &resp, sizeof(resp), ZARN_ERR_ARGUMENT},
      {"message id the service lacks", client, 0x77, &req, sizeof(req), &resp, sizeof(resp),
       ZARN_ERR_UNKNOWN_MSG},
      {"response record too large", client, kEcho, &req, sizeof(req), big, sizeof(resp) + 1,
       ZARN_ERR_ARGUMENT},
      {"response record too small", client, kEcho, &req, sizeof(req), &resp, sizeof(resp) - 1,
       ZARN_ERR_ARGUMENT},
      {"request record of the wrong size", client, kEcho, big, sizeof(req) + 2, &resp, sizeof(resp),
       ZARN_ERR_ARGUMENT},
      {"null response", client, kEcho, &req, sizeof(req), nullptr, sizeof(resp), ZARN_ERR_ARGUMENT},
      {"null request", client, kEcho, nullptr, sizeof(req), &resp, sizeof(resp), ZARN_ERR_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(zarn_client_send_msg_sync(c.client, c.msg_id, c.request, c.request_len, c.response,
                                        c.response_len, kLongMs),
              c.expect);
    // Reset for each case, so that a handle set by a refused send would be noticed.
    zarn_txn_handle txn = nullptr;
    EXPECT_EQ(zarn_client_send_msg_async(c.client, c.msg_id, c.request, c.request_len, c.response,
                                         c.response_len, &Recorder::async_cb, &rec_, &txn),
              c.expect);
    EXPECT_EQ(txn, nullptr);
  }
  // Only the good exchange reached the service.
  EXPECT_EQ(exchange(client, "1"), 2u);
  // The seven cases made fourteen refused sends; a count of 1 leaves room only for the good
  // exchange.
  EXPECT_EQ(svc_.requests(), 1);
  // A refused async send reports through its return code alone; its callback must not run as well.
  EXPECT_TRUE(rec_.lines().empty());

  zarn_client_type none = nullptr;
  EXPECT_EQ(zarn_client_init_instance(nullptr, 0, nullptr, nullptr, nullptr, 10, &none),
            ZARN_ERR_ARGUMENT);
  EXPECT_EQ(zarn_client_init_instance(&kService, 0, nullptr, nullptr, nullptr, 10, nullptr),
            ZARN_ERR_ARGUMENT);
  EXPECT_EQ(zarn_client_register_error_cb(nullptr, &Recorder::error_cb, &rec_), ZARN_ERR_ARGUMENT);
  EXPECT_EQ(zarn_client_release(nullptr), ZARN_ERR_ARGUMENT);
  zarn_client_release(client);
}

TEST_F(Exchange, AsyncAnswerLandsInBufferAndCallbackRunsOnReaderThread) {
  uint32_t conn = 0;
  zarn_client_type client = open_and_connect(&conn);
  ASSERT_NE(client, nullptr);
  // The line this tick records carries the reader's thread id, which the async callback's thread
  // is compared with below.
  ASSERT_EQ(svc_.tick(conn, 1), ZARN_NO_ERR);  // shows which thread is the reader
  ASSERT_TRUE(rec_.wait_for_lines(1));

  EchoResp resp{};
  zarn_txn_handle txn = nullptr;
  {
    EchoReq req = echo(kAnswer, "6");  // a local that is gone before the answer comes
    ASSERT_EQ(zarn_client_send_msg_async(client, kEcho, &req, sizeof(req), &resp, sizeof(resp),
                                         &Recorder::async_cb, &rec_, &txn),
              ZARN_NO_ERR);
    // Wiping the request as soon as the send returns checks that the client no longer needs the
    // caller's record. If it did, the answer could not be 7, which is 6 plus one.
    memset(&req, 0, sizeof(req));
  }
  EXPECT_NE(txn, nullptr);
  ASSERT_TRUE(rec_.wait_for_lines(2));
  EXPECT_EQ(rec_.lines(), (std::vector<std::string>{"ind 1", "async 0"}));
  const std::vector<std::thread::id> threads = rec_.threads();
  EXPECT_EQ(threads[1], threads[0]);
  EXPECT_NE(threads[1], std::this_thread::get_id());
  // A relaxed load brings no ordering of its own; it is the wait for the callback's line above
  // that makes the answer ready to read.
  EXPECT_EQ(__atomic_load_n(&resp.value, __ATOMIC_RELAXED), 7u);
  zarn_client_release(client);
}

TEST_F(Exchange, MessageDecodeUsesTheClientDefinition) {
  zarn_client_type client = open_and_connect();
  ASSERT_NE(client, nullptr);
  const uint8_t wire[] = {0x01, 0x04, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 0x02,
                          0x00, 'h',  'i',  0x03, 0x02, 0x00, 0x34, 0x12};
  TickInd t{};
  ASSERT_EQ(zarn_client_message_decode(client, ZARN_KIND_INDICATION, kTick, wire, sizeof(wire), &t,
                                       sizeof(t)),
            ZARN_NO_ERR);
  EXPECT_EQ(t.seq, 5u);
  EXPECT_STREQ(t.text, "hi");
  EXPECT_EQ(t.tag, 0x1234);
  EXPECT_EQ(zarn_client_message_decode(nullptr, ZARN_KIND_INDICATION, kTick, wire, sizeof(wire), &t,
                                       sizeof(t)),
            ZARN_ERR_ARGUMENT);
  // Only 5 of the 17 bytes are passed, so the message ends part way and must be reported as
  // malformed.
  EXPECT_EQ(zarn_client_message_decode(client, ZARN_KIND_INDICATION, kTick, wire, 5, &t, sizeof(t)),
            ZARN_ERR_MALFORMED);
  zarn_client_release(client);
}

using Indications = TransportTest;

// Sequence numbers check the order of the callbacks, and the texts check that each indication kept
// its own content.
TEST_F(Indications, ArriveInTheOrderSent) {
  std::vector<std::string> texts;
  // Set before connecting, so the hook is in place before the reader thread can call it. It
  // appends to texts without a lock, so this thread must leave texts alone until the reader has
  // been joined.
  rec_.on_ind = [&texts](zarn_client_type, const TickInd& t) { texts.push_back(t.text); };
  uint32_t conn = 0;
  zarn_client_type client = open_and_connect(&conn);
  ASSERT_NE(client, nullptr);
  constexpr uint32_t kCount = 400;
  std::vector<std::string> expect;
  for (uint32_t i = 0; i < kCount; ++i) {
    // The text differs from the sequence number, so the two cannot be mistaken for each other: i =
    // 399 sends "t2793".
    const std::string text = "t" + std::to_string(i * 7);
    ASSERT_EQ(svc_.tick(conn, i, text.c_str()), ZARN_NO_ERR);
    expect.push_back("ind " + std::to_string(i));
  }
  // The recorder adds its line before it runs on_ind, so 400 lines do not yet prove 400 texts. The
  // last append may still be under way, which is why texts is checked only after the release.
  ASSERT_TRUE(rec_.wait_for_lines(kCount));
  EXPECT_EQ(rec_.lines(), expect);
  zarn_client_release(client);  // joins the reader thread: texts is ours again
  ASSERT_EQ(texts.size(), kCount);
  EXPECT_EQ(texts[kCount - 1], "t" + std::to_string((kCount - 1) * 7));
}

using Timeouts = TransportTest;

TEST_F(Timeouts, SyncSendTimesOutAndTheLateAnswerIsDropped) {
  zarn_client_type client = open_and_connect();
  ASSERT_NE(client, nullptr);

  // With kHold the service keeps the request and sends no answer until the test calls answer().
  EchoReq req = echo(kHold, "0");
  EchoResp resp{};
  EXPECT_EQ(zarn_client_send_msg_sync(client, kEcho, &req, sizeof(req), &resp, sizeof(resp), 50),
            ZARN_ERR_TIMEOUT);
  // The client's time-out does not show that the service has read the request yet, and held(0)
  // needs it to be there.
  ASSERT_TRUE(svc_.wait_for_held(1));
  const HeldRequest held = svc_.held(0);
  // 7777 is neither the 0 in the old record nor the 42 expected next, so a late answer delivered
  // to either place would show. It is sent ahead of the next exchange on the same connection, so
  // the client meets it first.
  ASSERT_EQ(svc_.answer(held.conn, held.txn, 7777), ZARN_NO_ERR);
  // The late answer must neither land in the old record nor answer the next request.
  EXPECT_EQ(exchange(client, "41"), 42u);
  // The record is still in scope here, so a late write into it would be seen.
  EXPECT_EQ(resp.value, 0u);
  zarn_client_release(client);
}

TEST_F(Timeouts, ConnectTimesOutWithoutAnInstance) {
  Recorder rec;
  zarn_client_type client = nullptr;
  EXPECT_EQ(connect(rec, &client, 30), ZARN_ERR_TIMEOUT);
  EXPECT_EQ(client, nullptr);
  // Another instance number of a running service is not a substitute.
  TestService other(5);
  ASSERT_EQ(other.open(), ZARN_NO_ERR);
  // Instance 5 is running but 6 is asked for, so the connect has to wait out its 30 and fail.
  EXPECT_EQ(connect(rec, &client, 30, 6), ZARN_ERR_TIMEOUT);
}

TEST_F(Timeouts, ConnectWaitsForAnInstanceThatAppearsLater) {
  // One waiter, and more waiters than the rooms they sleep in: each is woken.
  for (const int waiters : {1, 40}) {
    SCOPED_TRACE(waiters);
    // Not even the runtime directory exists yet: the service creates it.
    ASSERT_EQ(rmdir(dir_.c_str()), 0);
    Recorder rec;
    std::vector<zarn_client_type> clients(waiters);
    // Starting from an error code keeps a waiter that never stored its result from passing as a
    // success.
    std::vector<int32_t> rcs(waiters, ZARN_ERR_TRANSPORT);
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i) {
      // Each thread writes only its own slots, and the vectors are sized beforehand so they never
      // move. The index is captured by value because the loop goes on changing i.
      threads.emplace_back([&, i] { rcs[i] = connect(rec, &clients[i]); });
    }
    {
      // This scope ends the service before the next round removes the directory again.
      TestService svc;
      ASSERT_EQ(svc.open(), ZARN_NO_ERR);
      for (std::thread& t : threads) t.join();
      struct stat st {};
      ASSERT_EQ(stat(dir_.c_str(), &st), 0);
      // The directory the service creates is open to its owner alone.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      for (int i = 0; i < waiters; ++i) {
        ASSERT_EQ(rcs[i], ZARN_NO_ERR);
        EXPECT_EQ(exchange(clients[i], "1"), 2u);
        zarn_client_release(clients[i]);
      }
    }
  }
}

using Loss = TransportTest;

TEST_F(Loss, FailsPendingSendsThenCallsTheErrorCallbackOnce) {
  struct Case {
    const char* why;
    bool drop;  // drop the connection rather than close the instance
  };
  for (const Case& c : {Case{"instance closed", false}, Case{"connection dropped", true}}) {
    SCOPED_TRACE(c.why);
    // A fresh service and recorder for each round keep the first loss out of the second round's
    // lines.
    TestService svc;
    Recorder rec;
    zarn_client_type client = open_and_connect(svc, rec);
    ASSERT_NE(client, nullptr);

    EchoResp async_resp{};
    EchoReq req = echo(kHold, "0");
    zarn_txn_handle txn = nullptr;
    ASSERT_EQ(zarn_client_send_msg_async(client, kEcho, &req, sizeof(req), &async_resp,
                                         sizeof(async_resp), &Recorder::async_cb, &rec, &txn),
              ZARN_NO_ERR);
    int32_t sync_rc = ZARN_NO_ERR;
    // The sync send blocks until the service is lost, so it needs a thread of its own while this
    // one brings the loss about.
    std::thread sender([&] {
      EchoReq r = echo(kHold, "0");
      EchoResp resp{};
      sync_rc =
          zarn_client_send_msg_sync(client, kEcho, &r, sizeof(r), &resp, sizeof(resp), kLongMs);
    });
    // Both requests must have reached the service before the loss; otherwise a send could fail for
    // being late instead of while pending.
    ASSERT_TRUE(svc.wait_for_held(2));
    if (c.drop) {
      // Both sends share one client and so one connection, which makes held(0) right whichever
      // request arrived first.
      ASSERT_EQ(zarn_service_drop_connection(svc.get(), svc.held(0).conn), ZARN_NO_ERR);
    } else {
      svc.close();
    }
    // sync_rc is a plain int written by the sender, so it is read only after the join.
    sender.join();
    EXPECT_EQ(sync_rc, ZARN_ERR_SERVICE_LOST);
    ASSERT_TRUE(rec.wait_for_lines(2));
    // The pending async send is failed first and the error callback comes after it.
    EXPECT_EQ(rec.lines(), (std::vector<std::string>{"async -6", "error"}));

    // Once lost, sends fail at once and nothing more is reported.
    EchoResp resp{};
    req = echo(kAnswer, "1");
    EXPECT_EQ(
        zarn_client_send_msg_sync(client, kEcho, &req, sizeof(req), &resp, sizeof(resp), kLongMs),
        ZARN_ERR_SERVICE_LOST);
    EXPECT_EQ(zarn_client_send_msg_async(client, kEcho, &req, sizeof(req), &resp, sizeof(resp),
                                         &Recorder::async_cb, &rec, &txn),
              ZARN_ERR_SERVICE_LOST);
    zarn_client_release(client);
    // Counted after the release, when no callback can still be on its way: the refused async send
    // added no line, and the error was not reported again.
    EXPECT_EQ(rec.lines().size(), 2u);
  }
}

using Reentrancy = TransportTest;

TEST_F(Reentrancy, SyncSendFromIndicationCallbackGetsItsAnswerAndLaterTicksWait) {
  // This hook runs on the reader thread, which would normally fetch the answer. The sync send
  // therefore has to read frames itself and put aside the ticks it meets until the callback has
  // returned.
  rec_.on_ind = [this](zarn_client_type client, const TickInd& t) {
    // Ticks 100 to 102 come through this hook too; without the check each would send another
    // request.
    if (t.seq != 1) return;
    // The service sends ticks 100..102 before it answers this request.
    EchoReq req = echo(kTicksThenAnswer, "3");
    EchoResp resp{};
    const int32_t rc =
        zarn_client_send_msg_sync(client, kEcho, &req, sizeof(req), &resp, sizeof(resp), kLongMs);
    rec_.add("answer " + std::to_string(rc) + " " + std::to_string(resp.value));
  };
  uint32_t conn = 0;
  zarn_client_type client = open_and_connect(&conn);
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(svc_.tick(conn, 1), ZARN_NO_ERR);
  // Five lines: the first tick, the answer added inside its callback, and the three ticks that
  // waited.
  ASSERT_TRUE(rec_.wait_for_lines(5));
  EXPECT_EQ(rec_.lines(),
            (std::vector<std::string>{"ind 1", "answer 0 3", "ind 100", "ind 101", "ind 102"}));
  // Every callback ran on the reader thread.
  for (const std::thread::id& id : rec_.threads()) EXPECT_EQ(id, rec_.threads()[0]);
  zarn_client_release(client);
}

// The bytes an indication callback is given stay intact until it returns, even when a sync
// send inside it reads further frames on the same client.
TEST_F(Reentrancy, IndicationBytesOutliveSyncSendInsideTheirCallback) {
  TestService svc;
  ASSERT_EQ(svc.open(), ZARN_NO_ERR);
  struct Seen {
    Recorder rec;
    std::vector<uint8_t> before;
    std::vector<uint8_t> after;
  } seen;
  // A callback of its own is needed to look at the raw bytes. The lambda captures nothing, so it
  // converts to the plain function pointer the client takes, and its state comes in through data.
  const zarn_client_ind_cb cb = [](zarn_client_type client, uint32_t msg_id, const void* bytes,
                                   uint32_t len, void* data) {
    auto* s = static_cast<Seen*>(data);
    const auto* p = static_cast<const uint8_t*>(bytes);
    // An empty copy marks the first indication; the later ticks skip the nested send and are only
    // recorded.
    if (s->before.empty()) {
      s->before.assign(p, p + len);
      // The service sends ticks 100..102 before it answers: this send reads them.
      EchoReq req = echo(kTicksThenAnswer, "3");
      EchoResp resp{};
      zarn_client_send_msg_sync(client, kEcho, &req, sizeof(req), &resp, sizeof(resp), kLongMs);
      // Copied from the same pointer after the send: had the frames read meanwhile reused that
      // buffer, the two copies would differ.
      s->after.assign(p, p + len);
    }
    // Recorded last, so once "ind 1" is seen both copies are complete and can be compared before
    // the release.
    Recorder::ind_cb(client, msg_id, bytes, len, &s->rec);
  };
  zarn_client_type client = nullptr;
  ASSERT_EQ(zarn_client_init_instance(&kService, 0, cb, &seen, nullptr, kLongMs, &client),
            ZARN_NO_ERR);
  ASSERT_EQ(svc.tick(svc.wait_for_connections(1), 1), ZARN_NO_ERR);
  ASSERT_TRUE(seen.rec.wait_for_lines(4));
  EXPECT_EQ(seen.rec.lines(), (std::vector<std::string>{"ind 1", "ind 100", "ind 101", "ind 102"}));
  EXPECT_EQ(seen.after, seen.before);
  zarn_client_release(client);
}

TEST_F(Reentrancy, CallerSyncSendCompletesWhileCallbackWaitsForIt) {
  Gate gate;
  bool saw_caller_done = false;  // read once the release has joined the reader thread
  rec_.on_ind = [&](zarn_client_type, const TickInd&) { saw_caller_done = gate.park(); };
  uint32_t conn = 0;
  zarn_client_type client = open_and_connect(&conn);
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(svc_.tick(conn, 1), ZARN_NO_ERR);
  // Sending before the reader is parked would prove nothing, since the reader could still fetch
  // the answer itself.
  ASSERT_TRUE(gate.wait_entered());
  // The reader thread is stuck in the callback: this send must read its own answer.
  EXPECT_EQ(exchange(client, "41"), 42u);
  // The gate must open before the client is released: the release joins the reader thread, which
  // would otherwise stay parked in the callback for ever.
  gate.release();
  zarn_client_release(client);
  EXPECT_TRUE(saw_caller_done);
}

}  // namespace
}  // namespace zarn_test
