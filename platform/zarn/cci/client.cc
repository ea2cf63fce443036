// SPDX-License-Identifier: Apache-2.0
// The client side: one connection to a service instance, one reader thread, and a reading
// token that lets a waiting synchronous sender read the socket itself.
//
// Whoever holds the token (the client's `reading_` flag) is the only one reading the socket.
// The idle reader thread waits for the socket without the token and takes it only to read
// frames that have arrived (without waiting, until none is left), so a synchronous sender
// whose answer has not arrived takes the token at once and reads frames until its own answer
// is there: its answer wakes it directly, with no hand-off from another thread. While its
// request is out, the sender keeps the reader thread away from the socket (it waits on the
// condition variable instead), so that the answer wakes nobody else. Whoever reads a frame handles
// it on the spot: an answer for a synchronous sender is decoded into that sender's record and the
// sender woken; an indication or an asynchronous answer is queued. Only the reader thread runs the
// queue, in arrival order, so every callback runs on the reader thread, one at a time, even when
// the frames were read by a sender inside a callback.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <new>
#include <type_traits>

#include "dir_watch.h"
#include "sync.h"
#include "wire.h"
#include "zarn/zarn_client.h"

namespace zarn {
namespace {

// Pauses between connect attempts, doubling from the first up to the cap, where no directory
// watch can be had (the instance is looked for on a timer then) and for a socket that has just
// appeared but does not listen yet (the longest wait for the directory to change, then).
constexpr int64_t kFirstRetryMs = 1;
constexpr int64_t kMaxRetryMs = 100;
constexpr int64_t kMaxFreshRetryMs = 16;
// A socket that refuses connections and is older than this is left by an instance that is
// gone: only a new socket in its place is worth another attempt. A younger one may belong to a
// service between its bind and its listen (ours links its socket into place only once it
// listens, but another may not).
constexpr int64_t kFreshSocketMs = 100;
// A frame the service does not take within this long makes an asynchronous send fail.
constexpr uint32_t kAsyncSendTimeoutMs = 5000;

// A request waiting for its answer. A synchronous one lives on its sender's stack; an
// asynchronous one is allocated and owned by the client until its callback has run.
struct Pending {
  Pending* next = nullptr;
  uint16_t txn = 0;
  uint16_t msg_id = 0;
  bool async = false;
  void* response = nullptr;  // sync: the sender's record; async: the caller's buffer
  uint32_t response_len = 0;
  // Sync: set once the sender may return with status.
  bool done = false;
  int32_t status = ZARN_NO_ERR;
  // Async.
  zarn_client_async_cb cb = nullptr;
  void* cb_data = nullptr;
  // The answer, decoded here first (in the same allocation, right behind this), then copied out.
  uint8_t* decoded = nullptr;
  // Until its sender has learned how the send went, a request claimed by an answer or a loss
  // is neither run nor freed: the sender still writes to it.
  bool sending = false;
  bool cancelled = false;  // the send failed after the request was claimed: its callback is skipped
  bool dropped = false;    // claimed while sending, but its completion could not be queued
};

enum class EventKind : uint8_t { kIndication, kAsyncDone, kLoss };

// Work for the reader thread, in arrival order. A queued event owns its bytes; the one that the
// reader thread runs at once, unqueued, lives on its stack and points into a receive buffer.
struct Event {
  Event* next = nullptr;
  EventKind kind = EventKind::kIndication;
  uint16_t msg_id = 0;
  uint8_t* bytes = nullptr;  // indication payload
  uint32_t len = 0;
  Pending* pending = nullptr;  // async completion
  int32_t status = ZARN_NO_ERR;
};

// An asynchronous request and the room for its decoded answer, in one allocation.
Pending* new_async_pending(uint32_t response_len) noexcept {
  void* mem = ::operator new(sizeof(Pending) + response_len, std::nothrow);
  if (mem == nullptr) return nullptr;
  Pending* p = new (mem) Pending;
  p->async = true;
  p->decoded = reinterpret_cast<uint8_t*>(p + 1);
  return p;
}

void free_pending(Pending* p) noexcept {
  static_assert(std::is_trivially_destructible<Pending>::value, "freed as raw memory");
  ::operator delete(p);
}

void free_event(Event* e) noexcept {
  delete[] e->bytes;
  if (e->pending != nullptr) free_pending(e->pending);
  delete e;
}

// Copies a decoded answer into a buffer that several transactions may write at once.
void store_relaxed(void* dst, const uint8_t* src, uint32_t len) noexcept {
  uint8_t* out = static_cast<uint8_t*>(dst);
  for (uint32_t i = 0; i < len; ++i) __atomic_store_n(out + i, src[i], __ATOMIC_RELAXED);
}

void pause_ms(int64_t ms) noexcept {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace
}  // namespace zarn

struct zarn_client {
  zarn_client(const zarn_idl_service_object* service, zarn_client_ind_cb ind_cb,
              void* ind_cb_data) noexcept
      : service_(service), ind_cb_(ind_cb), ind_cb_data_(ind_cb_data) {}

