// SPDX-License-Identifier: Apache-2.0
// The simulated notifier service against a client that sends garbage: a request that does not
// decode, or decodes to nonsense, gets an error answer; a frame that is not a request at all
// gets nothing; and the service goes on serving that client and every other one.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "notifier_service.h"
#include "servreg_notif_v01.h"
#include "vesk.h"
#include "wire_bytes.h"
#include "zarn/zarn_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vesk_sim::Event;
using vesk_sim::EventKind;
using vesk_sim::NotifierService;

// The same limit in two forms, a duration for condition variables and milliseconds for poll().
// Change both together.
constexpr auto kGuard = std::chrono::seconds(30);  // only a failure waits this long
constexpr int kGuardMs = 30000;
const std::string kService = "sim/audio_pd";
zarn_idl_service_object* const kObject = &servreg_notif_zarn_idl_service_object_v01;

using test_wire::tlv;
// Copies the characters without a terminating NUL, so kService becomes 12 bytes on the wire.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Takes its left side by value, so a chain such as on + on + name leaves the shared pieces
// unchanged for the next row.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Frame {
  uint8_t kind = 0xff;
  uint8_t flags = 0;
  uint16_t txn = 0;
  uint16_t msg_id = 0;
  Bytes payload;
};

// One connection to the instance's socket, speaking frames by hand.
class RawClient {
 public:
  // A constructor cannot report failure through an ASSERT, so the outcome is kept in connected_
  // for SetUp to check. SOCK_SEQPACKET preserves message boundaries: one send is one frame, and a
  // wrong length field cannot shift where the next frame starts.
  explicit RawClient(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool connected() const { return connected_; }

  // Sends header and payload; len_field, when not negative, replaces the true payload length.
  bool send_frame(uint8_t kind, uint8_t flags, uint16_t txn, uint16_t msg_id, const Bytes& payload,
                  int len_field = -1) {
    return send_bytes(test_wire::frame(kind, txn, msg_id, payload, len_field, flags));
  }
  bool send_bytes(const Bytes& frame) {
    // MSG_NOSIGNAL turns a connection closed by the service into a false return; without it
    // SIGPIPE would kill the whole test process.
    return send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(frame.size());
  }
  bool request(uint16_t txn, uint16_t msg_id, const Bytes& payload) {
    return send_frame(ZARN_KIND_REQUEST, 0, txn, msg_id, payload);
  }

  // The next frame from the service; false when none comes within the guard.
  bool next(Frame* out) {
    pollfd p{fd_, POLLIN, 0};
    // A closed connection also wakes poll(). The recv() below then returns 0, which the check
    // against the 8-byte header turns into false.
    if (poll(&p, 1, kGuardMs) != 1) return false;
    uint8_t buf[512];
    const ssize_t n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 8) return false;
    out->kind = buf[0];
    out->flags = buf[1];
    // Two-byte fields travel low byte first: 0x34, 0x12 reads as 0x1234.
    out->txn = static_cast<uint16_t>(buf[2] | buf[3] << 8);
    out->msg_id = static_cast<uint16_t>(buf[4] | buf[5] << 8);
    // The payload is whatever arrived after the 8 header bytes. Bytes 6 and 7 are not looked at,
    // so a wrong length in an answer would go unnoticed here.
    out->payload.assign(buf + 8, buf + n);
    return true;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The answer to a request: its common response and, for register and query, the state.
struct Answer {
  bool ok = false;
  // Storage for every kind of answer, not just register's. Starting zeroed, it reads as 0 in
  // fields that a shorter record does not reach.
  servreg_notif_register_resp_v01 rec{};
};

// Leaves ok false for a frame that is no response, has an unknown message id, needs more room than
// rec offers or does not decode. Callers must check ok before trusting a result of 0, because an
// undecoded record also reads as 0.
Answer decode_answer(const Frame& f) {
  Answer a;
  const zarn_idl_msg_table_entry* msg = nullptr;
  // The order of the conditions matters: msg is null until zarn_codec_find succeeds, and only then
  // may its record_size be read.
  if (f.kind != ZARN_KIND_RESPONSE ||
      zarn_codec_find(kObject, ZARN_KIND_RESPONSE, f.msg_id, nullptr, &msg) != ZARN_NO_ERR ||
      msg->record_size > sizeof(a.rec)) {
    return a;
  }
  a.ok =
      zarn_decode(kObject, ZARN_KIND_RESPONSE, f.msg_id, f.payload.data(),
                  static_cast<uint32_t>(f.payload.size()), &a.rec, msg->record_size) == ZARN_NO_ERR;
  return a;
}

// The service's events, as its hook delivers them (after the answer has gone out).
class EventLog {
 public:
  void add(const Event& e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // Waits for the nth event of a kind (1-based) and returns a copy of it.
  bool nth(EventKind kind, size_t n, Event* out) {
    // The predicate recounts from the start on every wakeup, so an event logged before the call is
    // found at once. With events malformed, other, malformed, asking for the second malformed one
    // returns the third entry. False means the guard ran out.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] {
      size_t seen = 0;
      for (const Event& e : events_) {
        if (e.kind == kind && ++seen == n) {
          *out = e;
          return true;
        }
      }
      return false;
    });
  }
  // A snapshot that does not wait, so an event still on its way is not counted.
  size_t count(EventKind kind) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const Event& e : events_) n += e.kind == kind;
    return n;
  }

 private:
  // Guards events_, which the service's hook appends to while a test may be searching it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// The tests share one runtime directory, but each gets a service instance and a socket of its own,
