// The service side: one listening socket, one service thread polling it, the connections and
// a wake-up descriptor. Senders on any thread write straight to a connection when its queue is
// empty and the socket takes the frame; otherwise the frame joins the connection's bounded
// queue, which the service thread writes out as the client reads.
//
// Only the service thread closes descriptors and frees connections, so it may keep pointers
// to them while it runs callbacks; other threads only mark a connection dead under the lock.
// SO_PEERCRED's struct ucred and accept4 are GNU extensions in every C library we build on.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "sync.h"
#include "wire.h"
#include "zarn/zarn_codec.h"
#include "zarn/zarn_service.h"

static_assert(zarn::kHeaderLen == ZARN_FRAME_HEADER_LEN, "one frame header for both sides");

namespace zarn {
namespace {

// What a connection may have queued beyond its socket's own buffer. Answers may take the queue
// up to twice as far as indications and raw frames do, so that a flood of indications cannot
// starve the answers the client is waiting for.
constexpr uint32_t kMaxQueuedBytes = 256 * 1024;
constexpr int kBacklog = 64;
constexpr int kFramesPerTurn = 16;  // reads from one connection before the next gets a turn

struct OutFrame {
  OutFrame* next = nullptr;
  uint8_t* bytes = nullptr;
  uint32_t len = 0;
};

struct Conn {
  Conn* next = nullptr;
  uint32_t id = 0;
  int fd = -1;
  OutFrame* head = nullptr;
  OutFrame* tail = nullptr;
  uint32_t queued = 0;  // bytes in the queue
  bool dead = false;    // the service thread closes it at its next turn
};

void free_conn(Conn* c) noexcept {
  while (c->head != nullptr) {
    OutFrame* f = c->head;
    c->head = f->next;
    delete[] f->bytes;
    delete f;
  }
  if (c->fd >= 0) close(c->fd);
  delete c;
}

// Sends one frame without waiting: 0, -EAGAIN, or a negative errno.
int send_now(int fd, const uint8_t* frame, uint32_t len) noexcept {
  for (;;) {
    const ssize_t n = send(fd, frame, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(len)) return 0;
    if (n >= 0) return -EIO;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return -EAGAIN;
    return -errno;
  }
}

}  // namespace
}  // namespace zarn

using zarn::Conn;
using zarn::OutFrame;

struct zarn_service {
  zarn_service(const zarn_idl_service_object* object, zarn_service_req_cb req_cb,
               zarn_service_conn_cb conn_cb, void* data) noexcept
      : object_(object), req_cb_(req_cb), conn_cb_(conn_cb), data_(data) {}

  // Set before the service thread starts; read-only afterwards.
  const zarn_idl_service_object* const object_;
  const zarn_service_req_cb req_cb_;
  const zarn_service_conn_cb conn_cb_;
  void* const data_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  sockaddr_un addr_{};
  dev_t sock_dev_ = 0;
  ino_t sock_ino_ = 0;
  pthread_t thread_{};

  // The service thread's own.
  uint8_t* rx_ = nullptr;
  uint32_t rx_cap_ = 0;
  uint8_t* record_ = nullptr;
  uint32_t record_cap_ = 0;
  pollfd* fds_ = nullptr;
  Conn** polled_ = nullptr;
  uint32_t poll_cap_ = 0;

  zarn::Mutex mu_;
  Conn* conns_ ZARN_GUARDED_BY(mu_) = nullptr;  // oldest first
  uint32_t last_id_ ZARN_GUARDED_BY(mu_) = 0;
  bool cut_ ZARN_GUARDED_BY(mu_) = false;       // closed: nothing more is served
  bool deferred_ ZARN_GUARDED_BY(mu_) = false;  // closed inside a callback