  // Set once before the reader thread starts; read-only afterwards.
  const zarn_idl_service_object* const service_;
  const zarn_client_ind_cb ind_cb_;
  void* const ind_cb_data_;
  // The service's definitions, checked once at set-up; every send and decode uses them.
  zarn_checked_service* checked_ = nullptr;
  int fd_ = -1;
  // Wakes the reader thread from its wait for the socket: signalled for good when the client
  // is released, and for a moment to kick the reader. Only the reader thread polls it.
  int wake_fd_ = -1;
  pthread_t reader_{};
  // Used only by the holder of the reading token.
  uint8_t* rx_ = nullptr;
  uint32_t rx_cap_ = 0;
  // The other half of rx_block_, used only by the reader thread: an indication it runs at once
  // keeps its bytes in the buffer it was read into, and rx_ becomes the other one meanwhile, so
  // that a sync send from inside the callback reads frames elsewhere.
  uint8_t* rx_spare_ = nullptr;
  uint8_t* rx_block_ = nullptr;

  zarn::Mutex mu_;
  zarn::CondVar cv_;  // token released, answer in, event queued, user left, release begun
  zarn_client_error_cb err_cb_ ZARN_GUARDED_BY(mu_) = nullptr;
  void* err_cb_data_ ZARN_GUARDED_BY(mu_) = nullptr;
  bool reading_ ZARN_GUARDED_BY(mu_) = false;  // the reading token
  bool polling_ ZARN_GUARDED_BY(mu_) = false;  // the reader thread waits for the socket
  bool kicked_ ZARN_GUARDED_BY(mu_) = false;   // wake_fd_ holds a kick not drained yet
  bool lost_ ZARN_GUARDED_BY(mu_) = false;
  bool releasing_ ZARN_GUARDED_BY(mu_) = false;         // senders fail, nothing more runs
  bool release_deferred_ ZARN_GUARDED_BY(mu_) = false;  // released inside a callback
  int users_ ZARN_GUARDED_BY(mu_) = 0;                  // sends in progress
  int sync_waiting_ ZARN_GUARDED_BY(mu_) = 0;           // sync senders whose request is out
  uint16_t last_txn_ ZARN_GUARDED_BY(mu_) = 0;
  uintptr_t last_async_ ZARN_GUARDED_BY(mu_) = 0;
  zarn::Pending* pending_ ZARN_GUARDED_BY(mu_) = nullptr;
  zarn::Event* head_ ZARN_GUARDED_BY(mu_) = nullptr;
  zarn::Event* tail_ ZARN_GUARDED_BY(mu_) = nullptr;
  // Set while the reader thread reads for itself: the first event of a frame it reads with
  // nothing queued goes here instead of the queue (and this is reset), to be run at once.
  zarn::Event* direct_ ZARN_GUARDED_BY(mu_) = nullptr;