// so no listener, counter or event carries over from one test to the next.
class SimRefusal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp() overwrites the X characters in place, so this must be a writable array rather than
    // a pointer to a literal.
    static char dir[] = "/tmp/vesk-sim-refusal.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Has to be set before the first service is created, since the client looks for the sockets in
    // this directory.
    setenv("ZARN_RUNTIME_DIR", dir, 1);
    dir_ = dir;
  }
  // rmdir() removes only an empty directory, so a socket file left behind would keep it on disk.
  static void TearDownTestSuite() { rmdir(dir_.c_str()); }

  void SetUp() override {
    static uint32_t next_instance = 1;
    instance_ = next_instance++;
    svc_ = NotifierService::create(instance_);
    ASSERT_NE(svc_, nullptr);
    // State and hook are in place before reopen(), so the first client already finds the service
    // up and no event is missed. The client comes last, because connecting needs a listening
    // socket.
    svc_->set_state(kService, vesk_sim::kStateUp);
    svc_->set_event_hook([this](const Event& e) { log_.add(e); });
    ASSERT_EQ(svc_->reopen(), ZARN_NO_ERR);
    client_ = std::make_unique<RawClient>(dir_ + "/zarn-42-1-" + std::to_string(instance_));
    ASSERT_TRUE(client_->connected());
  }
  void TearDown() override {
    // The client goes first, then the service, whose hook still points at this fixture.
    client_.reset();
    svc_.reset();
  }

  // Sends a query for kService and checks that the very next frame is its answer.
  void expect_query_answered(uint16_t txn) {
    // A failed ASSERT in this helper leaves only the helper; the calling test carries on with its
    // next step.
    ASSERT_TRUE(
        client_->request(txn, SERVREG_NOTIF_QUERY_STATE_MSG_V01, tlv(0x01, text(kService))));
    Frame f;
    ASSERT_TRUE(client_->next(&f)) << "no answer to a good query";
    // This is how silence is proved without waiting for a timeout. If the bad frame with txn 201
    // had been answered, that answer would come ahead of the one for query 202 and the ids would
    // differ.
    EXPECT_EQ(f.txn, txn) << "an answer to something other than the query came first";
    const Answer a = decode_answer(f);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.rec.resp.result, 0u);
    EXPECT_EQ(a.rec.curr_state, vesk_sim::kStateUp);
  }

  static std::string dir_;
  uint32_t instance_ = 0;
  // Declared before svc_, and so destroyed after it: the hook never outlives the log it writes to.
  EventLog log_;
  std::unique_ptr<NotifierService> svc_;
  std::unique_ptr<RawClient> client_;
};
std::string SimRefusal::dir_;

