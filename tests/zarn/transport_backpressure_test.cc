// SPDX-License-Identifier: Apache-2.0
// A service that writes indications and does not read: the client's callbacks send an
// asynchronous request for each (as the library acknowledges every state change), and none of
// those sends may wait for room in the socket, or the reader thread would stop reading a
// service that is itself blocked on writing. Frames that find no room wait in the client's
// bounded queue and go out, in order, once the service reads; a service that leaves the queue
// full loses the connection.
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "transport_support.h"

namespace zarn_test {
namespace {

using Backpressure = TransportTest;

// The most frames the client keeps waiting for room, as its documentation states.
constexpr size_t kMaxQueued = 256;

// Each indication's callback sends one asynchronous echo request and counts it.
struct Flood {
  static void ind_cb(zarn_client_type client, uint32_t, const void*, uint32_t, void* data) {
    auto* f = static_cast<Flood*>(data);
    EchoReq req = echo(kAnswer, "1");
    const int32_t rc = zarn_client_send_msg_async(client, kEcho, &req, sizeof(req), &f->resp,
                                                  sizeof(f->resp), nullptr, nullptr, nullptr);
    std::lock_guard<std::mutex> lock(f->mu);
    f->rcs.push_back(rc);
    f->cv.notify_all();
  }
  static void error_cb(zarn_client_type, int32_t, void* data) {
    auto* f = static_cast<Flood*>(data);
    std::lock_guard<std::mutex> lock(f->mu);
    f->lost = true;
    f->cv.notify_all();
  }
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return zarn_test::wait_for(lock, cv, [&] { return rcs.size() >= n || lost; }) && !lost;
  }
  bool wait_lost() {
    std::unique_lock<std::mutex> lock(mu);
    return zarn_test::wait_for(lock, cv, [&] { return lost; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int32_t> rcs;
  bool lost = false;
  EchoResp resp{};  // answers never come: the service only floods
};

// A service of the test's own that accepts one client and then writes and reads only when told.
class SilentService {
 public:
  explicit SilentService(const std::string& path) {
    listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ok_ = bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 &&
          chmod(path.c_str(), 0600) == 0 && listen(listen_fd_, 4) == 0;
  }
  ~SilentService() {
    if (fd_ >= 0) close(fd_);
    close(listen_fd_);
  }
  bool ok() const { return ok_; }
  bool accept_one() { return (fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; }
  bool indicate(uint16_t txn) {
    const std::vector<uint8_t> f = test_wire::frame(ZARN_KIND_INDICATION, txn, kTick, {});
    return ::send(fd_, f.data(), f.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(f.size());
  }
  // The bytes of every frame the client sent that the service has not read.
  int unread() const {
    int n = -1;
    return ioctl(fd_, FIONREAD, &n) == 0 ? n : -1;
  }
  // The transaction id of the next frame from the client, or -1 when none comes in time.
  int read_txn() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kLongMs)) != 1) return -1;
    uint8_t buf[256];
    const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    return n >= 8 ? buf[2] | buf[3] << 8 : -1;
  }

 private:
  int listen_fd_ = -1;
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(Backpressure, AsyncSendsQueueBehindAServiceThatDoesNotReadAndGoOutInOrder) {
  SilentService service(TestService().path(dir_));
  ASSERT_TRUE(service.ok());
  Flood flood;
  zarn_client_type client = nullptr;
  ASSERT_EQ(
      zarn_client_init_instance(&kService, 0, &Flood::ind_cb, &flood, nullptr, kLongMs, &client),
      ZARN_NO_ERR);
  ASSERT_EQ(zarn_client_register_error_cb(client, &Flood::error_cb, &flood), ZARN_NO_ERR);
  ASSERT_TRUE(service.accept_one());

  // One indication at a time until a request finds the socket full: the service's unread
  // bytes stop growing.
  size_t sent = 0;
  int unread = 0;
  for (;;) {
    ASSERT_LT(sent, 100000u) << "the socket never filled";
    ASSERT_TRUE(service.indicate(static_cast<uint16_t>(sent + 1)));
    ASSERT_TRUE(flood.wait_for(++sent));
    const int now = service.unread();
    ASSERT_GE(now, unread);
    if (now == unread) break;
    unread = now;
  }
  // The socket is full and a request waits in the queue: many more follow without waiting,
  // while the service still does not read.
  constexpr size_t kMore = kMaxQueued / 2;
  for (size_t i = 0; i < kMore; ++i) {
    ASSERT_TRUE(service.indicate(static_cast<uint16_t>(sent + 1)));
    ++sent;
  }
  ASSERT_TRUE(flood.wait_for(sent)) << "a callback waited for room in the socket";
  {
    std::lock_guard<std::mutex> lock(flood.mu);
    for (int32_t rc : flood.rcs) EXPECT_EQ(rc, ZARN_NO_ERR);
  }
  // The service reads at last: every request arrives, in the order sent.
  int last = 0;
  for (size_t i = 0; i < sent; ++i) {
    const int txn = service.read_txn();
    ASSERT_GT(txn, last) << "request " << i << " of " << sent;
    last = txn;
  }

  // A service that leaves the queue full loses the connection, and not before the queue is.
  const size_t before = sent;
  for (bool going = true; going && sent < before + 100000;) {
    ASSERT_TRUE(service.indicate(static_cast<uint16_t>(sent + 1)));
    going = flood.wait_for(++sent);  // false once the connection is lost
  }
  ASSERT_TRUE(flood.wait_lost());
  {
    std::lock_guard<std::mutex> lock(flood.mu);
    size_t accepted = 0;
    for (size_t i = before; i < flood.rcs.size() && flood.rcs[i] == ZARN_NO_ERR; ++i) ++accepted;
    EXPECT_GT(accepted, kMaxQueued) << "lost before the queue was full";
    ASSERT_LT(before + accepted, flood.rcs.size());
    EXPECT_EQ(flood.rcs[before + accepted], ZARN_ERR_SERVICE_LOST) << "the overflowing request";
  }
  zarn_client_release(client);
}

}  // namespace
}  // namespace zarn_test
