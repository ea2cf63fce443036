// SPDX-License-Identifier: Apache-2.0
// Property: whatever a hostile service sends (sequenced packets of any size and content), the
// client's frame reader never crashes and passes on exactly what the frame checks accept. An
// indication frame that passes them reaches the indication callback whole, in order. A frame
// with the transaction id of the pending request completes it once: with the decoded answer,
// or with the check's or decoder's code, leaving an asynchronous response buffer untouched on
// failure. Every other frame is dropped. An empty packet, like the end of the connection, fails
// what is still pending and then runs the error callback once, after everything else.
//
// Input: a flags byte, then the frames that the service sends (support.h). Bits 0-1 of the
// flags, modulo 3: nothing pending, an asynchronous acknowledgement pending, or a synchronous
// registration pending; then the first indication's callback waits until the synchronous send
// has returned, so that the sender reads the frames itself meanwhile. Empty frames are sent only
// when bits 2-4 are all set, so that inputs that end the connection, and need a fresh client with a
// thread of its own, stay rare. The transaction ids 1 and that of the pending request trade places
// in every frame, so an input means the same on a fresh client and on one that has sent many
// requests. The client lives on from one input to the next until it loses its connection; at the
// end of an input the service answers a request still pending and sends a closing indication.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "servreg_notif_v01.h"
#include "support.h"
#include "vesk.h"
#include "zarn/zarn_client.h"
#include "zarn/zarn_codec.h"

namespace {

using vesk_fuzz::GuardedRecord;
using vesk_fuzz::Header;
using vesk_fuzz::kHeaderLen;

constexpr uint32_t kInstance = 3;
constexpr uint32_t kPatienceMs = 10000;  // as vesk_fuzz::kPatience
constexpr size_t kAckRespLen = sizeof(servreg_notif_state_ack_resp_v01);
constexpr size_t kRegRespLen = sizeof(servreg_notif_register_resp_v01);

zarn_idl_service_object* service() { return &servreg_notif_zarn_idl_service_object_v01; }

enum class Kind { kInd, kAsync, kError };
struct Event {
  Kind kind;
  zarn_client_type client;
  uint32_t msg_id;             // indication
  std::vector<uint8_t> bytes;  // indication payload, or the async response buffer at its callback
  int32_t status;              // async
  bool operator==(const Event& o) const {
    return kind == o.kind && client == o.client && msg_id == o.msg_id && bytes == o.bytes &&
           status == o.status;
  }
};
vesk_fuzz::Events<Event> g_events;
int g_listener = -1;
std::atomic<bool> g_hold_next_ind{false};  // the next indication waits for the synchronous send
void wait_for_sync_send();

void on_ind(zarn_client_type client, uint32_t msg_id, const void* ind, uint32_t len, void*) {
  const auto* p = static_cast<const uint8_t*>(ind);
  g_events.add({Kind::kInd, client, msg_id, std::vector<uint8_t>(p, p + len), 0});
  if (g_hold_next_ind.exchange(false)) wait_for_sync_send();
}
void on_async(zarn_client_type client, uint32_t, void* response, uint32_t len, void*,
              int32_t status) {
  const auto* p = static_cast<const uint8_t*>(response);
  g_events.add({Kind::kAsync, client, 0, std::vector<uint8_t>(p, p + len), status});
}
void on_error(zarn_client_type client, int32_t, void*) {
  g_events.add({Kind::kError, client, 0, {}, 0});
}

void close_listener() {
  if (g_listener >= 0) close(g_listener);
}

// Which checks the frame of n bytes passes, as the transport documents them.
int32_t frame_check(const Header& h, size_t n) {
  if (h.flags != 0 || n != kHeaderLen + h.len) return ZARN_ERR_MALFORMED;
  if (h.kind > ZARN_KIND_INDICATION) return ZARN_ERR_UNKNOWN_MSG;
  const zarn_idl_msg_id_entry* ids = service()->msg_id_tables[h.kind];
  for (uint16_t i = 0; i < service()->msg_counts[h.kind]; ++i) {
    if (ids[i].msg_id == h.msg_id) {
      return h.len > ids[i].max_wire_len ? ZARN_ERR_TOO_LONG : ZARN_NO_ERR;
    }
  }
  return ZARN_ERR_UNKNOWN_MSG;
}

// Waits for the client's request and returns its transaction id. libFuzzer's timer signals
// interrupt system calls, so each is retried.
uint16_t read_request(int fd, uint32_t msg_id) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, kPatienceMs);
  } while (r < 0 && errno == EINTR);
  FUZZ_CHECK(r == 1, "the client's request arrives");
  uint8_t buf[256];
  ssize_t n;
  do {
    n = recv(fd, buf, sizeof(buf), 0);
  } while (n < 0 && errno == EINTR);
  FUZZ_CHECK(n >= static_cast<ssize_t>(kHeaderLen), "a request frame");
  const Header h = vesk_fuzz::header_of(std::vector<uint8_t>(buf, buf + n));
  FUZZ_CHECK(h.kind == ZARN_KIND_REQUEST && h.msg_id == msg_id, "the request sent");
  return h.txn;
}