  uint16_t next_txn() ZARN_REQUIRES(mu_);
  void link(zarn::Pending* p) ZARN_REQUIRES(mu_);
  bool unlink(zarn::Pending* p) ZARN_REQUIRES(mu_);
  zarn::Pending* take_pending(uint16_t txn) ZARN_REQUIRES(mu_);
  void queue(zarn::Event* e) ZARN_REQUIRES(mu_);
  bool take_direct(zarn::Event** e) ZARN_REQUIRES(mu_);
  void complete(zarn::Pending* p, int32_t status) ZARN_REQUIRES(mu_);
  void read_step(int64_t deadline) ZARN_REQUIRES(mu_);
  bool read_frame() ZARN_REQUIRES(mu_);
  bool take_frame(ssize_t n) ZARN_REQUIRES(mu_);
  void handle_frame(size_t frame_len) ZARN_REQUIRES(mu_);
  void lose() ZARN_REQUIRES(mu_);
  void kick() ZARN_REQUIRES(mu_);
  void wake_all() ZARN_REQUIRES(mu_);
  int32_t send_frame(const uint8_t* frame, uint32_t len, int64_t deadline);
  void dispatch(zarn::Event* e);
  void run_reader();
  void teardown();
};

namespace zarn {
namespace {

// The client whose reader thread this is, if any.
thread_local zarn_client* t_reader_of = nullptr;

// The strict mode keeps only what a framework must do and refuses the rest: a release of a
// client on its own callback thread, and a synchronous send on any callback thread. Chosen once
// per process by ZARN_STRICT=1.
bool strict() {
  static const bool on = [] {
    const char* v = getenv("ZARN_STRICT");
    return v != nullptr && strcmp(v, "1") == 0;
  }();
  return on;
}

void* reader_main(void* arg) {
  zarn_client* c = static_cast<zarn_client*>(arg);
  t_reader_of = c;
  c->run_reader();
  return nullptr;
}

enum class Attempt { kConnected, kAbsent, kRefusedFresh, kFailed };

// Whether a socket was made (or linked, or had its mode changed) less than kFreshSocketMs ago.
bool fresh(const struct stat& st) noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t age_ms = (static_cast<int64_t>(now.tv_sec) - st.st_ctim.tv_sec) * 1000 +
                         (now.tv_nsec - st.st_ctim.tv_nsec) / 1000000;
  return age_ms < kFreshSocketMs;
}

// One attempt at the instance's socket. A connect waits while the service's backlog is full,
// for at most what is left of the deadline: the kernel bounds that wait by the socket's send
// time-out. kFailed ends the connect with *rc (ZARN_ERR_TIMEOUT once the deadline has passed).
Attempt attempt(const sockaddr_un& addr, socklen_t addr_len, int64_t deadline, int* fd_out,
                int32_t* rc) noexcept {
  struct stat st {};
  if (lstat(addr.sun_path, &st) != 0) return Attempt::kAbsent;
  if (!S_ISSOCK(st.st_mode) || !trusted_uid(st.st_uid)) {
    *rc = ZARN_ERR_UNSAFE;
    return Attempt::kFailed;
  }
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *rc = ZARN_ERR_TRANSPORT;
    return Attempt::kFailed;
  }
  int err = 0;
  for (;;) {
    if (deadline != kNoDeadline) {
      const int64_t left = deadline - now_ms();
      if (left <= 0) {
        err = EAGAIN;
        break;
      }
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(left / 1000);
      tv.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
      if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
        err = errno;
        break;
      }
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) == 0) break;
    err = errno;
    // EAGAIN: the backlog stayed full for as long as the send time-out allowed (or, rounded,
    // a little less than the deadline): the loop looks at the clock again.
    if (err != EINTR && err != EAGAIN) break;
    err = 0;
  }
  if (err == 0) {
    // Sends never wait on the socket's time-out (they do not block), but it goes all the same.
    const timeval none{};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
    // The service narrows its socket's mode before it listens, so once a connection is taken
    // the mode is final: a socket that others may write to is refused.
    int32_t checked = check_peer(fd);
    if (checked == ZARN_NO_ERR &&
        (lstat(addr.sun_path, &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
      checked = ZARN_ERR_UNSAFE;
    }
    if (checked != ZARN_NO_ERR) {
      close(fd);
      *rc = checked;
      return Attempt::kFailed;
    }
    *fd_out = fd;
    return Attempt::kConnected;
  }
  close(fd);
  if (err == EAGAIN) {
    *rc = ZARN_ERR_TIMEOUT;
    return Attempt::kFailed;
  }
  // A socket nobody listens on (any more, or not yet) is waited for like a missing one.
  if (err == ECONNREFUSED) return fresh(st) ? Attempt::kRefusedFresh : Attempt::kAbsent;
  if (err == ENOENT) return Attempt::kAbsent;
  *rc = ZARN_ERR_TRANSPORT;
  return Attempt::kFailed;
}

// The directory that holds dir, for waiting until dir itself is made.
void parent_of(const char* dir, char* out, size_t cap) noexcept {
  size_t end = strlen(dir);
  while (end > 1 && dir[end - 1] == '/') --end;
  while (end > 0 && dir[end - 1] != '/') --end;
  while (end > 1 && dir[end - 1] == '/') --end;
  if (end == 0) {
    snprintf(out, cap, ".");
  } else {
    snprintf(out, cap, "%.*s", static_cast<int>(end), dir);
  }
}

// Connects to the instance, waiting until the deadline for it to appear and for room in its
// backlog. While there is no socket to connect to, it sleeps until the runtime directory (or,
// while that is missing, the directory that holds it) changes, and looks again then; only
// where no watch can be had does it look on a timer.
int32_t connect_instance(const zarn_idl_service_object* service, uint32_t instance_id,
                         int64_t deadline, int* fd_out) noexcept {
  char dir[sizeof(sockaddr_un::sun_path)];
  int32_t rc = runtime_dir(dir, sizeof(dir));
  if (rc != ZARN_NO_ERR) return rc;
  sockaddr_un addr{};
  socklen_t addr_len = 0;
  rc = instance_address(dir, service, instance_id, &addr, &addr_len);
  if (rc != ZARN_NO_ERR) return rc;

  DirWatch watch;
  bool watching_parent = false;
  int64_t backoff = kFirstRetryMs;
  for (;;) {
    bool missing = false;
    rc = check_dir(dir, &missing);
    if (rc != ZARN_NO_ERR) return rc;
    Attempt a = Attempt::kAbsent;
    if (!missing) {
      a = attempt(addr, addr_len, deadline, fd_out, &rc);
      if (a == Attempt::kConnected) return ZARN_NO_ERR;
      if (a == Attempt::kFailed) return rc;
    }
    if (!watch.live() || watching_parent != missing) {
      // Watched first and looked at again right after, so that nothing made in between is
      // missed.
      char parent[sizeof(dir)];
      if (missing) parent_of(dir, parent, sizeof(parent));
      watching_parent = missing;
      if (watch.watch(missing ? parent : dir)) continue;
    }
    if (expired(deadline)) return ZARN_ERR_TIMEOUT;
    const bool live = watch.live();
    int64_t until = deadline;
    if (a == Attempt::kRefusedFresh || !live) {
      // On a timer too: the next look comes after the pause, or sooner when the directory
      // changes.
      const int64_t cap = a == Attempt::kRefusedFresh ? kMaxFreshRetryMs : kMaxRetryMs;
      if (backoff > cap) backoff = cap;
      const int64_t next = now_ms() + backoff;
      if (deadline == kNoDeadline || next < deadline) until = next;
      backoff = backoff * 2 > cap ? cap : backoff * 2;
    }
    if (live) {
      if (!watch.wait(until) && until == deadline) return ZARN_ERR_TIMEOUT;
    } else {
      const int64_t left = until - now_ms();
      if (left > 0) pause_ms(left);
    }
  }
}

// Checks that a record has the size the definition gives it, and gives its message.
int32_t check_record(const zarn_checked_service* checked, uint32_t kind, uint32_t msg_id,
                     const void* record, uint32_t record_len,
                     const zarn_checked_msg** msg_out) noexcept {
  const zarn_checked_msg* msg = nullptr;
  const int32_t rc = zarn_checked_find(checked, kind, msg_id, &msg);
  if (rc != ZARN_NO_ERR) return rc;
  if (record == nullptr || record_len != msg->record_size) return ZARN_ERR_ARGUMENT;
  *msg_out = msg;
  return ZARN_NO_ERR;
}

// Validates a send: *request_out gets the request's message, whose size bounds the frame.
int32_t check_send(const zarn_checked_service* checked, uint32_t msg_id, const void* request,
                   uint32_t request_len, const void* response, uint32_t response_len,
                   const zarn_checked_msg** request_out) noexcept {
  const int32_t rc =
      check_record(checked, ZARN_KIND_REQUEST, msg_id, request, request_len, request_out);
  if (rc != ZARN_NO_ERR) return rc;
  const zarn_checked_msg* response_msg = nullptr;
  return check_record(checked, ZARN_KIND_RESPONSE, msg_id, response, response_len, &response_msg);
}

// Encodes a validated send's frame (with transaction id 0 for now).
int32_t encode_request(const zarn_checked_service* checked, uint32_t msg_id, const void* request,
                       uint32_t request_len, FrameBuffer* frame, uint32_t* frame_len) noexcept {
  if (frame->cap() == 0) return ZARN_ERR_NO_MEMORY;
  return encode_frame(checked, ZARN_KIND_REQUEST, msg_id, 0, request, request_len, frame->data(),
                      frame->cap(), frame_len);
}

void set_txn(uint8_t* frame, uint16_t txn) noexcept {
  FrameHeader h = get_header(frame);
  h.txn = txn;
  put_header(frame, h);
}

}  // namespace
}  // namespace zarn

