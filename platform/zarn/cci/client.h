/* SPDX-License-Identifier: Apache-2.0 */
// The client side's state, shared by the files that make it up: the connect and set-up
// (client_connect.cc), the bookkeeping of pending requests (client_pending.cc), the reader
// with its reading token (client_reader.cc), the senders (client_send.cc) and the teardown
// (client_teardown.cc). One connection to a service instance, one reader thread, and a
// reading token that lets a waiting synchronous sender read the socket itself.
//
// Whoever holds the token (the client's `reading_` flag) is the only one reading the socket.
// The idle reader thread waits for the socket without the token and takes it only to read
// frames that have arrived (without waiting, until none is left), so a synchronous sender
// whose answer has not arrived takes the token at once and reads frames until its own answer
// is there: its answer wakes it directly, with no hand-off from another thread. While its
// request is out, the sender keeps the reader thread away from the socket (it waits on the
// condition variable instead), so that the answer wakes nobody else. Whoever reads a frame
// handles it on the spot: an answer for a synchronous sender is decoded into that sender's
// record and the sender woken; an indication or an asynchronous answer is queued. Only the
// reader thread runs the queue, in arrival order, so every callback runs on the reader thread,
// one at a time, even when the frames were read by a sender inside a callback.
#ifndef ZARN_CCI_CLIENT_H
#define ZARN_CCI_CLIENT_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "reader_threads.h"
#include "vesk_sync.h"
#include "zarn/zarn_client.h"
#include "zarn_checked.h"

namespace zarn {

struct Pending;

enum class EventKind : uint8_t { kIndication, kAsyncDone };

// Work for the reader thread, in arrival order. Queuing one never allocates more than the
// indication's own block: an asynchronous completion's event lives in its request, and the
// loss of the service is a flag (lost_) that the reader thread turns into the error callback
// once the queue is empty. A queued indication's event and bytes are one allocation; the event
// that the reader thread runs at once, unqueued, lives on its stack and points into a receive
// buffer.
struct Event {
  Event* next = nullptr;
  EventKind kind = EventKind::kIndication;
  uint16_t msg_id = 0;
  uint8_t* bytes = nullptr;  // indication payload
  uint32_t len = 0;
  Pending* pending = nullptr;  // async completion
  int32_t status = ZARN_NO_ERR;
};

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
  // Async: its completion, queued without another allocation.
  Event done_event;
};

// An asynchronous request and the room for its decoded answer, in one allocation.
Pending* new_async_pending(uint32_t response_len) noexcept;
void free_pending(Pending* p) noexcept;

// A queued indication's event with room for len bytes behind it, in one allocation; null when
// there is no memory.
Event* new_indication_event(uint32_t len) noexcept;
// Frees a queued event: an indication's block, or the request that holds a completion.
void free_event(Event* e) noexcept;

// The frame of an asynchronous request that found no room in the socket, waiting to be sent.
struct OutFrame {
  OutFrame* next = nullptr;
  uint32_t len = 0;
  uint8_t bytes[1];  // len bytes, in the same allocation
};

// How many frames may wait to be sent: a service that leaves this many of the client's
// asynchronous requests (the library's acknowledgements) unread loses the connection. A
// service that keeps at most this many indications unacknowledged never gets there.
constexpr uint32_t kMaxOutFrames = 256;

// The client whose reader thread this is, if any.
inline thread_local zarn_client* t_reader_of = nullptr;

// The strict mode keeps only what a framework must do and refuses the rest: a release of a
// client on its own callback thread, and a synchronous send on any callback thread. Chosen once
// per process by ZARN_STRICT=1.
bool strict() noexcept;