  Conn* find(uint32_t conn_id) ZARN_REQUIRES(mu_);
  void kill(Conn* c) ZARN_REQUIRES(mu_);
  void flush(Conn* c) ZARN_REQUIRES(mu_);
  int32_t submit(uint32_t conn_id, const uint8_t* frame, uint32_t len, uint32_t limit)
      ZARN_EXCLUDES(mu_);
  int32_t send_encoded(uint32_t conn_id, uint32_t kind, uint16_t txn, uint32_t msg_id,
                       const void* record, uint32_t record_len) ZARN_EXCLUDES(mu_);
  bool stopped() ZARN_EXCLUDES(mu_);
  void cut() ZARN_REQUIRES(mu_);
  bool reap() ZARN_EXCLUDES(mu_);
  uint32_t build_poll() ZARN_EXCLUDES(mu_);
  void accept_all() ZARN_EXCLUDES(mu_);
  void read_conn(Conn* c) ZARN_EXCLUDES(mu_);
  void handle_request(Conn* c, size_t frame_len);
  void run() ZARN_EXCLUDES(mu_);
  void teardown() ZARN_EXCLUDES(mu_);
};

namespace zarn {
namespace {

thread_local zarn_service* t_service_of = nullptr;

void* service_main(void* arg) {
  zarn_service* s = static_cast<zarn_service*>(arg);
  t_service_of = s;
  s->run();
  return nullptr;
}

// Makes room for an instance's socket: nothing there, or a stale socket of ours, which is
// removed. A socket that still answers belongs to a live instance.
int32_t clear_stale(const sockaddr_un& addr, socklen_t addr_len) noexcept {
  struct stat st {};
  if (lstat(addr.sun_path, &st) != 0) return errno == ENOENT ? ZARN_NO_ERR : ZARN_ERR_TRANSPORT;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return ZARN_ERR_UNSAFE;
  const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (probe < 0) return ZARN_ERR_TRANSPORT;
  int r;
  do {
    r = connect(probe, reinterpret_cast<const sockaddr*>(&addr), addr_len);
  } while (r != 0 && errno == EINTR);
  const int err = errno;
  close(probe);
  if (r == 0) return ZARN_ERR_IN_USE;
  if (err != ECONNREFUSED) return err == ENOENT ? ZARN_NO_ERR : ZARN_ERR_TRANSPORT;
  if (unlink(addr.sun_path) != 0 && errno != ENOENT) return ZARN_ERR_TRANSPORT;
  return ZARN_NO_ERR;
}

// The largest request record of the definition.
uint32_t max_request_record(const zarn_idl_service_object* object) noexcept {
  uint32_t most = 0;
  const zarn_idl_msg_id_entry* ids = object->msg_id_tables[ZARN_KIND_REQUEST];
  for (uint16_t i = 0; ids != nullptr && i < object->msg_counts[ZARN_KIND_REQUEST]; ++i) {
    const zarn_idl_msg_table_entry* msg = nullptr;
    if (zarn_codec_find(object, ZARN_KIND_REQUEST, ids[i].msg_id, nullptr, &msg) == ZARN_NO_ERR &&
        msg->record_size > most) {
      most = msg->record_size;
    }
  }
  return most;
}

}  // namespace
}  // namespace zarn

Conn* zarn_service::find(uint32_t conn_id) {
  for (Conn* c = conns_; c != nullptr; c = c->next) {
    if (c->id == conn_id) return c->dead ? nullptr : c;
  }
  return nullptr;
}

// Marks a connection for closing; its client sees the end at once.
void zarn_service::kill(Conn* c) {
  if (c->dead) return;
  c->dead = true;
  shutdown(c->fd, SHUT_RDWR);
  zarn::signal_wake_fd(wake_fd_);
}

void zarn_service::flush(Conn* c) {
  while (c->head != nullptr && !c->dead) {
    OutFrame* f = c->head;
    const int rc = zarn::send_now(c->fd, f->bytes, f->len);
    if (rc == -EAGAIN) return;
    if (rc != 0 && rc != -EMSGSIZE) {
      kill(c);
      return;
    }
    c->head = f->next;
    if (c->head == nullptr) c->tail = nullptr;
    c->queued -= f->len;
    delete[] f->bytes;
    delete f;
  }
}

