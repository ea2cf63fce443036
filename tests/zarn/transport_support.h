/* SPDX-License-Identifier: Apache-2.0 */
// A small service definition, a scripted test service and a callback recorder for the
// transport tests. Everything waits on events with a deadline that only a failure reaches.
#ifndef ZARN_TESTS_TRANSPORT_SUPPORT_H
#define ZARN_TESTS_TRANSPORT_SUPPORT_H

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gate.h"
#include "wire_bytes.h"
#include "zarn/zarn_client.h"
#include "zarn/zarn_codec.h"
#include "zarn/zarn_service.h"

namespace zarn_test {

// How long a wait may take before the test counts it as failed.
constexpr std::chrono::seconds kPatience{20};
constexpr uint32_t kLongMs = 20000;

constexpr uint32_t kEcho = 0x01;   // request and response
constexpr uint32_t kOther = 0x03;  // request and response with the same records as kEcho
constexpr uint32_t kTick = 0x02;   // indication

// What the test service does with an echo request, by its code.
enum Code : uint8_t {
  kAnswer = 0,           // answer at once with value = text + 1
  kHold = 1,             // keep it for the test to answer (or not)
  kTicksThenAnswer = 2,  // first send `text` ticks numbered from 100, then answer
};

struct EchoReq {
  uint8_t code;
  char text[33];
};
struct EchoResp {
  zarn_common_resp_v01 resp;
  uint8_t value_valid;
  uint32_t value;
};
struct TickInd {
  uint32_t seq;
  char text[33];
  uint16_t tag;
};
static_assert(sizeof(EchoReq) == 34 && sizeof(EchoResp) == 16 && sizeof(TickInd) == 40);
static_assert(offsetof(EchoResp, value) == 12 && offsetof(TickInd, tag) == 38);

// The test service's definition (transport_support.cc): echo requests and answers under two
// message ids, and the tick indication, whose answer carries the common response.
extern zarn_idl_service_object kService;

inline EchoReq echo(Code code, const char* text) {
  EchoReq r{};
  r.code = code;
  snprintf(r.text, sizeof(r.text), "%s", text);
  return r;
}

// Waits on a condition variable until pred holds or the patience runs out.
template <typename Pred>
bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred) {
  return cv.wait_until(lock, std::chrono::steady_clock::now() + kPatience, pred);
}

using test_gate::Gate;
using test_wire::frame;