// The reader thread's body; its argument is the client.
void* reader_main(void* arg) noexcept;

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
  zarn::ReaderThread reader_{};
  // Used only by the holder of the reading token.
  uint8_t* rx_ = nullptr;
  uint32_t rx_cap_ = 0;
  // The other half of rx_block_, used only by the reader thread: an indication it runs at once
  // keeps its bytes in the buffer it was read into, and rx_ becomes the other one meanwhile, so
  // that a sync send from inside the callback reads frames elsewhere.
  uint8_t* rx_spare_ = nullptr;
  uint8_t* rx_block_ = nullptr;

  vesk_sync::Mutex mu_;
  vesk_sync::CondVar cv_;  // token released, answer in, event queued, user left, release begun
  zarn_client_error_cb err_cb_ VESK_GUARDED_BY(mu_) = nullptr;
  void* err_cb_data_ VESK_GUARDED_BY(mu_) = nullptr;
  bool reading_ VESK_GUARDED_BY(mu_) = false;  // the reading token
  bool polling_ VESK_GUARDED_BY(mu_) = false;  // the reader thread waits for the socket
  bool kicked_ VESK_GUARDED_BY(mu_) = false;   // wake_fd_ holds a kick not drained yet
  bool lost_ VESK_GUARDED_BY(mu_) = false;
  bool loss_told_ VESK_GUARDED_BY(mu_) = false;         // the error callback's turn has come
  bool releasing_ VESK_GUARDED_BY(mu_) = false;         // senders fail, nothing more runs
  bool release_deferred_ VESK_GUARDED_BY(mu_) = false;  // released inside a callback
  int users_ VESK_GUARDED_BY(mu_) = 0;                  // sends in progress
  int sync_waiting_ VESK_GUARDED_BY(mu_) = 0;           // sync senders whose request is out
  uint16_t last_txn_ VESK_GUARDED_BY(mu_) = 0;
  uintptr_t last_async_ VESK_GUARDED_BY(mu_) = 0;
  zarn::Pending* pending_ VESK_GUARDED_BY(mu_) = nullptr;
  zarn::Event* head_ VESK_GUARDED_BY(mu_) = nullptr;
  zarn::Event* tail_ VESK_GUARDED_BY(mu_) = nullptr;
  // Set while the reader thread reads for itself: the first event of a frame it reads with
  // nothing queued goes here instead of the queue (and this is reset), to be run at once.
  zarn::Event* direct_ VESK_GUARDED_BY(mu_) = nullptr;

  // Asynchronous frames that wait for room in the socket, oldest first (client_send.cc). Who
  // holds out_mu_ may write asynchronous frames to the socket; it is never held while waiting,
  // and mu_ is never taken while holding it. The reader thread sends them as room comes.
  vesk_sync::Mutex out_mu_;
  zarn::OutFrame* out_head_ VESK_GUARDED_BY(out_mu_) = nullptr;
  zarn::OutFrame* out_tail_ VESK_GUARDED_BY(out_mu_) = nullptr;
  uint32_t out_count_ VESK_GUARDED_BY(out_mu_) = 0;
  // Whether frames wait. Set under mu_ after a frame is queued, with a kick; cleared by the
  // reader thread under both locks once the queue is empty. The reader thread reads it under
  // mu_ before it waits for the socket, so it either sees it or is kicked.
  bool out_waiting_ VESK_GUARDED_BY(mu_) = false;

  // Pending requests (client_pending.cc).
  uint16_t next_txn() VESK_REQUIRES(mu_);
  void link(zarn::Pending* p) VESK_REQUIRES(mu_);
  bool unlink(zarn::Pending* p) VESK_REQUIRES(mu_);
  zarn::Pending* take_pending(uint16_t txn) VESK_REQUIRES(mu_);
  void complete(zarn::Pending* p, int32_t status) VESK_REQUIRES(mu_);
  void lose() VESK_REQUIRES(mu_);

  // The senders (client_send.cc), once the request's frame is encoded.
  int32_t send_sync(uint32_t msg_id, uint8_t* frame, uint32_t frame_len, void* response,
                    uint32_t response_len, int64_t deadline) VESK_EXCLUDES(mu_);
  int32_t send_async(uint32_t msg_id, uint8_t* frame, uint32_t frame_len, void* response,
                     uint32_t response_len, zarn_client_async_cb resp_cb, void* resp_cb_data,
                     zarn_txn_handle* txn_out) VESK_EXCLUDES(mu_);
  // Sends an asynchronous frame now or queues it; ZARN_ERR_BUSY when the queue is full.
  int32_t send_or_queue(const uint8_t* frame, uint32_t frame_len) VESK_EXCLUDES(mu_, out_mu_);
  // Sends the queued frames while the socket takes them (the reader thread).
  void flush_out() VESK_EXCLUDES(mu_, out_mu_);
  void free_out() VESK_EXCLUDES(out_mu_);

  // The reader and the reading token (client_reader.cc).
  void queue(zarn::Event* e) VESK_REQUIRES(mu_);
  bool take_direct(zarn::Event** e) VESK_REQUIRES(mu_);
  void kick() VESK_REQUIRES(mu_);
  void read_step(int64_t deadline) VESK_REQUIRES(mu_);
  bool read_frame() VESK_REQUIRES(mu_);
  bool take_frame(int32_t rc, size_t frame_len) VESK_REQUIRES(mu_);
  void handle_frame(size_t frame_len) VESK_REQUIRES(mu_);
  void run_event(zarn::Event* e, bool queued) VESK_REQUIRES(mu_);
  void tell_loss() VESK_REQUIRES(mu_);
  void run_reader();

  // Teardown (client_teardown.cc).
  void wake_all() VESK_REQUIRES(mu_);
  void teardown();
};

#endif  // ZARN_CCI_CLIENT_H