int32_t zarn_service::submit(uint32_t conn_id, const uint8_t* frame, uint32_t len, uint32_t limit) {
  zarn::MutexLock lock(mu_);
  if (cut_) return ZARN_ERR_NO_CONNECTION;
  Conn* c = find(conn_id);
  if (c == nullptr) return ZARN_ERR_NO_CONNECTION;
  if (c->head == nullptr) {
    const int rc = zarn::send_now(c->fd, frame, len);
    if (rc == 0) return ZARN_NO_ERR;
    if (rc != -EAGAIN) {
      const int32_t status = zarn::send_errno_status(-rc);
      if (status == ZARN_ERR_SERVICE_LOST) {
        kill(c);
        return ZARN_ERR_NO_CONNECTION;
      }
      return status;
    }
  }
  if (c->queued > limit || len > limit - c->queued) return ZARN_ERR_BUSY;
  OutFrame* f = new (std::nothrow) OutFrame;
  uint8_t* bytes = new (std::nothrow) uint8_t[len == 0 ? 1 : len];
  if (f == nullptr || bytes == nullptr) {
    delete f;
    delete[] bytes;
    return ZARN_ERR_NO_MEMORY;
  }
  if (len != 0) memcpy(bytes, frame, len);
  f->bytes = bytes;
  f->len = len;
  if (c->tail == nullptr) {
    c->head = f;
    zarn::signal_wake_fd(wake_fd_);  // the service thread now polls for room
  } else {
    c->tail->next = f;
  }
  c->tail = f;
  c->queued += len;
  return ZARN_NO_ERR;
}

int32_t zarn_service::send_encoded(uint32_t conn_id, uint32_t kind, uint16_t txn, uint32_t msg_id,
                                   const void* record, uint32_t record_len) {
  zarn::FrameBuffer frame(zarn::frame_cap(object_, kind, msg_id));
  if (frame.cap() == 0) return ZARN_ERR_NO_MEMORY;
  uint32_t len = 0;
  const int32_t rc = zarn::encode_frame(object_, kind, msg_id, txn, record, record_len,
                                        frame.data(), frame.cap(), &len);
  if (rc != ZARN_NO_ERR) return rc;
  const uint32_t limit =
      kind == ZARN_KIND_RESPONSE ? 2 * zarn::kMaxQueuedBytes : zarn::kMaxQueuedBytes;
  return submit(conn_id, frame.data(), len, limit);
}

bool zarn_service::stopped() {
  zarn::MutexLock lock(mu_);
  return cut_;
}

// Cuts every connection and removes the socket, if it is still ours.
void zarn_service::cut() {
  cut_ = true;
  // The socket goes first, so that a client that sees its connection end finds no instance.
  struct stat st {};
  if (lstat(addr_.sun_path, &st) == 0 && st.st_dev == sock_dev_ && st.st_ino == sock_ino_) {
    unlink(addr_.sun_path);
  }
  for (Conn* c = conns_; c != nullptr; c = c->next) kill(c);
  zarn::signal_wake_fd(wake_fd_);
}

// Closes the dead connections and reports them. Returns false once the instance is closed.
bool zarn_service::reap() {
  Conn* gone = nullptr;
  {
    zarn::MutexLock lock(mu_);
    if (cut_) return false;
    for (Conn** at = &conns_; *at != nullptr;) {
      Conn* c = *at;
      if (!c->dead) {
        at = &c->next;
        continue;
      }
      *at = c->next;
      c->next = gone;
      gone = c;
    }
  }
  bool go_on = true;
  while (gone != nullptr) {
    Conn* c = gone;
    gone = c->next;
    const uint32_t id = c->id;
    zarn::free_conn(c);
    if (go_on && conn_cb_ != nullptr) {
      conn_cb_(this, id, 0, data_);
      go_on = !stopped();
    }
  }
  return go_on;
}

