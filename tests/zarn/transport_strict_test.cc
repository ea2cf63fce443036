// SPDX-License-Identifier: Apache-2.0
// The strict mode (ZARN_STRICT=1, set for this program by CTest): a release of a client on its
// own callback thread and a synchronous send on any callback thread fail at once and change
// nothing; a release from another thread still waits for the callback in progress.
#include <atomic>

#include "transport_support.h"

namespace zarn_test {
namespace {

using Strict = TransportTest;

TEST_F(Strict, CallbackThreadMayNotReleaseItsClientNorWaitForAnAnswer) {
  ASSERT_STREQ(getenv("ZARN_STRICT"), "1");
  TestService svc;
  ASSERT_EQ(svc.open(), ZARN_NO_ERR);
  Recorder other_rec;
  zarn_client_type other = nullptr;
  ASSERT_EQ(connect(other_rec, &other), ZARN_NO_ERR);

  Recorder rec;
  std::mutex mu;
  std::condition_variable cv;
  int32_t release_rc = 1, own_sync_rc = 1, other_sync_rc = 1, async_rc = 1;
  rec.on_ind = [&](zarn_client_type client, const TickInd&) {
    const int32_t r = zarn_client_release(client);
    EchoReq req = echo(kAnswer, "1");
    EchoResp resp{};
    const int32_t own =
        zarn_client_send_msg_sync(client, kEcho, &req, sizeof(req), &resp, sizeof(resp), kLongMs);
    const int32_t oth =
        zarn_client_send_msg_sync(other, kEcho, &req, sizeof(req), &resp, sizeof(resp), kLongMs);
    static EchoResp shared{};
    const int32_t a = zarn_client_send_msg_async(client, kEcho, &req, sizeof(req), &shared,
                                                 sizeof(shared), nullptr, nullptr, nullptr);
    std::lock_guard<std::mutex> lock(mu);
    release_rc = r;
    own_sync_rc = own;
    other_sync_rc = oth;
    async_rc = a;
    cv.notify_all();
  };
  zarn_client_type client = nullptr;
  ASSERT_EQ(connect(rec, &client), ZARN_NO_ERR);
  const uint32_t conn = svc.wait_for_connections(2);
  ASSERT_EQ(svc.tick(conn, 0), ZARN_NO_ERR);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(wait_for(lock, cv, [&] { return release_rc != 1; }));
    EXPECT_EQ(release_rc, ZARN_ERR_CALLBACK_THREAD);
    EXPECT_EQ(own_sync_rc, ZARN_ERR_CALLBACK_THREAD);
    EXPECT_EQ(other_sync_rc, ZARN_ERR_CALLBACK_THREAD) << "any callback thread";
    EXPECT_EQ(async_rc, ZARN_NO_ERR) << "an asynchronous send is allowed there";
  }
  // The refused release did nothing: the client still works, and is released from here.
  EXPECT_EQ(exchange(client, "4"), 5u);
  EXPECT_EQ(zarn_client_release(client), ZARN_NO_ERR);
  EXPECT_EQ(zarn_client_release(other), ZARN_NO_ERR);
}

}  // namespace
}  // namespace zarn_test
