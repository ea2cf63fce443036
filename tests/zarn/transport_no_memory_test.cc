// SPDX-License-Identifier: Apache-2.0
// The client's reader path when the heap has no room: a completion is still delivered, an
// indication that cannot be kept is the loss of the service, and the error callback comes.
//
// This program replaces the non-throwing operator new, which the client library calls for what
// its reader keeps, so that it fails on the test's own thread while that thread reads the socket
// as a synchronous sender. Not under a sanitizer, whose runtime replaces operator new itself.
#include <atomic>
#include <cstdlib>
#include <new>

#include "transport_support.h"

namespace {

thread_local bool t_fail_allocations = false;
std::atomic<int> g_failed{0};

void* allocate(std::size_t size) noexcept {
  if (t_fail_allocations) {
    g_failed.fetch_add(1);
    return nullptr;
  }
  return std::malloc(size != 0 ? size : 1);
}

// Fails the non-throwing allocations of this thread while it lives.
class FailAllocations {
 public:
  FailAllocations() { t_fail_allocations = true; }
  ~FailAllocations() { t_fail_allocations = false; }
  FailAllocations(const FailAllocations&) = delete;
  FailAllocations& operator=(const FailAllocations&) = delete;
};

}  // namespace

// What these give is freed by the standard operator delete, which calls free.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }

namespace zarn_test {
namespace {

using NoMemory = TransportTest;

// The reader thread is parked in the callback of a first indication, so that this thread's
// synchronous send reads the socket and queues what it finds there, with every allocation
// failing: the answer of an asynchronous request sent before, and then what the service does
// with the synchronous request (the case).
TEST_F(NoMemory, TheErrorCallbackStillComesAndNothingIsDroppedInSilence) {
  const std::string lost = std::to_string(ZARN_ERR_SERVICE_LOST);
  struct Case {
    const char* why;
    const char* sync_text;  // what the service's hook does with the synchronous request
    std::vector<std::string> heard;
  };
  const Case cases[] = {
      {"an indication without room: the loss of the service, after the completion",
       "tick",
       {"ind 1", "async 0", "error"}},
      {"the connection cut: the completion fails, then the error callback",
       "drop",
       {"ind 1", "async " + lost, "error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TestService svc;
    uint16_t async_txn = 0;  // the service thread's alone
    svc.hook = [&](zarn_service* s, uint32_t conn, uint16_t txn, const EchoReq& req) {
      if (strcmp(req.text, "async") == 0) {
        async_txn = txn;  // answered with the synchronous request
      } else if (strcmp(req.text, "tick") == 0) {
        svc.answer(conn, async_txn, 7);
        svc.tick(conn, 2);
        svc.answer(conn, txn, 8);
      } else if (strcmp(req.text, "drop") == 0) {
        zarn_service_drop_connection(s, conn);
      } else {
        return false;
      }
      return true;
    };
    Gate gate;
    Recorder rec;
    rec.on_ind = [&](zarn_client_type, const TickInd& t) {
      if (t.seq == 1) gate.park();
    };
    uint32_t conn = 0;
    zarn_client_type client = open_and_connect(svc, rec, &conn);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(svc.tick(conn, 1), ZARN_NO_ERR);
    ASSERT_TRUE(gate.wait_entered());

    EchoReq async_req = echo(kHold, "async");
    static EchoResp async_resp{};
    ASSERT_EQ(zarn_client_send_msg_async(client, kEcho, &async_req, sizeof(async_req), &async_resp,
                                         sizeof(async_resp), &Recorder::async_cb, &rec, nullptr),
              ZARN_NO_ERR);
    EchoReq req = echo(kHold, c.sync_text);
    EchoResp resp{};
    const int failed_before = g_failed.load();
    int32_t rc;
    {
      FailAllocations no_room;
      rc =
          zarn_client_send_msg_sync(client, kEcho, &req, sizeof(req), &resp, sizeof(resp), kLongMs);
    }
    EXPECT_EQ(rc, ZARN_ERR_SERVICE_LOST);
    if (strcmp(c.sync_text, "tick") == 0) {
      EXPECT_GT(g_failed.load(), failed_before) << "the indication's allocation was refused";
    }
    gate.release();
    ASSERT_TRUE(rec.wait_for_lines(c.heard.size()));
    EXPECT_EQ(zarn_client_release(client), ZARN_NO_ERR);
    EXPECT_EQ(rec.lines(), c.heard);
  }
}

}  // namespace
}  // namespace zarn_test