using zarn::Event;
using zarn::EventKind;
using zarn::Pending;

uint16_t zarn_client::next_txn() {
  // Skips 0 and any id still waiting, so an answer always finds the request it belongs to.
  for (;;) {
    ++last_txn_;
    if (last_txn_ == 0) continue;
    bool used = false;
    for (Pending* p = pending_; p != nullptr && !used; p = p->next) used = p->txn == last_txn_;
    if (!used) return last_txn_;
  }
}

void zarn_client::link(Pending* p) {
  p->next = pending_;
  pending_ = p;
}

bool zarn_client::unlink(Pending* p) {
  for (Pending** at = &pending_; *at != nullptr; at = &(*at)->next) {
    if (*at == p) {
      *at = p->next;
      p->next = nullptr;
      return true;
    }
  }
  return false;
}

Pending* zarn_client::take_pending(uint16_t txn) {
  for (Pending** at = &pending_; *at != nullptr; at = &(*at)->next) {
    if ((*at)->txn == txn) {
      Pending* p = *at;
      *at = p->next;
      p->next = nullptr;
      return p;
    }
  }
  return nullptr;
}

void zarn_client::queue(Event* e) {
  if (tail_ == nullptr) {
    head_ = e;
  } else {
    tail_->next = e;
  }
  tail_ = e;
  cv_.notify_all();
  kick();
}

// Makes the reader thread leave its wait for the socket, once per wait: for an event queued
// by another thread, or for a sync sender that reads its own answer.
void zarn_client::kick() {
  if (!polling_ || kicked_ || releasing_) return;
  kicked_ = true;
  zarn::signal_wake_fd(wake_fd_);
}

// Wakes everyone who waits on the client once releasing_ is set: the reader thread by wake_fd_,
// which stays readable from now on (a kick is drained only before a release), a holder of the
// token waiting in poll() and a sender waiting for room by the shutdown of the socket, and the
// rest by the condition variable.
void zarn_client::wake_all() {
  zarn::signal_wake_fd(wake_fd_);
  shutdown(fd_, SHUT_RDWR);
  cv_.notify_all();
}

// Gives the reader thread's own event when it may run the next one at once: it is reading for
// itself and nothing is queued before.
bool zarn_client::take_direct(Event** e) {
  if (direct_ == nullptr || head_ != nullptr) return false;
  *e = direct_;
  direct_ = nullptr;
  return true;
}