TEST_F(SimRefusal, AnswersBadRequestsWithResultOneErrorOne) {
  // Register carries the name in TLV 0x02, after the enable flag; query, restart and
  // acknowledgement carry it in 0x01.
  const Bytes name = tlv(0x02, text(kService));
  const Bytes on = tlv(0x01, {1});
  struct Case {
    const char* why;
    uint16_t msg_id;
    Bytes payload;
    const char* reason;  // a part of the service's own account
  };
  // Two kinds of refusal are mixed here: payloads that do not decode, and payloads that decode but
  // make no sense, such as enable 2 or an empty name. A TLV header is a type and a two-byte
  // length, so two bytes cut it short, and 0x05, 0x00 promises five bytes where one follows.
  const Case cases[] = {
      {"a TLV header cut short", SERVREG_NOTIF_REGISTER_MSG_V01, Bytes{0x01, 0x01}, "decode"},
      {"a TLV length past the end", SERVREG_NOTIF_REGISTER_MSG_V01, Bytes{0x01, 0x05, 0x00, 0x01},
       "decode"},
      {"register without enable", SERVREG_NOTIF_REGISTER_MSG_V01, name, "decode"},
      {"enable given twice", SERVREG_NOTIF_REGISTER_MSG_V01, on + on + name, "decode"},
      {"enable two bytes wide", SERVREG_NOTIF_REGISTER_MSG_V01, tlv(0x01, {1, 0}) + name, "decode"},
      {"a name with a NUL inside", SERVREG_NOTIF_REGISTER_MSG_V01,
       on + tlv(0x02, Bytes{'a', 0, 'b'}), "decode"},
      {"enable neither 0 nor 1", SERVREG_NOTIF_REGISTER_MSG_V01, tlv(0x01, {2}) + name, "enable 2"},
      {"register for no service", SERVREG_NOTIF_REGISTER_MSG_V01, on + tlv(0x02, {}),
       "no service name"},
      {"a query without a name", SERVREG_NOTIF_QUERY_STATE_MSG_V01, Bytes{}, "decode"},
      {"a query for no service", SERVREG_NOTIF_QUERY_STATE_MSG_V01, tlv(0x01, {}),
       "no service name"},
      {"a restart for no service", SERVREG_NOTIF_RESTART_PD_MSG_V01, tlv(0x01, {}),
       "no service name"},
      {"an acknowledgement without its transaction", SERVREG_NOTIF_STATE_ACK_MSG_V01,
       tlv(0x01, text(kService)), "decode"},
      {"a transaction id one byte wide", SERVREG_NOTIF_STATE_ACK_MSG_V01,
       tlv(0x01, text(kService)) + tlv(0x02, {7}), "decode"},
  };
  uint16_t txn = 100;
  size_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A new id for each request, so an answer left over from an earlier row cannot pass for this
    // one.
    ++txn;
    ASSERT_TRUE(client_->request(txn, c.msg_id, c.payload));
    Frame f;
    ASSERT_TRUE(client_->next(&f)) << "no answer";
    EXPECT_EQ(f.kind, ZARN_KIND_RESPONSE);
    EXPECT_EQ(f.txn, txn);
    EXPECT_EQ(f.msg_id, c.msg_id);
    const Answer a = decode_answer(f);
    ASSERT_TRUE(a.ok) << "the error answer does not decode";
    EXPECT_EQ(a.rec.resp.result, vesk_sim::kResultRefused);
    EXPECT_EQ(a.rec.resp.error, vesk_sim::kErrorMalformed);
    Event e;
    // The event follows the answer, so it may not be logged yet and has to be waited for. Row n
    // waits for the nth malformed event, which also ties each row to exactly one event.
    ASSERT_TRUE(log_.nth(EventKind::kMalformed, ++refused, &e));
    EXPECT_NE(e.detail.find(c.reason), std::string::npos) << e.detail;
    EXPECT_EQ(e.msg_id, c.msg_id);
  }
  EXPECT_EQ(svc_->listeners(kService), 0u) << "a refused register made a listener";

  // The same connection still registers, and an acknowledgement of nothing is answered with
  // success but counted as stray, not as a match.
  ASSERT_TRUE(client_->request(1, SERVREG_NOTIF_REGISTER_MSG_V01, on + name));
  Frame f;
  ASSERT_TRUE(client_->next(&f));
  const Answer reg = decode_answer(f);
  ASSERT_TRUE(reg.ok);
  EXPECT_EQ(reg.rec.resp.result, 0u);
  EXPECT_EQ(reg.rec.curr_state_valid, 1);
  EXPECT_EQ(reg.rec.curr_state, vesk_sim::kStateUp);
  EXPECT_EQ(svc_->listeners(kService), 1u);
  // The last two bytes are transaction 0x1234. The state has not changed since the register, so no
  // indication is waiting for an acknowledgement and this one can match nothing.
  ASSERT_TRUE(client_->request(2, SERVREG_NOTIF_STATE_ACK_MSG_V01,
                               tlv(0x01, text(kService)) + tlv(0x02, {0x34, 0x12})));
  ASSERT_TRUE(client_->next(&f));
  EXPECT_EQ(f.txn, 2);
  EXPECT_EQ(decode_answer(f).rec.resp.result, 0u);
  EXPECT_EQ(svc_->stray_acks(), 1u);
  EXPECT_EQ(svc_->acks(), 0u);
}

