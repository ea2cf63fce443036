// SPDX-License-Identifier: Apache-2.0
// The service side: one listening socket, one service thread waiting on an epoll set of it,
// the connections and a wake-up descriptor. Senders on any thread write straight to a
// connection when its queue is empty and the socket takes the frame; otherwise the frame joins
// the connection's bounded queue, the connection is watched for room, and the service thread
// writes the queue out as the client reads.
//
// What a turn costs does not grow with the number of connections: the epoll set is kept up to
// date as connections come and go (level-triggered, so a connection with frames left over
// after its turn is reported again), a connection is found by its id in a hash table, and
// only the connections that died are visited to reap them.
//
// Only the service thread closes descriptors and frees connections, so it may keep pointers
// to them (also in the epoll set) while it runs callbacks; other threads only mark a
// connection dead under the lock.
#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "socket_rules.h"
#include "vesk_sync.h"
#include "wire.h"
#include "zarn/zarn_codec.h"
#include "zarn/zarn_service.h"

static_assert(zarn::kHeaderLen == ZARN_FRAME_HEADER_LEN, "one frame header for both sides");

namespace zarn {
namespace {

// What a connection may have queued beyond its socket's own buffer. Answers may take the queue
// up to twice this, counting everything queued, so that a flood of indications cannot starve
// the answers the client is waiting for; indications and raw frames may take it up to this,
// counting only themselves, so that answers piling up for a client that sends requests without
// reading cannot crowd out its indications either.
constexpr uint32_t kMaxQueuedBytes = 256 * 1024;
constexpr int kBacklog = 64;
constexpr int kFramesPerTurn = 16;   // reads from one connection before the next gets a turn
constexpr int kEventsPerWait = 64;   // ready descriptors taken from the epoll set at once
constexpr int kAcceptsPerTurn = 16;  // connections accepted in one turn
// Descriptors the process's table has room for from the start (see reserve_descriptors).
constexpr int kReservedDescriptors = 4096;
// How long the listening socket rests after accepting failed for want of descriptors or
// memory, unless a connection goes first.
constexpr uint32_t kAcceptRestMs = 100;

struct OutFrame {
  OutFrame* next = nullptr;
  uint8_t* bytes = nullptr;
  uint32_t len = 0;
  bool answer = false;
};

struct Conn {
  Conn* prev = nullptr;  // the connections, oldest first
  Conn* next = nullptr;
  Conn* next_dead = nullptr;  // the connections to reap, in the order they died
  uint32_t id = 0;
  int fd = -1;
  OutFrame* head = nullptr;
  OutFrame* tail = nullptr;
  uint32_t queued = 0;         // bytes in the queue
  uint32_t queued_others = 0;  // of which indications and raw frames
  bool dead = false;           // the service thread closes it at its next turn
  bool watched = false;        // the epoll set waits for room to write as well
};

// The connections by id: open addressing with linear probing, at most half full. Ids are
// handed out in order, so the low bits spread them without a hash of their own.
class ConnTable {
 public:
  ConnTable() = default;
  ~ConnTable() { delete[] slots_; }
  ConnTable(const ConnTable&) = delete;
  ConnTable& operator=(const ConnTable&) = delete;

  Conn* find(uint32_t id) const noexcept {
    if (slots_ == nullptr) return nullptr;
    for (uint32_t i = id & mask_;; i = (i + 1) & mask_) {
      if (slots_[i] == nullptr) return nullptr;
      if (slots_[i]->id == id) return slots_[i];
    }
  }

  // False when a larger table would be needed and there is no memory for it.
  bool insert(Conn* c) noexcept {
    if (2 * (count_ + 1) > mask_ + 1 || slots_ == nullptr) {
      if (!grow()) return false;
    }
    place(slots_, mask_, c);
    ++count_;
    return true;
  }

  // Removes an id that the table holds, moving later entries of its probe run back so that
  // every entry stays reachable from its home slot.
  void erase(uint32_t id) noexcept {
    uint32_t hole = id & mask_;
    while (slots_[hole]->id != id) hole = (hole + 1) & mask_;
    slots_[hole] = nullptr;
    --count_;
    for (uint32_t i = (hole + 1) & mask_; slots_[i] != nullptr; i = (i + 1) & mask_) {
      const uint32_t home = slots_[i]->id & mask_;
      // The entry stays when its home lies cyclically after the hole and up to i.
      const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
      if (stays) continue;
      slots_[hole] = slots_[i];
      slots_[i] = nullptr;
      hole = i;
    }
  }