// Ends a request that has been taken off the pending list.
void zarn_client::complete(Pending* p, int32_t status) {
  if (!p->async) {
    p->status = status;
    p->done = true;
    cv_.notify_all();
    return;
  }
  Event* e = nullptr;
  if (take_direct(&e)) {
    e->kind = EventKind::kAsyncDone;
    e->msg_id = p->msg_id;
    e->pending = p;
    e->status = status;
    return;
  }
  e = new (std::nothrow) Event;
  if (e == nullptr) {
    // Without memory the callback cannot be queued; the request is dropped (by its sender,
    // when it is still sending).
    if (p->sending) {
      p->dropped = true;
    } else {
      zarn::free_pending(p);
    }
    return;
  }
  e->kind = EventKind::kAsyncDone;
  e->msg_id = p->msg_id;
  e->pending = p;
  e->status = status;
  queue(e);
}

// The service is gone: every pending request fails now, and the error callback is queued
// behind their completions.
void zarn_client::lose() {
  if (lost_) return;
  lost_ = true;
  // The list holds the newest request first; complete them oldest first.
  Pending* reversed = nullptr;
  while (pending_ != nullptr) {
    Pending* p = pending_;
    pending_ = p->next;
    p->next = reversed;
    reversed = p;
  }
  while (reversed != nullptr) {
    Pending* p = reversed;
    reversed = p->next;
    p->next = nullptr;
    complete(p, ZARN_ERR_SERVICE_LOST);
  }
  Event* e = new (std::nothrow) Event;
  if (e != nullptr) {
    e->kind = EventKind::kLoss;
    queue(e);
  }
  cv_.notify_all();
}

// Handles one frame of frame_len bytes (its real size) now in rx_.
void zarn_client::handle_frame(size_t frame_len) {
  if (frame_len < zarn::kHeaderLen) return;  // not even a header: nothing to match it with
  const zarn::FrameHeader h = zarn::get_header(rx_);
  const int32_t check = zarn::check_frame(service_, h, frame_len);
  if (h.kind == ZARN_KIND_RESPONSE) {
    Pending* p = take_pending(h.txn);
    if (p == nullptr) return;  // a late, duplicate or made-up answer
    if (h.msg_id != p->msg_id) {
      complete(p, ZARN_ERR_MALFORMED);
    } else if (check != ZARN_NO_ERR) {
      complete(p, check);
    } else if (!p->async) {
      complete(p, zarn_checked_decode(checked_, ZARN_KIND_RESPONSE, h.msg_id,
                                      rx_ + zarn::kHeaderLen, h.len, p->response, p->response_len));
    } else {
      complete(p, zarn_checked_decode(checked_, ZARN_KIND_RESPONSE, h.msg_id,
                                      rx_ + zarn::kHeaderLen, h.len, p->decoded, p->response_len));
    }
    return;
  }
  if (h.kind != ZARN_KIND_INDICATION || check != ZARN_NO_ERR) return;
  Event* e = nullptr;
  if (take_direct(&e)) {
    e->kind = EventKind::kIndication;
    e->msg_id = h.msg_id;
    e->bytes = h.len != 0 ? rx_ + zarn::kHeaderLen : nullptr;  // as a queued one has
    e->len = h.len;
    return;
  }
  e = new (std::nothrow) Event;
  if (e == nullptr) return;
  if (h.len != 0) {
    e->bytes = new (std::nothrow) uint8_t[h.len];
    if (e->bytes == nullptr) {
      delete e;
      return;
    }
    memcpy(e->bytes, rx_ + zarn::kHeaderLen, h.len);
  }
  e->kind = EventKind::kIndication;
  e->msg_id = h.msg_id;
  e->len = h.len;
  queue(e);
}

// Waits for one frame until the deadline or a release, and handles it. Called by the holder
// of the reading token; drops the lock while it waits. A release shuts the socket down, which
// ends the wait.
void zarn_client::read_step(int64_t deadline) {
  mu_.unlock();
  pollfd pfd = {fd_, POLLIN, 0};
  ssize_t n = -EAGAIN;
  const int r = poll(&pfd, 1, zarn::poll_timeout(deadline));
  if (r > 0 && pfd.revents != 0) n = zarn::recv_frame(fd_, rx_, rx_cap_);
  mu_.lock();
  take_frame(n);
}

// Reads one frame, if one is there, without waiting and handles it. Called by the holder of
// the reading token; drops the lock while it reads. Returns whether a frame was read.
bool zarn_client::read_frame() {
  mu_.unlock();
  const ssize_t n = zarn::recv_frame(fd_, rx_, rx_cap_);
  mu_.lock();
  return take_frame(n);
}

// Handles what recv_frame returned: a frame now in rx_, nothing yet, or the end.
bool zarn_client::take_frame(ssize_t n) {
  if (releasing_) return false;  // the end of the connection is our own shutdown
  if (n > 0) {
    handle_frame(static_cast<size_t>(n));
    return true;
  }
  if (n == 0 || (n != -EAGAIN && n != -ENOMEM && n != -ENOBUFS)) lose();
  return false;
}

