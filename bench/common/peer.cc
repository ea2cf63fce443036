// SPDX-License-Identifier: Apache-2.0
#include "peer.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "bench_common.h"
#include "servreg_notif_v01.h"
#include "wire_bytes.h"
#include "zarn/zarn_codec.h"
#include "zarn/zarn_service.h"

namespace bench {

// The indication names the service in full; the handle keeps its first 63 characters.
const char kHandleName[64] = "bench/root_pd/a_service_name_of_sixty_four_characters_yyyyyyyyy";
const char kIndicationName[65] = "bench/root_pd/a_service_name_of_sixty_four_characters_yyyyyyyyyy";
static_assert(sizeof(kHandleName) == 64, "63 characters");
static_assert(sizeof(kIndicationName) == 65, "64 characters");

namespace {

// Bounds one command's wait for acknowledgements. Peer::call waits 5 s longer than this, so the
// peer's own time-out answer still reaches the parent.
constexpr auto kCommandTimeout = std::chrono::seconds(60);
constexpr uint32_t kStateUp = 0x1FFFFFFF;

zarn_idl_service_object* service_object() { return &servreg_notif_zarn_idl_service_object_v01; }

// Encodes a C record into TLVs and puts the frame header before them. record_len is the size of
// the struct, while the payload length comes from zarn_encode through len. An encoding that fails,
// for instance one that does not fit the 256 bytes, aborts the program, because no benchmark can
// run without its frames.
std::vector<uint8_t> frame_of(uint32_t kind, uint32_t msg_id, uint16_t txn, const void* record,
                              uint32_t record_len) {
  uint8_t payload[256];
  uint32_t len = 0;
  if (zarn_encode(service_object(), kind, msg_id, record, record_len, payload, sizeof(payload),
                  &len) != 0) {
    fprintf(stderr, "bench: cannot encode message 0x%x\n", static_cast<unsigned>(msg_id));
    abort();
  }
  return test_wire::frame(static_cast<uint8_t>(kind), txn, static_cast<uint16_t>(msg_id),
                          std::vector<uint8_t>(payload, payload + len));
}

// The transaction ids are fixed here: 1 for the register pair, 2 for the acknowledgement pair, 0
// in the indication's header. The raw peer sends its responses unchanged, so its clients see these
// same ids each time. Records start zeroed, which leaves the result fields of both responses at 0.
Frames build_frames() {
  Frames f;
  servreg_notif_register_req_v01 reg{};
  reg.enable = 1;
  memcpy(reg.service_name, kHandleName, sizeof(kHandleName));
  f.register_req =
      frame_of(ZARN_KIND_REQUEST, SERVREG_NOTIF_REGISTER_MSG_V01, 1, &reg, sizeof(reg));
  servreg_notif_register_resp_v01 resp{};
  resp.curr_state_valid = 1;
  resp.curr_state = kStateUp;
  f.register_resp =
      frame_of(ZARN_KIND_RESPONSE, SERVREG_NOTIF_REGISTER_MSG_V01, 1, &resp, sizeof(resp));
  servreg_notif_state_change_ind_v01 ind{};
  ind.curr_state = kStateUp;
  memcpy(ind.service_name, kIndicationName, sizeof(kIndicationName));
  ind.transaction_id = 1;
  f.indication =
      frame_of(ZARN_KIND_INDICATION, SERVREG_NOTIF_STATE_CHANGE_IND_V01, 0, &ind, sizeof(ind));
  servreg_notif_state_ack_req_v01 ack{};
  memcpy(ack.service_name, kIndicationName, sizeof(kIndicationName));
  ack.transaction_id = 1;
  f.ack_req = frame_of(ZARN_KIND_REQUEST, SERVREG_NOTIF_STATE_ACK_MSG_V01, 2, &ack, sizeof(ack));
  servreg_notif_state_ack_resp_v01 ack_resp{};
  f.ack_resp =
      frame_of(ZARN_KIND_RESPONSE, SERVREG_NOTIF_STATE_ACK_MSG_V01, 2, &ack_resp, sizeof(ack_resp));
  return f;
}

// Repeats after a signal or a partial send until all len bytes are out. MSG_NOSIGNAL turns a
// closed other end into a false return, where SIGPIPE would end the process.
bool send_all(int fd, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    const ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly len bytes, waiting at most timeout_ms in all; false on time-out or end.
bool recv_all(int fd, void* data, size_t len, int timeout_ms) {
  uint8_t* p = static_cast<uint8_t*>(data);
  // The deadline is fixed once, so signals and partial reads do not extend the total wait.
  const int64_t deadline = now_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
  while (len > 0) {
    // Division drops the fraction: with 0.9 ms left this is 0 and counts as a time-out.
    const int64_t left_ms = (deadline - now_ns()) / 1000000;
    if (left_ms <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    const int r = poll(&pfd, 1, static_cast<int>(left_ms));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = recv(fd, p, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// The indication stream of one command: what is left to send and which acknowledgements it
// waits for. Shared by the two peers; `send` puts one indication on a connection.
class Stream {
 public:
  using SendFn = std::function<int32_t(uint32_t conn, uint32_t state)>;
  // send_ is called with mu_ held, from run, fan_out and on_ack alike. It must not call back into
  // the same Stream on that thread, or it would deadlock.
  explicit Stream(SendFn send) : send_(std::move(send)) {}

  // Called for every acknowledgement read, after it has been answered.
  void on_ack() {
    // Each acknowledgement frees one place in the window, and the next unsent indication takes it.
    // With count 5 and window 2, run sends 2 and leaves 3; acknowledgements 1 to 3 send one each,
    // 4 and 5 send none, and the fifth reaches want_ and wakes run.
    std::lock_guard<std::mutex> lock(mu_);
    ++acks_;
    if (left_ > 0) {
      --left_;
      const int32_t rc = send_(conn_, kStateUp);
      if (rc != 0) error_ = rc;
    }
    if (acks_ >= want_) {
      // Stamped here, on the thread that read the acknowledgement, so the time the waiter needs to
      // wake up stays out of the measurement.
      done_ns_ = now_ns();
      cv_.notify_all();
    }
  }

  // Sends `count` indications to conn, at most `window` unacknowledged, and waits for their
  // acknowledgements. The first carries `first_state`.
  Reply run(uint32_t conn, uint32_t count, uint32_t window, uint32_t first_state) {
    Reply r;
    // Held through the whole opening burst. Acknowledgements that arrive meanwhile block in on_ack
    // until wait_for releases the lock, so the burst and the refills never count left_ down at the
    // same time.
    std::unique_lock<std::mutex> lock(mu_);
    acks_ = 0;
    want_ = count;
    left_ = count;
    error_ = 0;
    conn_ = conn;
    r.t0_ns = now_ns();
    // A window of 0 is taken as 1; otherwise nothing would be sent and the wait would run to its
    // time-out. A window above count is cut to count, and a count of 0 sends nothing and ends the
    // wait at once.
    for (uint32_t i = 0; i < std::min(count, std::max(window, 1u)) && error_ == 0; ++i) {
      --left_;
      const int32_t rc = send_(conn, i == 0 ? first_state : kStateUp);
      if (rc != 0) error_ = rc;
    }
    const bool done =
        cv_.wait_for(lock, kCommandTimeout, [this] { return acks_ >= want_ || error_ != 0; });
    // A send error takes precedence over the time-out's -1. value still tells how many
    // acknowledgements came in.
    r.status = error_ != 0 ? error_ : (done ? 0 : -1);
    r.value = acks_;
    r.done_ns = done_ns_;
    want_ = 0;
    // After a time-out some indications may be unsent. Clearing left_ keeps a late acknowledgement
    // from sending them outside a command.
    left_ = 0;
    return r;
  }

  // One indication to each connection; waits for all their acknowledgements.
  Reply fan_out(const std::vector<uint32_t>& conns, uint32_t state) {
    Reply r;
    std::unique_lock<std::mutex> lock(mu_);
    acks_ = 0;
    want_ = static_cast<uint32_t>(conns.size());
    // With nothing left to refill, on_ack just counts. All sends happen in the loop below, which
    // goes on past a failed one; error_ then holds the last failure. An empty list gives want_ 0
    // and returns at once with status 0.
    left_ = 0;
    error_ = 0;
    r.t0_ns = now_ns();
    for (uint32_t conn : conns) {
      const int32_t rc = send_(conn, state);
      if (rc != 0) error_ = rc;
    }
    const bool done =
        cv_.wait_for(lock, kCommandTimeout, [this] { return acks_ >= want_ || error_ != 0; });
    r.status = error_ != 0 ? error_ : (done ? 0 : -1);
    r.value = acks_;
    r.done_ns = done_ns_;
    want_ = 0;
    return r;
  }

 private:
  SendFn send_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint32_t acks_ = 0;
  uint32_t want_ = 0;
  // Indications of the current run not sent yet, as opposed to sent and unacknowledged.
  uint32_t left_ = 0;
  uint32_t conn_ = 0;
  int32_t error_ = 0;
  int64_t done_ns_ = 0;
};

// --- The notifier service on the zarn service side -----------------------------------------

struct Notifier {
  // Filled in by zarn_service_open in run_peer. It stays null in the raw peer, which is why the
  // closing code tests it.
  zarn_service* service = nullptr;
  // Guards listeners. txn is covered by the stream's own mutex instead, since indicate is called
  // through send_.
  std::mutex mu;
  std::vector<uint32_t> listeners;  // oldest first
  uint16_t txn = 0;
  Stream stream{[this](uint32_t conn, uint32_t state) { return indicate(conn, state); }};

  int32_t indicate(uint32_t conn, uint32_t state) {
    servreg_notif_state_change_ind_v01 ind;
    memset(&ind, 0, sizeof(ind));
    ind.curr_state = state;
    memcpy(ind.service_name, kIndicationName, sizeof(kIndicationName));
    // Skips 0 when the 16-bit counter wraps: after 65535 comes 1.
    if (++txn == 0) txn = 1;
    ind.transaction_id = txn;
    return zarn_service_send_ind(service, conn, SERVREG_NOTIF_STATE_CHANGE_IND_V01, &ind,
                                 sizeof(ind));
  }

  static void on_request(zarn_service* s, uint32_t conn, uint16_t txn_id, uint32_t msg_id,
                         int32_t status, const void* record, uint32_t, void* data) noexcept {
    Notifier* n = static_cast<Notifier*>(data);
    switch (msg_id) {
      case SERVREG_NOTIF_REGISTER_MSG_V01: {
        const auto* req = static_cast<const servreg_notif_register_req_v01*>(record);
        {
          std::lock_guard<std::mutex> lock(n->mu);
          auto it = std::find(n->listeners.begin(), n->listeners.end(), conn);
          // A connection that registers twice is listed once; a second entry would get it two
          // indications per fan-out. The list changes before the response goes out, so a client
          // that has its answer is already among the listeners.
          if (status == 0 && req->enable == 1 && it == n->listeners.end()) {
            n->listeners.push_back(conn);
          } else if (req->enable == 0 && it != n->listeners.end()) {
            n->listeners.erase(it);
          }
        }
        servreg_notif_register_resp_v01 resp;
        memset(&resp, 0, sizeof(resp));
        resp.curr_state_valid = 1;
        resp.curr_state = kStateUp;
        zarn_service_send_resp(s, conn, txn_id, msg_id, &resp, sizeof(resp));
        break;
      }
      case SERVREG_NOTIF_QUERY_STATE_MSG_V01: {
        servreg_notif_query_state_resp_v01 resp;
        memset(&resp, 0, sizeof(resp));
        resp.curr_state_valid = 1;
        resp.curr_state = kStateUp;
        zarn_service_send_resp(s, conn, txn_id, msg_id, &resp, sizeof(resp));
        break;
      }
      case SERVREG_NOTIF_STATE_ACK_MSG_V01: {
        servreg_notif_state_ack_resp_v01 resp;
        memset(&resp, 0, sizeof(resp));
        // Answered before on_ack, so done_ns covers the response as well, and a refill goes out
        // after it.
        zarn_service_send_resp(s, conn, txn_id, msg_id, &resp, sizeof(resp));
        n->stream.on_ack();
        break;
      }
      default: {
        servreg_notif_restart_pd_resp_v01 resp;
        memset(&resp, 0, sizeof(resp));
        zarn_service_send_resp(s, conn, txn_id, msg_id, &resp, sizeof(resp));
        break;
      }
    }
  }

  static void on_connection(zarn_service*, uint32_t conn, int connected, void* data) noexcept {
    // New connections are ignored here: a client becomes a listener by its register request. A
    // disconnect drops it, so later commands do not pick a dead connection.
    if (connected != 0) return;
    Notifier* n = static_cast<Notifier*>(data);
    std::lock_guard<std::mutex> lock(n->mu);
    n->listeners.erase(std::remove(n->listeners.begin(), n->listeners.end(), conn),
                       n->listeners.end());
  }

  // Returns a copy so that mu is free while a command sends and waits; on_request needs it to
  // handle registrations in the meantime.
  std::vector<uint32_t> snapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return listeners;
  }
};

// --- The raw peer: frames of the same sizes, no framework ------------------------------------

struct Raw {
  int listen_fd = -1;
  std::mutex mu;
  // Holds clients from accept on, whether or not they have registered, unlike the notifier's
  // listeners. The socket number doubles as the Stream's connection id.
  std::vector<int> conns;  // connected clients, newest last
  // An indication frame with the state in its first TLV, as the notifier's encoder puts it.
  Stream stream{[](uint32_t conn, uint32_t state) {
    const std::vector<uint8_t>& ind = frames().indication;
    // The shared frame is constant, so the state is patched into a copy, which must fit these 256
    // bytes. The value starts 3 bytes into the payload, behind the head of the first TLV.
    uint8_t frame[256];
    memcpy(frame, ind.data(), ind.size());
    memcpy(frame + ZARN_FRAME_HEADER_LEN + 3, &state, sizeof(state));
    return send_all(static_cast<int>(conn), frame, ind.size()) ? 0 : -9;
  }};

  // Serves one client: answers registers and acknowledgements as the notifier would.
  void serve(int fd) {
    uint8_t buf[512];
    for (;;) {
      // SOCK_SEQPACKET keeps message boundaries, so one recv yields one frame and no reassembly is
      // needed.
      const ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      // The cast keeps the comparison signed; otherwise an error's -1 would convert to a huge
      // unsigned value and pass. A hang-up (0), an error and a frame shorter than its header all
      // end this client.
      if (n < static_cast<ssize_t>(ZARN_FRAME_HEADER_LEN)) break;
      // The message id is little-endian at offset 4: bytes 0x22 0x01 give 0x0122.
      const uint32_t msg_id = buf[4] | (buf[5] << 8);
      if (msg_id == SERVREG_NOTIF_REGISTER_MSG_V01) {
        if (!send_all(fd, frames().register_resp.data(), frames().register_resp.size())) break;
      } else if (msg_id == SERVREG_NOTIF_STATE_ACK_MSG_V01) {
        if (!send_all(fd, frames().ack_resp.data(), frames().ack_resp.size())) break;
        stream.on_ack();
      }
    }
    // Taken off the list before the close. Once closed, the number can be given to a new client by
    // accept4, and removing it then would drop that client.
    std::lock_guard<std::mutex> lock(mu);
    conns.erase(std::remove(conns.begin(), conns.end(), fd), conns.end());
    close(fd);
  }

  void accept_loop() {
    for (;;) {
      const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // A signal or a client that gave up before being accepted is no reason to stop. Other
        // errors end the loop, while clients already accepted keep their threads.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mu);
        // Listed before its thread starts, so a client that has received a register response is
        // already visible to commands.
        conns.push_back(fd);
      }
      std::thread([this, fd] { serve(fd); }).detach();
    }
  }
};

sockaddr_un raw_address() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path too long for sun_path is cut to fit. The peer's bind and raw_connect both use this
  // function, so they still agree on the name.
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", raw_socket_path().c_str());
  return addr;
}

int run_peer(PeerKind kind, int ctrl) {
  // Has the kernel kill this process when its parent dies, so a crashed benchmark leaves no peer
  // behind.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  Notifier notifier;
  Raw raw;
  Stream* stream = nullptr;
  if (kind == PeerKind::kNotifier) {
    const int32_t rc = zarn_service_open(service_object(), kInstance, Notifier::on_request,
                                         Notifier::on_connection, &notifier, &notifier.service);
    if (rc != 0) {
      fprintf(stderr, "bench peer: zarn_service_open: %d\n", rc);
      return 1;
    }
    stream = &notifier.stream;
  } else {
    const sockaddr_un addr = raw_address();
    // bind fails if the path exists, and a socket file outlives the process that made it.
    unlink(addr.sun_path);
    raw.listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (raw.listen_fd < 0 ||
        bind(raw.listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(raw.listen_fd, 1024) != 0) {
      perror("bench peer: raw socket");
      return 1;
    }
    std::thread([&raw] { raw.accept_loop(); }).detach();
    stream = &raw.stream;
  }
  // Ready: the parent may connect from now on.
  Reply ready;
  // Sent once the service or socket is listening. On the failures above the child exits instead,
  // and the parent's wait ends with the closed control socket.
  if (!send_all(ctrl, &ready, sizeof(ready))) return 1;

  for (;;) {
    Request req;
    // Idle for a day, or the parent's end closed: leave the loop and shut down. The product,
    // 86,400,000 ms, fits an int.
    if (!recv_all(ctrl, &req, sizeof(req), 24 * 3600 * 1000)) break;
    Reply r;
    std::vector<uint32_t> conns;
    if (kind == PeerKind::kNotifier) {
      conns = notifier.snapshot();
    } else {
      std::lock_guard<std::mutex> lock(raw.mu);
      for (int fd : raw.conns) conns.push_back(static_cast<uint32_t>(fd));
    }
    switch (req.cmd) {
      case Cmd::kListeners:
        r.value = static_cast<uint32_t>(conns.size());
        break;
      case Cmd::kOne:
      case Cmd::kPump:
        // With no client there is nobody to address, so the command fails at once with -12. A
        // fan-out to nobody succeeds with value 0 instead.
        if (conns.empty()) {
          r.status = -12;
          break;
        }
        // The last entry is the newest client. One indication is a run of count 1 and window 1
        // carrying seq as its state; a pump sends the up state throughout.
        r = req.cmd == Cmd::kOne ? stream->run(conns.back(), 1, 1, req.seq)
                                 : stream->run(conns.back(), req.count, req.window, kStateUp);
        break;
      case Cmd::kFanout:
        r = stream->fan_out(conns, req.seq);
        break;
      case Cmd::kQuit:
        // The service is closed before the answer, so a parent that has the reply knows the
        // service is gone.
        if (notifier.service != nullptr) zarn_service_close(notifier.service);
        send_all(ctrl, &r, sizeof(r));
        return 0;
    }
    if (!send_all(ctrl, &r, sizeof(r))) break;
  }
  if (notifier.service != nullptr) zarn_service_close(notifier.service);
  return 0;
}

}  // namespace

const Frames& frames() {
  static const Frames f = build_frames();
  return f;
}

std::string raw_socket_path() {
  const char* dir = getenv("ZARN_RUNTIME_DIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/bench-raw";
}

int raw_connect() {
  const sockaddr_un addr = raw_address();
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Peer::start(PeerKind kind) {
  frames();  // built before the fork, so both sides hold the same bytes
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
  // Empties the stdio buffers, so the child does not inherit pending text that a flush there would
  // print a second time.
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(sv[0]);
    close(sv[1]);
    return false;
  }
  if (pid == 0) {
    close(sv[0]);
    // _exit skips the exit handlers and static destructors the child inherited, which belong to
    // the parent.
    _exit(run_peer(kind, sv[1]));
  }
  // With the parent's copy closed, the child's death shows up as end of stream on sv[0] rather
  // than as a full time-out.
  close(sv[1]);
  pid_ = pid;
  ctrl_ = sv[0];
  Reply ready;
  if (!recv_all(ctrl_, &ready, sizeof(ready), 10000)) {
    // pid_ and ctrl_ are already set, so stop can end and reap a child that never became ready.
    stop();
    return false;
  }
  return true;
}

// True means that an answer came, not that the command worked; that is in the reply's status. The
// wait is 60,000 + 5,000 ms.
bool Peer::call(const Request& req, Reply* reply) {
  if (ctrl_ < 0 || !send_all(ctrl_, &req, sizeof(req))) return false;
  return recv_all(ctrl_, reply, sizeof(*reply),
                  static_cast<int>(std::chrono::milliseconds(kCommandTimeout).count()) + 5000);
}

void Peer::stop() {
  // Makes a second call do nothing, so the destructor may follow an explicit stop.
  if (pid_ <= 0) return;
  Request quit;
  quit.cmd = Cmd::kQuit;
  Reply r;
  // A peer that does not answer is killed, since the waitpid below has no time-out of its own.
  if (!call(quit, &r)) kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  close(ctrl_);
  ctrl_ = -1;
  pid_ = -1;
}

}  // namespace bench