 private:
  static void place(Conn** slots, uint32_t mask, Conn* c) noexcept {
    uint32_t i = c->id & mask;
    while (slots[i] != nullptr) i = (i + 1) & mask;
    slots[i] = c;
  }

  bool grow() noexcept {
    const uint32_t cap = slots_ == nullptr ? 16 : 2 * (mask_ + 1);
    if (cap == 0) return false;
    Conn** slots = new (std::nothrow) Conn*[cap]();
    if (slots == nullptr) return false;
    for (uint32_t i = 0; slots_ != nullptr && i <= mask_; ++i) {
      if (slots_[i] != nullptr) place(slots, cap - 1, slots_[i]);
    }
    delete[] slots_;
    slots_ = slots;
    mask_ = cap - 1;
    return true;
  }

  Conn** slots_ = nullptr;
  uint32_t mask_ = 0;
  uint32_t count_ = 0;
};

// What the epoll set reports for the two descriptors that are not connections.
char g_listen_tag;
char g_wake_tag;

// Adds fd to the epoll set, or changes what it is watched for.
bool watch(int epoll_fd, int op, int fd, void* tag, bool out) noexcept {
  epoll_event ev{};
  ev.events = EPOLLIN | (out ? EPOLLOUT : 0u);
  ev.data.ptr = tag;
  return epoll_ctl(epoll_fd, op, fd, &ev) == 0;
}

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
  int epoll_fd_ = -1;
  sockaddr_un addr_{};
  zarn::SocketId sock_id_;
  pthread_t thread_{};

  // The service thread's own.
  uint8_t* rx_ = nullptr;
  uint32_t rx_cap_ = 0;
  uint8_t* record_ = nullptr;
  uint32_t record_cap_ = 0;
  epoll_event events_[zarn::kEventsPerWait];
  int64_t accept_rest_until_ = vesk_sync::kNoDeadline;  // the listening socket is unwatched until

  vesk_sync::Mutex mu_;
  Conn* conns_ VESK_GUARDED_BY(mu_) = nullptr;  // oldest first
  Conn* newest_ VESK_GUARDED_BY(mu_) = nullptr;
  Conn* dead_ VESK_GUARDED_BY(mu_) = nullptr;  // dead and not yet reaped, first to die first
  Conn* last_dead_ VESK_GUARDED_BY(mu_) = nullptr;
  zarn::ConnTable by_id_ VESK_GUARDED_BY(mu_);
  uint32_t last_id_ VESK_GUARDED_BY(mu_) = 0;
  bool cut_ VESK_GUARDED_BY(mu_) = false;       // closed: nothing more is served
  bool deferred_ VESK_GUARDED_BY(mu_) = false;  // closed inside a callback