// The request the client is waiting on, and what it should end with.
struct PendingModel {
  bool pending = false;
  bool async = false;
  uint16_t txn = 0;
  uint16_t msg_id = 0;
  uint32_t response_len = 0;
  int32_t status = ZARN_NO_ERR;
  std::vector<uint8_t> record;  // the decoded answer, when status is 0
};

PendingModel waiting(bool async, uint16_t txn, uint16_t msg_id, uint32_t response_len) {
  PendingModel p;
  p.pending = true;
  p.async = async;
  p.txn = txn;
  p.msg_id = msg_id;
  p.response_len = response_len;
  return p;
}

// What the client should report, frame by frame.
class Model {
 public:
  Model(zarn_client_type client, PendingModel* pending) : client_(client), p_(pending) {}

  // Returns false once the client reads nothing more.
  bool frame(const std::vector<uint8_t>& f) {
    if (f.empty()) {
      lose();
      return false;
    }
    if (f.size() < kHeaderLen) return true;
    const Header h = vesk_fuzz::header_of(f);
    const int32_t check = frame_check(h, f.size());
    if (h.kind == ZARN_KIND_RESPONSE) {
      if (!p_->pending || h.txn != p_->txn) return true;  // nothing waits for it
      int32_t status = h.msg_id != p_->msg_id ? ZARN_ERR_MALFORMED : check;
      std::vector<uint8_t> record(p_->response_len);
      if (status == ZARN_NO_ERR) {
        status = zarn_decode(service(), ZARN_KIND_RESPONSE, h.msg_id, f.data() + kHeaderLen, h.len,
                             record.data(), p_->response_len);
      }
      complete(status, record);
      return true;
    }
    if (h.kind == ZARN_KIND_INDICATION && check == ZARN_NO_ERR) {
      events.push_back({Kind::kInd, client_, h.msg_id,
                        std::vector<uint8_t>(f.begin() + kHeaderLen, f.end()), 0});
    }
    return true;
  }

  std::vector<Event> events;

 private:
  void lose() {
    if (p_->pending) complete(ZARN_ERR_SERVICE_LOST, {});
    events.push_back({Kind::kError, client_, 0, {}, 0});
  }

  void complete(int32_t status, const std::vector<uint8_t>& record) {
    p_->pending = false;
    p_->status = status;
    p_->record = record;
    if (p_->async) {
      // The buffer holds the answer only on success; else it keeps its guard pattern.
      std::vector<uint8_t> seen(p_->response_len, GuardedRecord::kPattern);
      if (status == ZARN_NO_ERR) seen = record;
      events.push_back({Kind::kAsync, client_, 0, seen, status});
    }
  }

  zarn_client_type client_;
  PendingModel* p_;
};

