// SPDX-License-Identifier: Apache-2.0
// What zarn_client_release promises: from another thread it waits for the callback in
// progress and nothing runs afterwards; from inside a callback it returns at once.
#include <atomic>

#include "transport_support.h"

namespace zarn_test {
namespace {

using Release = TransportTest;

TEST_F(Release, NoCallbackRunsOnceReleaseHasReturned) {
  TestService svc;
  ASSERT_EQ(svc.open(), ZARN_NO_ERR);
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  int late_calls = 0;
  bool in_callback = false;
  bool released = false;
  struct Counter {
    std::mutex* mu;
    std::condition_variable* cv;
    int* calls;
    int* late_calls;
    bool* in_callback;
    bool* released;
  } counter{&mu, &cv, &calls, &late_calls, &in_callback, &released};
  auto ind_cb = [](zarn_client_type, uint32_t, const void*, uint32_t, void* data) {
    auto* c = static_cast<Counter*>(data);
    {
      std::lock_guard<std::mutex> lock(*c->mu);
      ++*c->calls;
      if (*c->released) ++*c->late_calls;
      *c->in_callback = true;
      c->cv->notify_all();
    }
    std::this_thread::yield();  // widen the window in which release meets a running callback
    std::lock_guard<std::mutex> lock(*c->mu);
    *c->in_callback = false;
  };
  zarn_client_type client = nullptr;
  ASSERT_EQ(zarn_client_init_instance(&kService, 0, ind_cb, &counter, nullptr, kLongMs, &client),
            ZARN_NO_ERR);
  const uint32_t conn = svc.wait_for_connections(1);

  std::atomic<bool> stop{false};
  std::thread flood([&] {
    for (uint32_t i = 0; !stop.load(); ++i) {
      if (svc.tick(conn, i) == ZARN_ERR_NO_CONNECTION) break;
    }
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(wait_for(lock, cv, [&] { return calls >= 20; }));
  }
  EXPECT_EQ(zarn_client_release(client), ZARN_NO_ERR);
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    EXPECT_FALSE(in_callback);
  }
  EXPECT_TRUE(svc.wait_for_disconnections(1));
  stop = true;
  flood.join();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(late_calls, 0);
}

TEST_F(Release, SyncSenderOnAnotherThreadFailsWithReleased) {
  zarn_client_type client = open_and_connect();
  ASSERT_NE(client, nullptr);
  int32_t rc = ZARN_NO_ERR;
  std::thread sender([&] {
    EchoReq req = echo(kHold, "0");
    EchoResp resp{};
    rc = zarn_client_send_msg_sync(client, kEcho, &req, sizeof(req), &resp, sizeof(resp), 0);
  });
  ASSERT_TRUE(svc_.wait_for_held(1));
  EXPECT_EQ(zarn_client_release(client), ZARN_NO_ERR);
  sender.join();
  EXPECT_EQ(rc, ZARN_ERR_RELEASED);
  // The connection is gone, and the error callback never ran for it.
  EXPECT_TRUE(svc_.wait_for_disconnections(1));
  EXPECT_TRUE(rec_.lines().empty());
}

TEST_F(Release, FromInsideOwnCallbackReturnsAtOnceAndEndsTheClient) {
  enum class Where { kIndication, kAsyncAnswer, kError };
  struct Case {
    const char* why;
    Where where;
  };
  const Case cases[] = {
      {"inside the indication callback", Where::kIndication},
      {"inside an asynchronous answer's callback", Where::kAsyncAnswer},
      {"inside the error callback", Where::kError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TestService svc;
    Recorder rec;
    std::mutex mu;
    std::condition_variable cv;
    int32_t release_rc = 1;
    int32_t send_rc = 1;
    // Releases, then sends an acknowledgement as the library does after freeing its handle.
    auto release_then_ack = [&](zarn_client_type client) {
      const int32_t r = zarn_client_release(client);
      static EchoResp shared_ack{};
      EchoReq req = echo(kAnswer, "0");
      int32_t s = ZARN_NO_ERR;
      if (c.where != Where::kError) {
        s = zarn_client_send_msg_async(client, kEcho, &req, sizeof(req), &shared_ack,
                                       sizeof(shared_ack), nullptr, nullptr, nullptr);
        // A synchronous exchange still works too: nobody else reads, so it reads for itself.
        if (s == ZARN_NO_ERR && exchange(client, "1") != 2u) s = ZARN_ERR_TRANSPORT;
      }
      std::lock_guard<std::mutex> lock(mu);
      release_rc = r;
      send_rc = s;
      cv.notify_all();
    };
    if (c.where == Where::kIndication) {
      rec.on_ind = [&](zarn_client_type client, const TickInd&) { release_then_ack(client); };
    } else if (c.where == Where::kAsyncAnswer) {
      rec.on_async = [&](zarn_client_type client, int32_t) { release_then_ack(client); };
    } else {
      rec.on_error = [&](zarn_client_type client) { release_then_ack(client); };
    }
    uint32_t conn = 0;
    zarn_client_type client = open_and_connect(svc, rec, &conn);
    ASSERT_NE(client, nullptr);
    EchoResp resp{};
    EchoReq req = echo(kAnswer, "1");

    switch (c.where) {
      case Where::kIndication:
        ASSERT_EQ(svc.tick(conn, 0), ZARN_NO_ERR);
        // The client may hang up at any point of these: they only have to reach no callback.
        for (uint32_t i = 1; i < 5; ++i) svc.tick(conn, i);
        break;
      case Where::kAsyncAnswer:
        ASSERT_EQ(zarn_client_send_msg_async(client, kEcho, &req, sizeof(req), &resp, sizeof(resp),
                                             &Recorder::async_cb, &rec, nullptr),
                  ZARN_NO_ERR);
        break;
      case Where::kError:
        svc.close();
        break;
    }
    ASSERT_TRUE(rec.wait_for_lines(1));
    if (c.where != Where::kError) {
      // The client hangs up once the callback has returned; whatever was still on its way
      // (ticks 1 to 4, the acknowledgement's answer) never reaches a callback.
      ASSERT_TRUE(svc.wait_for_disconnections(1));
      for (uint32_t i = 5; i < 10; ++i) svc.tick(conn, i);
    }
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(wait_for(lock, cv, [&] { return release_rc != 1; }));
    EXPECT_EQ(release_rc, ZARN_NO_ERR);
    EXPECT_EQ(send_rc, ZARN_NO_ERR);
    EXPECT_EQ(rec.lines().size(), 1u);
  }
  // The readers that ended themselves are joined by the next clients, which run on the stacks
  // they gave back, at once and several at a time.
  TestService svc;
  ASSERT_EQ(svc.open(), ZARN_NO_ERR);
  Recorder rec;
  zarn_client_type clients[4] = {};
  for (zarn_client_type& c : clients) ASSERT_EQ(connect(rec, &c), ZARN_NO_ERR);
  for (zarn_client_type c : clients) EXPECT_EQ(exchange(c, "2"), 3u);
  for (zarn_client_type c : clients) EXPECT_EQ(zarn_client_release(c), ZARN_NO_ERR);
}

TEST_F(Release, FromAnotherThreadWaitsForTheRunningCallback) {
  Gate gate;
  rec_.on_ind = [&](zarn_client_type, const TickInd&) { gate.park(); };
  uint32_t conn = 0;
  zarn_client_type client = open_and_connect(&conn);
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(svc_.tick(conn, 1), ZARN_NO_ERR);
  ASSERT_TRUE(gate.wait_entered());
  std::thread releaser([client] { zarn_client_release(client); });
  gate.release();
  releaser.join();
  EXPECT_TRUE(gate.returned());  // release did not return while the callback still ran
}

}  // namespace
}  // namespace zarn_test