int32_t zarn_client::send_frame(const uint8_t* frame, uint32_t len, int64_t deadline) {
  for (;;) {
    const ssize_t n = send(fd_, frame, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(len)) return ZARN_NO_ERR;
    if (n >= 0) return ZARN_ERR_TRANSPORT;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return zarn::send_errno_status(errno);
    // The service is slow to take frames: wait for room, the deadline or a release (whose
    // shutdown of the socket makes the next send fail).
    pollfd pfd = {fd_, POLLOUT, 0};
    const int r = poll(&pfd, 1, zarn::poll_timeout(deadline));
    if (r < 0 && errno != EINTR) return ZARN_ERR_TRANSPORT;
    if (r == 0 && zarn::expired(deadline)) return ZARN_ERR_TIMEOUT;
  }
}

void zarn_client::dispatch(Event* e) {
  switch (e->kind) {
    case EventKind::kIndication:
      if (ind_cb_ != nullptr) ind_cb_(this, e->msg_id, e->bytes, e->len, ind_cb_data_);
      break;
    case EventKind::kAsyncDone: {
      Pending* p = e->pending;
      if (e->status == ZARN_NO_ERR) zarn::store_relaxed(p->response, p->decoded, p->response_len);
      if (p->cb != nullptr) {
        p->cb(this, p->msg_id, p->response, p->response_len, p->cb_data, e->status);
      }
      break;
    }
    case EventKind::kLoss:
      break;  // handled by run_reader, which reads the callback under the lock
  }
}

void zarn_client::run_reader() {
  // Frames the reader may still read without waiting for the socket first: once poll() has
  // said readable, it reads until nothing is left, running the callbacks of each frame before
  // the next read, and polls again only then (or after kBurst frames, to let others in).
  constexpr int kBurst = 16;
  int burst = 0;
  mu_.lock();
  for (;;) {
    if (releasing_ || release_deferred_) break;
    if (head_ != nullptr) {
      Event* e = head_;
      head_ = e->next;
      if (head_ == nullptr) tail_ = nullptr;
      if (e->kind == EventKind::kAsyncDone) {
        while (e->pending->sending) cv_.wait(mu_);
      }
      const bool skip = e->kind == EventKind::kAsyncDone && (releasing_ || e->pending->cancelled);
      const zarn_client_error_cb err_cb = err_cb_;
      void* const err_data = err_cb_data_;
      mu_.unlock();
      if (e->kind == EventKind::kLoss) {
        if (err_cb != nullptr) err_cb(this, ZARN_ERR_SERVICE_LOST, err_data);
      } else if (!skip) {
        dispatch(e);
      }
      zarn::free_event(e);
      mu_.lock();
      continue;
    }
    if (!reading_ && !lost_ && sync_waiting_ == 0 && burst > 0) {
      Event now;
      direct_ = &now;
      reading_ = true;
      burst = read_frame() ? burst - 1 : 0;
      const bool run_now = direct_ == nullptr;
      direct_ = nullptr;
      if (run_now && now.kind == EventKind::kIndication) {
        // Its bytes stay in this buffer until the callback has returned.
        uint8_t* const held = rx_;
        rx_ = rx_spare_;
        rx_spare_ = held;
      }
      reading_ = false;
      cv_.notify_all();
      if (run_now) {
        if (now.kind == EventKind::kAsyncDone) {
          while (now.pending->sending) cv_.wait(mu_);
        }
        const bool skip =
            releasing_ || (now.kind == EventKind::kAsyncDone && now.pending->cancelled);
        mu_.unlock();
        if (!skip) dispatch(&now);
        if (now.pending != nullptr) zarn::free_pending(now.pending);
        mu_.lock();
      }
      continue;
    }
    if (!reading_ && !lost_ && sync_waiting_ == 0) {
      // Wait for a frame without the token, then take it to read what has come, unless a
      // sender took it in the meantime and reads for itself. A sync sender kicks us out of
      // this wait while its request is out, so that its answer wakes only the sender; the
      // last one to leave lets us poll again.
      polling_ = true;
      mu_.unlock();
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int r = poll(fds, 2, -1);
      mu_.lock();
      polling_ = false;
      if (kicked_ && !releasing_) {
        // Only a kick is drained: a release's signal stays for good.
        zarn::drain_wake_fd(wake_fd_);
      }
      kicked_ = false;
      if (r > 0 && fds[0].revents != 0) burst = kBurst;
      continue;
    }
    cv_.wait(mu_);
  }
  const bool deferred = !releasing_;
  mu_.unlock();
  if (deferred) {
    // Released from inside one of our callbacks: nobody joins this thread.
    pthread_detach(pthread_self());
    teardown();
  }
}

