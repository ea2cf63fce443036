// SPDX-License-Identifier: Apache-2.0
// The client's reader: the reading token and the frames its holder reads and handles, the
// queue of events, and the reader thread, which alone runs the callbacks (see client.h).
#include <poll.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <type_traits>

#include "client.h"
#include "socket_rules.h"
#include "wire.h"

namespace zarn {
namespace {

// Copies a decoded answer into a buffer that several transactions may write at once.
void store_relaxed(void* dst, const uint8_t* src, uint32_t len) noexcept {
  uint8_t* out = static_cast<uint8_t*>(dst);
  for (uint32_t i = 0; i < len; ++i) __atomic_store_n(out + i, src[i], __ATOMIC_RELAXED);
}

}  // namespace

Event* new_indication_event(uint32_t len) noexcept {
  static_assert(std::is_trivially_destructible<Event>::value, "freed as raw memory");
  void* mem = ::operator new(sizeof(Event) + len, std::nothrow);
  if (mem == nullptr) return nullptr;
  Event* e = new (mem) Event;
  e->kind = EventKind::kIndication;
  e->bytes = len != 0 ? reinterpret_cast<uint8_t*>(e + 1) : nullptr;
  e->len = len;
  return e;
}

void free_event(Event* e) noexcept {
  if (e->kind == EventKind::kAsyncDone) {
    free_pending(e->pending);  // which holds the event
  } else {
    ::operator delete(e);
  }
}

bool strict() noexcept {
  static const bool on = [] {
    const char* v = getenv("ZARN_STRICT");
    return v != nullptr && strcmp(v, "1") == 0;
  }();
  return on;
}

void* reader_main(void* arg) noexcept {
  zarn_client* c = static_cast<zarn_client*>(arg);
  t_reader_of = c;
  c->run_reader();
  return nullptr;
}

}  // namespace zarn

using zarn::Event;
using zarn::EventKind;
using zarn::Pending;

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

// Gives the reader thread's own event when it may run the next one at once: it is reading for
// itself and nothing is queued before.
bool zarn_client::take_direct(Event** e) {
  if (direct_ == nullptr || head_ != nullptr) return false;
  *e = direct_;
  direct_ = nullptr;
  return true;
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
    } else {
      // An asynchronous answer is decoded beside its request first, and copied out only when
      // its callback runs.
      void* const record = p->async ? p->decoded : p->response;
      complete(p, zarn_checked_decode(checked_, ZARN_KIND_RESPONSE, h.msg_id,
                                      rx_ + zarn::kHeaderLen, h.len, record, p->response_len));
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
  e = zarn::new_indication_event(h.len);
  if (e == nullptr) {
    // An indication is never dropped in silence: without memory for it the connection is of
    // no more use, and the user hears of it as the loss of the service.
    lose();
    return;
  }
  if (h.len != 0) memcpy(e->bytes, rx_ + zarn::kHeaderLen, h.len);
  e->msg_id = h.msg_id;
  queue(e);
}

// Waits for one frame until the deadline or a release, and handles it. Called by the holder
// of the reading token; drops the lock while it waits. A release shuts the socket down, which
// ends the wait.
void zarn_client::read_step(int64_t deadline) {
  mu_.unlock();
  pollfd pfd = {fd_, POLLIN, 0};
  int32_t rc = ZARN_ERR_TIMEOUT;
  size_t n = 0;
  const int r = poll(&pfd, 1, vesk_sync::poll_timeout(deadline));
  if (r > 0 && pfd.revents != 0) rc = zarn::recv_frame(fd_, rx_, rx_cap_, &n);
  mu_.lock();
  take_frame(rc, n);
}

// Reads one frame, if one is there, without waiting and handles it. Called by the holder of
// the reading token; drops the lock while it reads. Returns whether a frame was read.
bool zarn_client::read_frame() {
  mu_.unlock();
  size_t n = 0;
  const int32_t rc = zarn::recv_frame(fd_, rx_, rx_cap_, &n);
  mu_.lock();
  return take_frame(rc, n);
}

// Handles what recv_frame gave: a frame now in rx_, nothing yet (or no memory for it this
// time), or the end.
bool zarn_client::take_frame(int32_t rc, size_t frame_len) {
  if (releasing_) return false;  // the end of the connection is our own shutdown
  if (rc == ZARN_NO_ERR) {
    handle_frame(frame_len);
    return true;
  }
  if (rc != ZARN_ERR_TIMEOUT && rc != ZARN_ERR_NO_MEMORY) lose();
  return false;
}

// Runs one event's callback with the lock dropped, then frees the event: a queued one with
// its bytes, the reader thread's own (unqueued) one only its request. An asynchronous answer
// first waits until its sender has learned how its send went. Nothing runs once the client is
// being released, nor the answer of a request whose send failed.
void zarn_client::run_event(Event* e, bool queued) {
  if (e->kind == EventKind::kAsyncDone) {
    while (e->pending->sending) cv_.wait(mu_);
  }
  const bool skip = releasing_ || (e->kind == EventKind::kAsyncDone && e->pending->cancelled);
  mu_.unlock();
  if (!skip) {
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
    }
  }
  if (queued) {
    zarn::free_event(e);
  } else if (e->pending != nullptr) {
    zarn::free_pending(e->pending);
  }
  mu_.lock();
}

// Runs the error callback with the lock dropped: once, after every event before the loss.
void zarn_client::tell_loss() {
  loss_told_ = true;
  const zarn_client_error_cb err_cb = err_cb_;
  void* const err_data = err_cb_data_;
  mu_.unlock();
  if (err_cb != nullptr) err_cb(this, ZARN_ERR_SERVICE_LOST, err_data);
  mu_.lock();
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
      run_event(e, true);
      continue;
    }
    if (lost_ && !loss_told_) {
      tell_loss();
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
      if (run_now) run_event(&now, false);
      continue;
    }
    if (!reading_ && !lost_ && sync_waiting_ == 0) {
      // Wait for a frame without the token, then take it to read what has come, unless a
      // sender took it in the meantime and reads for itself. A sync sender kicks us out of
      // this wait while its request is out, so that its answer wakes only the sender; the
      // last one to leave lets us poll again.
      polling_ = true;
      const short events = out_waiting_ ? POLLIN | POLLOUT : POLLIN;
      mu_.unlock();
      pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
      const int r = poll(fds, 2, -1);
      if (r > 0 && (fds[0].revents & POLLOUT) != 0) flush_out();
      mu_.lock();
      polling_ = false;
      if (kicked_ && !releasing_) {
        // Only a kick is drained: a release's signal stays for good.
        zarn::drain_wake_fd(wake_fd_);
      }
      kicked_ = false;
      if (r > 0 && (fds[0].revents & ~POLLOUT) != 0) burst = kBurst;
      continue;
    }
    cv_.wait(mu_);
  }
  const bool deferred = !releasing_;
  mu_.unlock();
  if (deferred) {
    // Released from inside one of our callbacks: nobody joins this thread but the next start
    // or join of a reader in the process.
    zarn::ReaderThread self = reader_;
    teardown();
    zarn::leave_reader(&self);
  }
}