  Conn* find(uint32_t conn_id) VESK_REQUIRES(mu_);
  void kill(Conn* c) VESK_REQUIRES(mu_);
  bool watch_room(Conn* c, bool out) VESK_REQUIRES(mu_);
  void flush(Conn* c) VESK_REQUIRES(mu_);
  int32_t submit(uint32_t conn_id, const uint8_t* frame, uint32_t len, bool answer)
      VESK_EXCLUDES(mu_);
  int32_t send_encoded(uint32_t conn_id, uint32_t kind, uint16_t txn, uint32_t msg_id,
                       const void* record, uint32_t record_len) VESK_EXCLUDES(mu_);
  bool stopped() VESK_EXCLUDES(mu_);
  void cut() VESK_REQUIRES(mu_);
  bool reap(bool* freed) VESK_EXCLUDES(mu_);
  void accept_all() VESK_EXCLUDES(mu_);
  void watch_listener(bool on);
  void read_conn(Conn* c) VESK_EXCLUDES(mu_);
  void handle_request(Conn* c, size_t frame_len);
  void run() VESK_EXCLUDES(mu_);
  void teardown() VESK_EXCLUDES(mu_);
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
  Conn* c = by_id_.find(conn_id);
  return c == nullptr || c->dead ? nullptr : c;
}

// Marks a connection for closing; its client sees the end at once. The service thread is
// woken when the first of a batch of deaths joins the list it reaps.
void zarn_service::kill(Conn* c) {
  if (c->dead) return;
  c->dead = true;
  shutdown(c->fd, SHUT_RDWR);
  if (last_dead_ == nullptr) {
    dead_ = c;
    zarn::signal_wake_fd(wake_fd_);
  } else {
    last_dead_->next_dead = c;
  }
  last_dead_ = c;
}

// Watches the connection for room to write (out) or only for what it sends.
bool zarn_service::watch_room(Conn* c, bool out) {
  if (c->watched == out) return true;
  if (!zarn::watch(epoll_fd_, EPOLL_CTL_MOD, c->fd, c, out)) return false;
  c->watched = out;
  return true;
}

void zarn_service::flush(Conn* c) {
  while (c->head != nullptr && !c->dead) {
    OutFrame* f = c->head;
    const int32_t rc = zarn::send_frame(c->fd, f->bytes, f->len, zarn::kNoWait);
    if (rc == ZARN_ERR_TIMEOUT) return;  // no room yet
    if (rc != ZARN_NO_ERR && rc != ZARN_ERR_TOO_LONG) {
      kill(c);
      return;
    }
    c->head = f->next;
    if (c->head == nullptr) c->tail = nullptr;
    c->queued -= f->len;
    if (!f->answer) c->queued_others -= f->len;
    delete[] f->bytes;
    delete f;
  }
  // An empty queue needs no room. Should the watch not change, the set keeps reporting room,
  // which costs turns but loses nothing, and the next flush tries again.
  if (c->head == nullptr && !c->dead) watch_room(c, false);
}

int32_t zarn_service::submit(uint32_t conn_id, const uint8_t* frame, uint32_t len, bool answer) {
  vesk_sync::MutexLock lock(mu_);
  if (cut_) return ZARN_ERR_NO_CONNECTION;
  Conn* c = find(conn_id);
  if (c == nullptr) return ZARN_ERR_NO_CONNECTION;
  if (c->head == nullptr) {
    const int32_t rc = zarn::send_frame(c->fd, frame, len, zarn::kNoWait);
    if (rc == ZARN_NO_ERR) return ZARN_NO_ERR;
    if (rc == ZARN_ERR_SERVICE_LOST) {
      kill(c);
      return ZARN_ERR_NO_CONNECTION;
    }
    if (rc != ZARN_ERR_TIMEOUT) return rc;  // else no room: the frame is queued
  }
  const uint32_t limit = answer ? 2 * zarn::kMaxQueuedBytes : zarn::kMaxQueuedBytes;
  const uint32_t used = answer ? c->queued : c->queued_others;
  if (used > limit || len > limit - used) return ZARN_ERR_BUSY;
  OutFrame* f = new (std::nothrow) OutFrame;
  uint8_t* bytes = new (std::nothrow) uint8_t[len == 0 ? 1 : len];
  // The service thread waits for room once the first frame is queued.
  if (f == nullptr || bytes == nullptr || (c->tail == nullptr && !watch_room(c, true))) {
    delete f;
    delete[] bytes;
    return ZARN_ERR_NO_MEMORY;
  }
  if (len != 0) memcpy(bytes, frame, len);
  f->bytes = bytes;
  f->len = len;
  f->answer = answer;
  if (c->tail == nullptr) {
    c->head = f;
  } else {
    c->tail->next = f;
  }
  c->tail = f;
  c->queued += len;
  if (!answer) c->queued_others += len;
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
  return submit(conn_id, frame.data(), len, kind == ZARN_KIND_RESPONSE);
}

bool zarn_service::stopped() {
  vesk_sync::MutexLock lock(mu_);
  return cut_;
}

// Cuts every connection and removes the socket, if it is still ours.
void zarn_service::cut() {
  cut_ = true;
  // The socket goes first, so that a client that sees its connection end finds no instance.
  zarn::remove_socket(addr_, sock_id_);
  for (Conn* c = conns_; c != nullptr; c = c->next) kill(c);
  zarn::signal_wake_fd(wake_fd_);
}

// Closes the dead connections and reports them. Returns false once the instance is closed.
bool zarn_service::reap(bool* freed) {
  Conn* gone = nullptr;
  {
    vesk_sync::MutexLock lock(mu_);
    if (cut_) return false;
    gone = dead_;
    dead_ = last_dead_ = nullptr;
    for (Conn* c = gone; c != nullptr; c = c->next_dead) {
      (c->prev != nullptr ? c->prev->next : conns_) = c->next;
      (c->next != nullptr ? c->next->prev : newest_) = c->prev;
      by_id_.erase(c->id);
    }
  }
  *freed = gone != nullptr;
  bool go_on = true;
  while (gone != nullptr) {
    Conn* c = gone;
    gone = c->next_dead;
    const uint32_t id = c->id;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd, nullptr);
    zarn::free_conn(c);
    if (go_on && conn_cb_ != nullptr) {
      conn_cb_(this, id, 0, data_);
      go_on = !stopped();
    }
  }
  return go_on;
}