// Frees the client once the reader thread has stopped: fails the senders still waiting,
// waits until they have left, and drops whatever is still pending or queued.
void zarn_client::teardown() {
  mu_.lock();
  releasing_ = true;
  wake_all();
  while (users_ > 0) cv_.wait(mu_);
  Pending* p = pending_;
  pending_ = nullptr;
  Event* e = head_;
  head_ = tail_ = nullptr;
  mu_.unlock();
  while (p != nullptr) {
    Pending* next = p->next;
    if (p->async) zarn::free_pending(p);
    p = next;
  }
  while (e != nullptr) {
    Event* next = e->next;
    zarn::free_event(e);
    e = next;
  }
  close(fd_);
  close(wake_fd_);
  delete[] rx_block_;
  zarn_checked_free(checked_);
  delete this;
}

extern "C" int32_t zarn_client_init_instance(zarn_idl_service_object* service, uint32_t instance_id,
                                             zarn_client_ind_cb ind_cb, void* ind_cb_data,
                                             zarn_client_os_params* os_params, uint32_t timeout_ms,
                                             zarn_client_type* client_out) noexcept {
  (void)os_params;
  if (service == nullptr || client_out == nullptr) return ZARN_ERR_ARGUMENT;
  const uint32_t payload =
      zarn::max_payload(service, (1u << ZARN_KIND_RESPONSE) | (1u << ZARN_KIND_INDICATION));
  int fd = -1;
  int32_t rc = zarn::connect_instance(service, instance_id, zarn::deadline_after(timeout_ms), &fd);
  if (rc != ZARN_NO_ERR) return rc;

  zarn_client* c = new (std::nothrow) zarn_client(service, ind_cb, ind_cb_data);
  if (c == nullptr) {
    close(fd);
    return ZARN_ERR_NO_MEMORY;
  }
  c->fd_ = fd;
  c->rx_cap_ = zarn::kHeaderLen + payload;
  c->rx_block_ = new (std::nothrow) uint8_t[2 * static_cast<size_t>(c->rx_cap_)];
  c->rx_ = c->rx_block_;
  c->rx_spare_ = c->rx_block_ == nullptr ? nullptr : c->rx_block_ + c->rx_cap_;
  c->wake_fd_ = zarn::make_wake_fd();
  rc = c->rx_ == nullptr ? ZARN_ERR_NO_MEMORY : c->wake_fd_ < 0 ? ZARN_ERR_TRANSPORT : ZARN_NO_ERR;
  if (rc == ZARN_NO_ERR) rc = zarn_checked_build(service, &c->checked_);
  if (rc == ZARN_NO_ERR && pthread_create(&c->reader_, nullptr, zarn::reader_main, c) != 0) {
    rc = ZARN_ERR_NO_MEMORY;
  }
  if (rc != ZARN_NO_ERR) {
    close(fd);
    if (c->wake_fd_ >= 0) close(c->wake_fd_);
    delete[] c->rx_block_;
    zarn_checked_free(c->checked_);
    delete c;
    return rc;
  }
  *client_out = c;
  return ZARN_NO_ERR;
}

extern "C" int32_t zarn_client_register_error_cb(zarn_client_type client, zarn_client_error_cb cb,
                                                 void* data) noexcept {
  if (client == nullptr) return ZARN_ERR_ARGUMENT;
  zarn::MutexLock lock(client->mu_);
  client->err_cb_ = cb;
  client->err_cb_data_ = data;
  return ZARN_NO_ERR;
}

extern "C" int32_t zarn_client_send_msg_sync(zarn_client_type client, uint32_t msg_id,
                                             void* request, uint32_t request_len, void* response,
                                             uint32_t response_len, uint32_t timeout_ms) noexcept {
  if (client == nullptr) return ZARN_ERR_ARGUMENT;
  if (zarn::t_reader_of != nullptr && zarn::strict()) return ZARN_ERR_CALLBACK_THREAD;
  const int64_t deadline = zarn::deadline_after(timeout_ms);
  const zarn_checked_msg* msg = nullptr;
  int32_t rc = zarn::check_send(client->checked_, msg_id, request, request_len, response,
                                response_len, &msg);
  if (rc != ZARN_NO_ERR) return rc;
  zarn::FrameBuffer frame(zarn::frame_cap(*msg));
  uint32_t frame_len = 0;
  rc = zarn::encode_request(client->checked_, msg_id, request, request_len, &frame, &frame_len);
  if (rc != ZARN_NO_ERR) return rc;

  Pending p;
  p.msg_id = static_cast<uint16_t>(msg_id);
  p.response = response;
  p.response_len = response_len;
  client->mu_.lock();
  if (client->releasing_ || client->lost_) {
    rc = client->releasing_ ? ZARN_ERR_RELEASED : ZARN_ERR_SERVICE_LOST;
    client->mu_.unlock();
    return rc;
  }
  ++client->users_;
  p.txn = client->next_txn();
  client->link(&p);
  client->mu_.unlock();

  zarn::set_txn(frame.data(), p.txn);
  rc = client->send_frame(frame.data(), frame_len, deadline);

  client->mu_.lock();
  if (rc != ZARN_NO_ERR && client->releasing_) rc = ZARN_ERR_RELEASED;  // the socket shut down
  if (rc == ZARN_NO_ERR) {
    // The service is working on the request now: the reader thread leaves its wait for the
    // socket, off the critical path, so that the answer wakes only us.
    ++client->sync_waiting_;
    client->kick();
    while (!p.done) {
      if (client->releasing_) {
        rc = ZARN_ERR_RELEASED;
        break;
      }
      if (zarn::expired(deadline)) {
        rc = ZARN_ERR_TIMEOUT;
        break;
      }
      if (!client->reading_ && !client->lost_) {
        // Nobody is reading: read for ourselves, so that our answer wakes us directly.
        client->reading_ = true;
        client->read_step(deadline);
        client->reading_ = false;
        client->cv_.notify_all();
        continue;
      }
      client->cv_.wait_until(client->mu_, deadline);
    }
    --client->sync_waiting_;  // the last one lets the reader thread poll again, notified below
  }
  if (p.done) {
    rc = p.status;
  } else {
    client->unlink(&p);
  }
  --client->users_;
  client->cv_.notify_all();
  client->mu_.unlock();
  return rc;
}