// Fills the poll set: the listening socket, the wake-up descriptor and every connection.
uint32_t zarn_service::build_poll() {
  zarn::MutexLock lock(mu_);
  uint32_t need = 2;
  for (Conn* c = conns_; c != nullptr; c = c->next) ++need;
  if (need > poll_cap_) {
    pollfd* fds = new (std::nothrow) pollfd[need * 2];
    Conn** polled = new (std::nothrow) Conn*[need * 2];
    if (fds != nullptr && polled != nullptr) {
      delete[] fds_;
      delete[] polled_;
      fds_ = fds;
      polled_ = polled;
      poll_cap_ = need * 2;
    } else {
      delete[] fds;
      delete[] polled;
    }
  }
  uint32_t n = 0;
  fds_[n++] = pollfd{listen_fd_, POLLIN, 0};
  fds_[n++] = pollfd{wake_fd_, POLLIN, 0};
  // Without memory for a larger set, the newest connections wait for a later turn.
  for (Conn* c = conns_; c != nullptr && n < poll_cap_; c = c->next) {
    const short events = static_cast<short>(POLLIN | (c->head != nullptr ? POLLOUT : 0));
    polled_[n] = c;
    fds_[n++] = pollfd{c->fd, events, 0};
  }
  return n;
}

void zarn_service::accept_all() {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (zarn::check_peer(fd) != ZARN_NO_ERR) {
      close(fd);  // another user's process: not served, not reported
      continue;
    }
    Conn* c = new (std::nothrow) Conn;
    if (c == nullptr) {
      close(fd);
      continue;
    }
    c->fd = fd;
    uint32_t id;
    {
      zarn::MutexLock lock(mu_);
      if (cut_) {
        zarn::free_conn(c);
        return;
      }
      id = c->id = ++last_id_;
      Conn** at = &conns_;
      while (*at != nullptr) at = &(*at)->next;
      *at = c;
    }
    if (conn_cb_ != nullptr) {
      conn_cb_(this, id, 1, data_);
      if (stopped()) return;
    }
  }
}

void zarn_service::handle_request(Conn* c, size_t frame_len) {
  if (frame_len < zarn::kHeaderLen) return;
  const zarn::FrameHeader h = zarn::get_header(rx_);
  if (h.kind != ZARN_KIND_REQUEST || zarn::check_frame(object_, h, frame_len) != ZARN_NO_ERR) {
    return;
  }
  const zarn_idl_msg_table_entry* msg = nullptr;
  if (zarn_codec_find(object_, ZARN_KIND_REQUEST, h.msg_id, nullptr, &msg) != ZARN_NO_ERR ||
      msg->record_size > record_cap_) {
    return;
  }
  const int32_t status = zarn_decode(object_, ZARN_KIND_REQUEST, h.msg_id, rx_ + zarn::kHeaderLen,
                                     h.len, record_, msg->record_size);
  if (req_cb_ != nullptr) {
    req_cb_(this, c->id, h.txn, h.msg_id, status, record_, msg->record_size, data_);
  }
}

void zarn_service::read_conn(Conn* c) {
  for (int i = 0; i < zarn::kFramesPerTurn; ++i) {
    const ssize_t n = zarn::recv_frame(c->fd, rx_, rx_cap_);
    if (n == -EAGAIN) return;
    if (n <= 0) {
      zarn::MutexLock lock(mu_);
      kill(c);
      return;
    }
    handle_request(c, static_cast<size_t>(n));
    if (stopped()) return;
  }
}