// A listening socket whose next connection cannot be taken stays readable: it is left
// unwatched for a while, so that the service thread does not spin on it, and the client waits
// in the backlog.
void zarn_service::watch_listener(bool on) {
  epoll_event ev{};
  ev.events = on ? EPOLLIN : 0u;
  ev.data.ptr = &zarn::g_listen_tag;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev) != 0) return;
  accept_rest_until_ = on ? vesk_sync::kNoDeadline : vesk_sync::now_ms() + zarn::kAcceptRestMs;
}

void zarn_service::accept_all() {
  // At most a turn's worth at a time: the listening socket stays ready and comes again in the
  // next turn, so the requests of connections already taken are not held behind a crowd of
  // new ones (a thousand clients coming back at once).
  for (int taken = 0; taken < zarn::kAcceptsPerTurn; ++taken) {
    int fd = -1;
    const int32_t rc = zarn::accept_peer(listen_fd_, &fd);
    if (rc == ZARN_ERR_UNSAFE) continue;  // another user's process: not served, not reported
    if (rc != ZARN_NO_ERR) {
      if (rc == ZARN_ERR_NO_MEMORY) watch_listener(false);
      return;  // ZARN_ERR_TIMEOUT: none waits
    }
    Conn* c = new (std::nothrow) Conn;
    if (c == nullptr) {
      close(fd);
      continue;
    }
    c->fd = fd;
    // Watched before anyone can find it, so that a sender may change the watch at once.
    if (!zarn::watch(epoll_fd_, EPOLL_CTL_ADD, fd, c, false)) {
      zarn::free_conn(c);  // not served, not reported, as without memory for it
      continue;
    }
    uint32_t id;
    bool stored;
    {
      vesk_sync::MutexLock lock(mu_);
      if (cut_) {
        zarn::free_conn(c);
        return;
      }
      id = c->id = last_id_ + 1;
      stored = by_id_.insert(c);
      if (stored) {
        last_id_ = id;
        c->prev = newest_;
        (newest_ != nullptr ? newest_->next : conns_) = c;
        newest_ = c;
      }
    }
    if (!stored) {
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
      zarn::free_conn(c);
      continue;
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
  {
    vesk_sync::MutexLock lock(mu_);
    if (c->dead) return;  // dropped earlier in this turn: nothing more is read from it
  }
  for (int i = 0; i < zarn::kFramesPerTurn; ++i) {
    size_t n = 0;
    const int32_t rc = zarn::recv_frame(c->fd, rx_, rx_cap_, &n);
    if (rc == ZARN_ERR_TIMEOUT) return;  // nothing more for now
    if (rc != ZARN_NO_ERR) {
      vesk_sync::MutexLock lock(mu_);
      kill(c);
      return;
    }
    handle_request(c, n);
    if (stopped()) return;
  }
}

// Each turn takes the ready descriptors from the epoll set and gives every ready connection
// up to kFramesPerTurn frames. The set is level-triggered and puts a descriptor it reported
// back at the end of its ready list, so connections with more to read take turns with all the
// others, including those beyond one wait's worth of events.
void zarn_service::run() {
  for (;;) {
    bool freed = false;
    if (!reap(&freed)) break;
    if (accept_rest_until_ != vesk_sync::kNoDeadline &&
        (freed || vesk_sync::expired(accept_rest_until_))) {
      watch_listener(true);  // a connection's descriptor is free again, or the rest is over
    }
    const int n = epoll_wait(epoll_fd_, events_, zarn::kEventsPerWait,
                             vesk_sync::poll_timeout(accept_rest_until_));
    if (n < 0) continue;  // EINTR; anything else shows again at once
    bool woken = false;
    bool knocked = false;
    for (int i = 0; i < n; ++i) {
      woken = woken || events_[i].data.ptr == &zarn::g_wake_tag;
      knocked = knocked || events_[i].data.ptr == &zarn::g_listen_tag;
    }
    if (woken) zarn::drain_wake_fd(wake_fd_);
    if (stopped()) break;
    if (knocked) {
      accept_all();
      if (stopped()) break;
    }
    bool stop = false;
    for (int i = 0; i < n && !stop; ++i) {
      void* const tag = events_[i].data.ptr;
      if (tag == &zarn::g_wake_tag || tag == &zarn::g_listen_tag) continue;
      Conn* c = static_cast<Conn*>(tag);
      const uint32_t ev = events_[i].events;
      if (ev & EPOLLOUT) {
        vesk_sync::MutexLock lock(mu_);
        flush(c);
      }
      if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        read_conn(c);
        stop = stopped();
      }
    }
    if (stop) break;
  }
  bool deferred;
  {
    vesk_sync::MutexLock lock(mu_);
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
    vesk_sync::MutexLock lock(mu_);
    c = conns_;
    conns_ = nullptr;
  }
  while (c != nullptr) {
    Conn* next = c->next;
    zarn::free_conn(c);
    c = next;
  }
  close(epoll_fd_);
  close(listen_fd_);
  close(wake_fd_);
  delete[] rx_;
  delete[] record_;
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

  zarn::reserve_descriptors(zarn::kReservedDescriptors);
  zarn_service* s = new (std::nothrow) zarn_service(service_object, req_cb, conn_cb, data);
  if (s == nullptr) return ZARN_ERR_NO_MEMORY;
  s->addr_ = addr;
  s->rx_cap_ = zarn::kHeaderLen + zarn::max_payload(service_object, 1u << ZARN_KIND_REQUEST);
  s->rx_ = new (std::nothrow) uint8_t[s->rx_cap_];
  s->record_cap_ = zarn::max_request_record(service_object);
  s->record_ = new (std::nothrow) uint8_t[s->record_cap_ == 0 ? 1 : s->record_cap_];
  int32_t fd_rc = ZARN_ERR_TRANSPORT;
  s->wake_fd_ = zarn::make_wake_fd(&fd_rc);
  s->epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (s->wake_fd_ >= 0 && s->epoll_fd_ < 0) {
    fd_rc = errno == EMFILE || errno == ENFILE ? ZARN_ERR_NO_DESCRIPTORS : ZARN_ERR_TRANSPORT;
  }
  rc = (s->rx_ == nullptr || s->record_ == nullptr) ? ZARN_ERR_NO_MEMORY
       : (s->wake_fd_ < 0 || s->epoll_fd_ < 0)      ? fd_rc
                                                    : ZARN_NO_ERR;
  bool placed = false;
  if (rc == ZARN_NO_ERR) {
    rc = zarn::listen_at(dir, addr, addr_len, zarn::kBacklog, &s->listen_fd_, &s->sock_id_);
    placed = rc == ZARN_NO_ERR;
  }
  if (rc == ZARN_NO_ERR &&
      (!zarn::watch(s->epoll_fd_, EPOLL_CTL_ADD, s->listen_fd_, &zarn::g_listen_tag, false) ||
       !zarn::watch(s->epoll_fd_, EPOLL_CTL_ADD, s->wake_fd_, &zarn::g_wake_tag, false))) {
    rc = ZARN_ERR_TRANSPORT;
  }
  if (rc == ZARN_NO_ERR && pthread_create(&s->thread_, nullptr, zarn::service_main, s) != 0) {
    rc = ZARN_ERR_NO_MEMORY;
  }
  if (rc != ZARN_NO_ERR) {
    if (placed) zarn::remove_socket(addr, s->sock_id_);
    if (s->listen_fd_ >= 0) close(s->listen_fd_);
    if (s->wake_fd_ >= 0) close(s->wake_fd_);
    if (s->epoll_fd_ >= 0) close(s->epoll_fd_);
    delete[] s->rx_;
    delete[] s->record_;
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
  return service->submit(conn_id, static_cast<const uint8_t*>(frame), frame_len, false);
}

extern "C" int32_t zarn_service_list_connections(zarn_service* service, uint32_t* ids, uint32_t cap,
                                                 uint32_t* count_out) noexcept {
  if (service == nullptr || count_out == nullptr || (ids == nullptr && cap != 0)) {
    return ZARN_ERR_ARGUMENT;
  }
  vesk_sync::MutexLock lock(service->mu_);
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
  vesk_sync::MutexLock lock(service->mu_);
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