extern "C" int32_t zarn_client_send_msg_async(zarn_client_type client, uint32_t msg_id,
                                              void* request, uint32_t request_len, void* response,
                                              uint32_t response_len, zarn_client_async_cb resp_cb,
                                              void* resp_cb_data,
                                              zarn_txn_handle* txn_out) noexcept {
  if (client == nullptr) return ZARN_ERR_ARGUMENT;
  const zarn_checked_msg* msg = nullptr;
  int32_t rc = zarn::check_send(client->checked_, msg_id, request, request_len, response,
                                response_len, &msg);
  if (rc != ZARN_NO_ERR) return rc;
  zarn::FrameBuffer frame(zarn::frame_cap(*msg));
  uint32_t frame_len = 0;
  rc = zarn::encode_request(client->checked_, msg_id, request, request_len, &frame, &frame_len);
  if (rc != ZARN_NO_ERR) return rc;

  Pending* p = zarn::new_async_pending(response_len);
  if (p == nullptr) return ZARN_ERR_NO_MEMORY;
  p->msg_id = static_cast<uint16_t>(msg_id);
  p->response = response;
  p->response_len = response_len;
  p->cb = resp_cb;
  p->cb_data = resp_cb_data;

  client->mu_.lock();
  if (client->releasing_ || client->lost_) {
    rc = client->releasing_ ? ZARN_ERR_RELEASED : ZARN_ERR_SERVICE_LOST;
    client->mu_.unlock();
    zarn::free_pending(p);
    return rc;
  }
  ++client->users_;
  p->txn = client->next_txn();
  const uintptr_t handle = ++client->last_async_;
  p->sending = true;
  client->link(p);
  client->mu_.unlock();

  zarn::set_txn(frame.data(), p->txn);
  rc = client->send_frame(frame.data(), frame_len, zarn::deadline_after(zarn::kAsyncSendTimeoutMs));

  client->mu_.lock();
  if (rc != ZARN_NO_ERR && client->releasing_) rc = ZARN_ERR_RELEASED;  // the socket shut down
  // Not on the list any more: claimed by its answer or by a loss, and waiting for us.
  bool owned = false;
  bool orphaned = false;
  if (rc != ZARN_NO_ERR) owned = client->unlink(p);
  if (!owned) {
    // A request that did not go out but was claimed by a loss must not run its callback: the
    // caller learns of the failure from the result alone.
    if (rc != ZARN_NO_ERR) p->cancelled = true;
    p->sending = false;
    orphaned = p->dropped;
  }
  --client->users_;
  client->cv_.notify_all();
  client->mu_.unlock();
  if (owned || orphaned) zarn::free_pending(p);
  if (rc == ZARN_NO_ERR && txn_out != nullptr) {
    *txn_out = reinterpret_cast<zarn_txn_handle>(handle);
  }
  return rc;
}

extern "C" int32_t zarn_client_message_decode(zarn_client_type client, uint32_t kind,
                                              uint32_t msg_id, const void* encoded,
                                              uint32_t encoded_len, void* record,
                                              uint32_t record_len) noexcept {
  if (client == nullptr) return ZARN_ERR_ARGUMENT;
  return zarn_checked_decode(client->checked_, kind, msg_id, encoded, encoded_len, record,
                             record_len);
}

extern "C" int32_t zarn_client_release(zarn_client_type client) noexcept {
  if (client == nullptr) return ZARN_ERR_ARGUMENT;
  if (zarn::t_reader_of == client && zarn::strict()) return ZARN_ERR_CALLBACK_THREAD;
  client->mu_.lock();
  if (client->releasing_ || client->release_deferred_) {
    client->mu_.unlock();
    return ZARN_ERR_RELEASED;
  }
  if (zarn::t_reader_of == client) {
    // Inside one of our own callbacks: the reader thread tears down once it returns.
    client->release_deferred_ = true;
    client->mu_.unlock();
    return ZARN_NO_ERR;
  }
  client->releasing_ = true;
  client->wake_all();
  client->mu_.unlock();
  pthread_join(client->reader_, nullptr);
  client->teardown();
  return ZARN_NO_ERR;
}