void zarn_service::run() {
  for (;;) {
    if (!reap()) break;
    const uint32_t n = build_poll();
    if (poll(fds_, n, -1) < 0) continue;  // EINTR; anything else shows again at once
    if (fds_[1].revents != 0) zarn::drain_wake_fd(wake_fd_);
    if (stopped()) break;
    if (fds_[0].revents != 0) {
      accept_all();
      if (stopped()) break;
    }
    bool stop = false;
    for (uint32_t i = 2; i < n && !stop; ++i) {
      Conn* c = polled_[i];
      const short ev = fds_[i].revents;
      if (ev == 0) continue;
      if (ev & POLLOUT) {
        zarn::MutexLock lock(mu_);
        flush(c);
      }
      if (ev & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
        read_conn(c);
        stop = stopped();
      }
    }
    if (stop) break;
  }
  bool deferred;
  {
    zarn::MutexLock lock(mu_);
    deferred = deferred_;
  }
  if (deferred) {
    // Closed from inside one of our callbacks: nobody joins this thread.
    pthread_detach(pthread_self());
    teardown();
  }
}

void zarn_service::teardown() {
  Conn* c;
  {
    zarn::MutexLock lock(mu_);
    c = conns_;
    conns_ = nullptr;
  }
  while (c != nullptr) {
    Conn* next = c->next;
    zarn::free_conn(c);
    c = next;
  }
  close(listen_fd_);
  close(wake_fd_);
  delete[] rx_;
  delete[] record_;
  delete[] fds_;
  delete[] polled_;
  delete this;
}

extern "C" int32_t zarn_service_open(const zarn_idl_service_object* service_object,
                                     uint32_t instance_id, zarn_service_req_cb req_cb,
                                     zarn_service_conn_cb conn_cb, void* data,
                                     zarn_service** service_out) noexcept {
  if (service_object == nullptr || service_out == nullptr) return ZARN_ERR_ARGUMENT;
  char dir[sizeof(sockaddr_un::sun_path)];
  int32_t rc = zarn::runtime_dir(dir, sizeof(dir));
  if (rc == ZARN_NO_ERR) rc = zarn::make_dir(dir);
  if (rc != ZARN_NO_ERR) return rc;
  sockaddr_un addr{};
  socklen_t addr_len = 0;
  rc = zarn::instance_address(dir, service_object, instance_id, &addr, &addr_len);
  if (rc == ZARN_NO_ERR) rc = zarn::clear_stale(addr, addr_len);
  if (rc != ZARN_NO_ERR) return rc;

  zarn_service* s = new (std::nothrow) zarn_service(service_object, req_cb, conn_cb, data);
  if (s == nullptr) return ZARN_ERR_NO_MEMORY;
  s->addr_ = addr;
  s->rx_cap_ = zarn::kHeaderLen + zarn::max_payload(service_object, 1u << ZARN_KIND_REQUEST);
  s->rx_ = new (std::nothrow) uint8_t[s->rx_cap_];
  s->record_cap_ = zarn::max_request_record(service_object);
  s->record_ = new (std::nothrow) uint8_t[s->record_cap_ == 0 ? 1 : s->record_cap_];
  s->poll_cap_ = 16;
  s->fds_ = new (std::nothrow) pollfd[s->poll_cap_];
  s->polled_ = new (std::nothrow) Conn*[s->poll_cap_];
  s->wake_fd_ = zarn::make_wake_fd();
  rc = (s->rx_ == nullptr || s->record_ == nullptr || s->fds_ == nullptr || s->polled_ == nullptr)
           ? ZARN_ERR_NO_MEMORY
           : (s->wake_fd_ < 0 ? ZARN_ERR_TRANSPORT : ZARN_NO_ERR);
  bool bound = false;
  if (rc == ZARN_NO_ERR) {
    s->listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s->listen_fd_ < 0) {
      rc = ZARN_ERR_TRANSPORT;
    } else if (bind(s->listen_fd_, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
      rc = errno == EADDRINUSE ? ZARN_ERR_IN_USE : ZARN_ERR_TRANSPORT;
    } else {
      bound = true;
      // Only this user may connect, whatever the umask; the mode is set before anyone can.
      struct stat st {};
      if (chmod(addr.sun_path, 0600) != 0 || listen(s->listen_fd_, zarn::kBacklog) != 0 ||
          lstat(addr.sun_path, &st) != 0) {
        rc = ZARN_ERR_TRANSPORT;
      } else {
        s->sock_dev_ = st.st_dev;
        s->sock_ino_ = st.st_ino;
      }
    }
  }
  if (rc == ZARN_NO_ERR && pthread_create(&s->thread_, nullptr, zarn::service_main, s) != 0) {
    rc = ZARN_ERR_NO_MEMORY;
  }
  if (rc != ZARN_NO_ERR) {
    if (bound) unlink(addr.sun_path);
    if (s->listen_fd_ >= 0) close(s->listen_fd_);
    if (s->wake_fd_ >= 0) close(s->wake_fd_);
    delete[] s->rx_;
    delete[] s->record_;
    delete[] s->fds_;
    delete[] s->polled_;
    delete s;
    return rc;
  }
  *service_out = s;
  return ZARN_NO_ERR;
}