// Runs jobs on a thread of its own, for synchronous sends that the service must answer.
class Worker {
 public:
  Worker() : thread_([this] { run(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void start(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    job_ = std::move(job);
    busy_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    const bool done = cv_.wait_until(lock, std::chrono::steady_clock::now() + vesk_fuzz::kPatience,
                                     [&] { return !busy_; });
    FUZZ_CHECK(done, "the synchronous send returns");
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || busy_; });
      if (stop_) return;
      std::function<void()> job = std::move(job_);
      lock.unlock();
      job();
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
  bool stop_ = false;
  std::function<void()> job_;
  std::thread thread_;
};

// The client under test and the service's end of its connection, kept across inputs.
zarn_client_type g_client = nullptr;
int g_fd = -1;
uint16_t g_fence = 0;
Worker* g_worker = nullptr;

void wait_for_sync_send() { g_worker->wait(); }

void connect_client() {
  FUZZ_CHECK(zarn_client_init_instance(service(), kInstance, on_ind, nullptr, nullptr, kPatienceMs,
                                       &g_client) == ZARN_NO_ERR,
             "the client connects");
  FUZZ_CHECK(zarn_client_register_error_cb(g_client, on_error, nullptr) == ZARN_NO_ERR, "error cb");
  do {
    g_fd = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
  } while (g_fd < 0 && errno == EINTR);
  FUZZ_CHECK(g_fd >= 0, "accept");
}

void drop_client() {
  FUZZ_CHECK(zarn_client_release(g_client) == ZARN_NO_ERR, "release");
  g_client = nullptr;
  close(g_fd);
  g_fd = -1;
}

void tear_down() {
  if (g_client != nullptr) drop_client();
  delete g_worker;
  close_listener();
}

void send_frame(const std::vector<uint8_t>& f) { vesk_fuzz::send_frame(g_fd, f); }

std::vector<uint8_t> encoded(uint8_t kind, uint16_t txn, uint16_t msg_id, const void* record,
                             uint32_t record_len) {
  return vesk_fuzz::encoded_frame(service(), kind, txn, msg_id, record, record_len);
}

// The answer a proper service gives to the pending request.
std::vector<uint8_t> proper_answer(const PendingModel& p) {
  servreg_notif_register_resp_v01 reg{};
  reg.curr_state_valid = 1;
  reg.curr_state = SERVREG_STATE_UP;
  servreg_notif_state_ack_resp_v01 ack{};
  return p.async ? encoded(ZARN_KIND_RESPONSE, p.txn, p.msg_id, &ack, sizeof(ack))
                 : encoded(ZARN_KIND_RESPONSE, p.txn, p.msg_id, &reg, sizeof(reg));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk_fuzz::use_private_runtime_dir();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/zarn-%x-%u-%u", getenv("ZARN_RUNTIME_DIR"),
           service()->service_id, service()->major_version, kInstance);
  g_listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(g_listener >= 0, "socket");
  FUZZ_CHECK(bind(g_listener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0, "bind");
  FUZZ_CHECK(listen(g_listener, 4) == 0, "listen");
  g_worker = new Worker;
  atexit(tear_down);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int mode = (data[0] & 3) % 3;
  const bool send_empty = (data[0] & 0x1C) == 0x1C;
  std::vector<std::vector<uint8_t>> frames = vesk_fuzz::split_frames(data + 1, size - 1);
  if (g_client == nullptr) connect_client();

  PendingModel pending;
  GuardedRecord async_resp(kAckRespLen);
  GuardedRecord sync_resp(kRegRespLen);
  int32_t sync_rc = ZARN_NO_ERR;
  if (mode == 1) {
    servreg_notif_state_ack_req_v01 ack{};
    snprintf(ack.service_name, sizeof(ack.service_name), "fuzz/pd");
    zarn_txn_handle txn = nullptr;
    FUZZ_CHECK(zarn_client_send_msg_async(g_client, SERVREG_NOTIF_STATE_ACK_MSG_V01, &ack,
                                          sizeof(ack), async_resp.data(), kAckRespLen, on_async,
                                          nullptr, &txn) == ZARN_NO_ERR,
               "the acknowledgement goes out");
    pending = waiting(true, read_request(g_fd, SERVREG_NOTIF_STATE_ACK_MSG_V01),
                      SERVREG_NOTIF_STATE_ACK_MSG_V01, kAckRespLen);
  } else if (mode == 2) {
    g_hold_next_ind = true;
    zarn_client_type client = g_client;
    uint8_t* resp = sync_resp.data();
    g_worker->start([client, resp, &sync_rc] {
      servreg_notif_register_req_v01 req{};
      req.enable = 1;
      snprintf(req.service_name, sizeof(req.service_name), "fuzz/pd");
      sync_rc = zarn_client_send_msg_sync(client, SERVREG_NOTIF_REGISTER_MSG_V01, &req, sizeof(req),
                                          resp, kRegRespLen, kPatienceMs);
    });
    pending = waiting(false, read_request(g_fd, SERVREG_NOTIF_REGISTER_MSG_V01),
                      SERVREG_NOTIF_REGISTER_MSG_V01, kRegRespLen);
  }

  Model model(g_client, &pending);
  bool reading = true;
  for (std::vector<uint8_t>& f : frames) {
    if (f.empty() && !send_empty) continue;
    if (pending.pending && f.size() >= 4) {
      const uint16_t t = vesk_fuzz::le16(&f[2]);
      const uint16_t mapped = t == 1 ? pending.txn : t == pending.txn ? 1 : t;
      f[2] = static_cast<uint8_t>(mapped);
      f[3] = static_cast<uint8_t>(mapped >> 8);
    }
    send_frame(f);
    reading = model.frame(f);
    if (!reading) break;
  }
  if (reading) {
    // A proper end: the pending request answered, then an indication that closes the input.
    if (pending.pending) {
      const std::vector<uint8_t> answer = proper_answer(pending);
      send_frame(answer);
      model.frame(answer);
    }
    servreg_notif_state_change_ind_v01 fence{};
    fence.curr_state = SERVREG_STATE_UP;
    snprintf(fence.service_name, sizeof(fence.service_name), "fuzz/fence");
    fence.transaction_id = ++g_fence;
    const std::vector<uint8_t> f =
        encoded(ZARN_KIND_INDICATION, 0, SERVREG_NOTIF_STATE_CHANGE_IND_V01, &fence, sizeof(fence));
    send_frame(f);
    model.frame(f);
  }
  const size_t n = model.events.size();
  std::vector<Event> got = g_events.wait_until(
      [n](const std::vector<Event>& e) { return e.size() >= n; }, "the client's callbacks");
  if (mode == 2) g_worker->wait();
  g_hold_next_ind = false;
  if (!reading) {
    drop_client();  // joins the reader thread: nothing more can come
    got = g_events.take();
  } else {
    g_events.take();
  }
  FUZZ_CHECK(got == model.events, "callbacks as the frames dictate, in order, error last");
  if (mode == 2) {
    FUZZ_CHECK(sync_rc == pending.status, "the synchronous send ends as its answer dictates");
    if (sync_rc == ZARN_NO_ERR) {
      FUZZ_CHECK(memcmp(sync_resp.data(), pending.record.data(), kRegRespLen) == 0,
                 "the decoded answer");
    }
  }
  FUZZ_CHECK(async_resp.guards_intact() && sync_resp.guards_intact(),
             "answers land within their records");
  return 0;
}