// The TLVs of an echo answer: result 0, error 0, value.
inline std::vector<uint8_t> echo_answer_tlvs(uint32_t value) {
  return {0x02,
          0x04,
          0x00,
          0x00,
          0x00,
          0x00,
          0x00,
          0x10,
          0x04,
          0x00,
          static_cast<uint8_t>(value),
          static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

struct HeldRequest {
  uint32_t conn;
  uint16_t txn;
  uint32_t msg_id;
};

// A service instance that answers by the request's code and records what it sees.
class TestService {
 public:
  explicit TestService(uint32_t instance = 0) : instance_(instance) {}
  ~TestService() { close(); }
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  // Runs on the service thread before the code is looked at; returns true when it has handled
  // the request.
  std::function<bool(zarn_service*, uint32_t conn, uint16_t txn, const EchoReq&)> hook;
  // Runs on the service thread for every connection that comes or goes.
  std::function<void(uint32_t conn, bool connected)> on_connection;

  int32_t open() {
    return zarn_service_open(&kService, instance_, &TestService::on_request, &TestService::on_conn,
                             this, &svc_);
  }
  void close() {
    if (svc_ != nullptr) zarn_service_close(svc_);
    svc_ = nullptr;
  }
  zarn_service* get() const { return svc_; }
  // For a test that closed the instance itself.
  void forget() { svc_ = nullptr; }
  std::string path(const std::string& dir) const {
    char name[64];
    snprintf(name, sizeof(name), "/zarn-%x-%u-%u", kService.service_id, kService.major_version,
             instance_);
    return dir + name;
  }

  uint32_t wait_for_connections(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!wait_for(lock, cv_, [&] { return connected_.size() >= n; })) return 0;
    return connected_[n - 1];
  }
  bool wait_for_disconnections(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return wait_for(lock, cv_, [&] { return disconnected_.size() >= n; });
  }
  bool wait_for_held(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return wait_for(lock, cv_, [&] { return held_.size() >= n; });
  }
  HeldRequest held(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return held_.at(i);
  }
  bool wait_for_bad_decodes(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return wait_for(lock, cv_, [&] { return bad_decodes_ >= n; });
  }
  int requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::vector<uint32_t> connected() {
    std::lock_guard<std::mutex> lock(mu_);
    return connected_;
  }
  std::vector<uint32_t> disconnected() {
    std::lock_guard<std::mutex> lock(mu_);
    return disconnected_;
  }

  int32_t answer(uint32_t conn, uint16_t txn, uint32_t value, uint32_t msg_id = kEcho) {
    EchoResp r{};
    r.value_valid = 1;
    r.value = value;
    return zarn_service_send_resp(svc_, conn, txn, msg_id, &r, sizeof(r));
  }
  int32_t tick(uint32_t conn, uint32_t seq, const char* text = "tick", uint16_t tag = 7) {
    TickInd t{};
    t.seq = seq;
    snprintf(t.text, sizeof(t.text), "%s", text);
    t.tag = tag;
    return zarn_service_send_ind(svc_, conn, kTick, &t, sizeof(t));
  }
  int32_t raw(uint32_t conn, const std::vector<uint8_t>& bytes) {
    return zarn_service_send_raw(svc_, conn, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }

 private:
  static void on_request(zarn_service* s, uint32_t conn, uint16_t txn, uint32_t msg_id,
                         int32_t status, const void* record, uint32_t record_len, void* data) {
    auto* self = static_cast<TestService*>(data);
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      ++self->requests_;
      if (status != ZARN_NO_ERR) ++self->bad_decodes_;
      self->cv_.notify_all();
    }
    if (status != ZARN_NO_ERR || record_len != sizeof(EchoReq)) return;
    EchoReq req;
    memcpy(&req, record, sizeof(req));
    if (self->hook && self->hook(s, conn, txn, req)) return;
    switch (req.code) {
      case kAnswer: {
        EchoResp r{};
        r.value_valid = 1;
        r.value = static_cast<uint32_t>(strtoul(req.text, nullptr, 10) + 1);
        zarn_service_send_resp(s, conn, txn, msg_id, &r, sizeof(r));
        break;
      }
      case kHold: {
        std::lock_guard<std::mutex> lock(self->mu_);
        self->held_.push_back({conn, txn, msg_id});
        self->cv_.notify_all();
        break;
      }
      case kTicksThenAnswer: {
        const uint32_t n = static_cast<uint32_t>(strtoul(req.text, nullptr, 10));
        for (uint32_t i = 0; i < n; ++i) {
          TickInd t{};
          t.seq = 100 + i;
          zarn_service_send_ind(s, conn, kTick, &t, sizeof(t));
        }
        EchoResp r{};
        r.value_valid = 1;
        r.value = n;
        zarn_service_send_resp(s, conn, txn, msg_id, &r, sizeof(r));
        break;
      }
    }
  }
  static void on_conn(zarn_service*, uint32_t conn, int connected, void* data) {
    auto* self = static_cast<TestService*>(data);
    if (self->on_connection) self->on_connection(conn, connected != 0);
    std::lock_guard<std::mutex> lock(self->mu_);
    (connected ? self->connected_ : self->disconnected_).push_back(conn);
    self->cv_.notify_all();
  }

  const uint32_t instance_;
  zarn_service* svc_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint32_t> connected_;
  std::vector<uint32_t> disconnected_;
  std::vector<HeldRequest> held_;
  int requests_ = 0;
  int bad_decodes_ = 0;
};

// Records a client's callbacks as lines ("ind 5", "async -6", "error") under a mutex.
class Recorder {
 public:
  // Runs inside the indication callback after the line is recorded.
  std::function<void(zarn_client_type, const TickInd&)> on_ind;
  std::function<void(zarn_client_type, int32_t)> on_async;
  std::function<void(zarn_client_type)> on_error;

  static void ind_cb(zarn_client_type client, uint32_t msg_id, const void* bytes, uint32_t len,
                     void* data) {
    auto* self = static_cast<Recorder*>(data);
    TickInd t{};
    const int32_t rc =
        zarn_client_message_decode(client, ZARN_KIND_INDICATION, msg_id, bytes, len, &t, sizeof(t));
    self->add(rc == ZARN_NO_ERR ? "ind " + std::to_string(t.seq) : "bad ind");
    if (self->on_ind) self->on_ind(client, t);
  }
  static void error_cb(zarn_client_type client, int32_t, void* data) {
    auto* self = static_cast<Recorder*>(data);
    self->add("error");
    if (self->on_error) self->on_error(client);
  }
  static void async_cb(zarn_client_type client, uint32_t, void*, uint32_t, void* data,
                       int32_t transport_error) {
    auto* self = static_cast<Recorder*>(data);
    self->add("async " + std::to_string(transport_error));
    if (self->on_async) self->on_async(client, transport_error);
  }

  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }
  bool wait_for_lines(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return wait_for(lock, cv_, [&] { return lines_.size() >= n; });
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::thread::id> threads_;
};

// A raw client socket, for saying what a well-behaved client never would.
class RawClient {
 public:
  explicit RawClient(const std::string& path)
      : fd_(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawClient() { close(fd_); }
  bool connected() const { return connected_; }
  bool send(const std::vector<uint8_t>& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // One frame, or empty when none came within the patience.
  std::vector<uint8_t> receive() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kLongMs)) != 1) return {};
    std::vector<uint8_t> buf(65536);
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Each test gets a runtime directory of its own.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zarn-transport-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(setenv("ZARN_RUNTIME_DIR", dir_.c_str(), 1), 0);
  }
  void TearDown() override {
    svc_.close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Connects a client with the recorder's callbacks installed.
  int32_t connect(Recorder& rec, zarn_client_type* out, uint32_t timeout_ms = kLongMs,
                  uint32_t instance = 0) {
    const int32_t rc = zarn_client_init_instance(&kService, instance, &Recorder::ind_cb, &rec,
                                                 nullptr, timeout_ms, out);
    if (rc == ZARN_NO_ERR) zarn_client_register_error_cb(*out, &Recorder::error_cb, &rec);
    return rc;
  }

  // The opening of most tests: opens svc, connects a client with rec's callbacks (both set up
  // beforehand as the test needs them) and waits until the service has the connection, whose
  // id goes to *conn when asked for. Null, with the failure recorded, when a step fails. The
  // test releases the client.
  zarn_client_type open_and_connect(TestService& svc, Recorder& rec, uint32_t* conn = nullptr) {
    const int32_t opened = svc.open();
    if (opened != ZARN_NO_ERR) {
      ADD_FAILURE() << "the service did not open: " << opened;
      return nullptr;
    }
    zarn_client_type client = nullptr;
    const size_t before = svc.connected().size();
    const int32_t rc = connect(rec, &client);
    if (rc != ZARN_NO_ERR) {
      ADD_FAILURE() << "the client did not connect: " << rc;
      return nullptr;
    }
    const uint32_t id = svc.wait_for_connections(before + 1);
    if (id == 0) {
      ADD_FAILURE() << "the service never saw the connection";
      zarn_client_release(client);
      return nullptr;
    }
    if (conn != nullptr) *conn = id;
    return client;
  }

  // The same with the fixture's own service and recorder, which most tests need one of each.
  zarn_client_type open_and_connect(uint32_t* conn = nullptr) {
    return open_and_connect(svc_, rec_, conn);
  }

  // One echo exchange: the answer's value, or 0 with the failure recorded.
  static uint32_t exchange(zarn_client_type client, const char* number) {
    EchoReq req = echo(kAnswer, number);
    EchoResp resp{};
    const int32_t rc =
        zarn_client_send_msg_sync(client, kEcho, &req, sizeof(req), &resp, sizeof(resp), kLongMs);
    EXPECT_EQ(rc, ZARN_NO_ERR);
    return rc == ZARN_NO_ERR ? resp.value : 0;
  }

  std::string dir_;
  // Set up (the hook, the callbacks) by the test before open_and_connect(); the service is
  // closed at the end of the test, before the runtime directory goes.
  TestService svc_;
  Recorder rec_;
};

}  // namespace zarn_test

#endif  // ZARN_TESTS_TRANSPORT_SUPPORT_H