extern "C" int32_t zarn_service_send_resp(zarn_service* service, uint32_t conn_id, uint16_t txn_id,
                                          uint32_t msg_id, const void* record,
                                          uint32_t record_len) noexcept {
  if (service == nullptr) return ZARN_ERR_ARGUMENT;
  return service->send_encoded(conn_id, ZARN_KIND_RESPONSE, txn_id, msg_id, record, record_len);
}

extern "C" int32_t zarn_service_send_ind(zarn_service* service, uint32_t conn_id, uint32_t msg_id,
                                         const void* record, uint32_t record_len) noexcept {
  if (service == nullptr) return ZARN_ERR_ARGUMENT;
  return service->send_encoded(conn_id, ZARN_KIND_INDICATION, 0, msg_id, record, record_len);
}

extern "C" int32_t zarn_service_send_raw(zarn_service* service, uint32_t conn_id, const void* frame,
                                         uint32_t frame_len) noexcept {
  if (service == nullptr || (frame == nullptr && frame_len != 0)) return ZARN_ERR_ARGUMENT;
  return service->submit(conn_id, static_cast<const uint8_t*>(frame), frame_len,
                         zarn::kMaxQueuedBytes);
}

extern "C" int32_t zarn_service_list_connections(zarn_service* service, uint32_t* ids, uint32_t cap,
                                                 uint32_t* count_out) noexcept {
  if (service == nullptr || count_out == nullptr || (ids == nullptr && cap != 0)) {
    return ZARN_ERR_ARGUMENT;
  }
  zarn::MutexLock lock(service->mu_);
  uint32_t count = 0;
  for (Conn* c = service->conns_; c != nullptr; c = c->next) {
    if (c->dead) continue;
    if (count < cap) ids[count] = c->id;
    ++count;
  }
  *count_out = count;
  return ZARN_NO_ERR;
}

extern "C" int32_t zarn_service_drop_connection(zarn_service* service, uint32_t conn_id) noexcept {
  if (service == nullptr) return ZARN_ERR_ARGUMENT;
  zarn::MutexLock lock(service->mu_);
  Conn* c = service->find(conn_id);
  if (c == nullptr) return ZARN_ERR_NO_CONNECTION;
  service->kill(c);
  return ZARN_NO_ERR;
}

extern "C" int32_t zarn_service_close(zarn_service* service) noexcept {
  if (service == nullptr) return ZARN_ERR_ARGUMENT;
  service->mu_.lock();
  if (service->cut_) {
    service->mu_.unlock();
    return ZARN_ERR_RELEASED;
  }
  service->cut();
  if (zarn::t_service_of == service) {
    service->deferred_ = true;
    service->mu_.unlock();
    return ZARN_NO_ERR;
  }
  service->mu_.unlock();
  pthread_join(service->thread_, nullptr);
  service->teardown();
  return ZARN_NO_ERR;
}