TEST_F(SimRefusal, IgnoresFramesThatAreNoRequestAndKeepsServing) {
  const Bytes query = tlv(0x01, text(kService));
  const uint16_t q = SERVREG_NOTIF_QUERY_STATE_MSG_V01;
  struct Case {
    const char* why;
    uint8_t kind;
    uint8_t flags;
    uint16_t msg_id;
    Bytes payload;
    // -1 sends the true length. The query payload is 15 bytes, a 3-byte TLV header and the 12-byte
    // name, so 200 claims too much and 2 too little.
    int len_field;
  };
  // Apart from the last row, every payload is a well-formed query, so the header alone must be the
  // reason for the silence. The last row's name has 65 bytes, one past the limit.
  const Case cases[] = {
      {"a response sent to the service", ZARN_KIND_RESPONSE, 0, q, query, -1},
      {"an indication sent to the service", ZARN_KIND_INDICATION, 0,
       SERVREG_NOTIF_STATE_CHANGE_IND_V01, query, -1},
      {"an unknown kind", 7, 0, q, query, -1},
      {"flags set", ZARN_KIND_REQUEST, 1, q, query, -1},
      {"a length field past the frame", ZARN_KIND_REQUEST, 0, q, query, 200},
      {"a length field short of the frame", ZARN_KIND_REQUEST, 0, q, query, 2},
      {"an unknown request", ZARN_KIND_REQUEST, 0, 0x30, query, -1},
      {"a name past the longest request", ZARN_KIND_REQUEST, 0, SERVREG_NOTIF_REGISTER_MSG_V01,
       tlv(0x01, {1}) + tlv(0x02, Bytes(65, 'x')), -1},
  };
  uint16_t txn = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_TRUE(client_->send_frame(c.kind, c.flags, ++txn, c.msg_id, c.payload, c.len_field));
    expect_query_answered(++txn);
  }
  SCOPED_TRACE("a frame shorter than its header");
  ASSERT_TRUE(client_->send_bytes({ZARN_KIND_REQUEST, 0, 0x01}));
  expect_query_answered(++txn);
  // Ignored frames must not be reported as malformed requests either; that event goes with an
  // error answer.
  EXPECT_EQ(log_.count(EventKind::kMalformed), 0u);

  // A client of the library, on a connection of its own, is served as if nothing happened.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint32_t> states;
  } seen;
  // Captures nothing, so it can be passed as a plain function pointer; the log reaches it through
  // data instead.
  auto on_state = [](void* data, uint32_t state) {
    auto* s = static_cast<Seen*>(data);
    std::lock_guard<std::mutex> lock(s->mu);
    s->states.push_back(state);
    s->cv.notify_all();
  };
  vesk_handle* h = vesk_alloc(kService.c_str(), "refusal", instance_, on_state, &seen);
  ASSERT_NE(h, nullptr);
  uint32_t state = 0;
  ASSERT_EQ(vesk_register(h, &state), VESK_SUCCESS);
  EXPECT_EQ(state, SERVREG_STATE_UP);
  // Changed only after registering, so the new state has to arrive through the callback rather
  // than as the state that vesk_register returns.
  svc_->set_state(kService, vesk_sim::kStateDown);
  {
    // The inner scope releases the mutex before the calls below, so a callback that is still
    // running can take it.
    std::unique_lock<std::mutex> lock(seen.mu);
    ASSERT_TRUE(seen.cv.wait_for(lock, kGuard, [&] { return !seen.states.empty(); }));
    EXPECT_EQ(seen.states.front(), SERVREG_STATE_DOWN);
  }
  // The raw client never became a listener in this test, so the acknowledgement can come only from
  // the library, which sends it without any call here.
  EXPECT_TRUE(svc_->wait_for_acks(1, kGuard));
  EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
}

}  // namespace
