// SPDX-License-Identifier: Apache-2.0
// The client's pending requests: their transaction ids, the list that an answer finds its
// request on, and how a request ends, by its answer or by the loss of the service.
#include <new>
#include <type_traits>

#include "client.h"

namespace zarn {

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

// Ends a request that has been taken off the pending list.
void zarn_client::complete(Pending* p, int32_t status) {
  if (!p->async) {
    p->status = status;
    p->done = true;
    cv_.notify_all();
    return;
  }
  // The reader thread's own event when it may run this at once, else the one in the request.
  Event* e = nullptr;
  const bool direct = take_direct(&e);
  if (!direct) e = &p->done_event;
  e->kind = EventKind::kAsyncDone;
  e->msg_id = p->msg_id;
  e->pending = p;
  e->status = status;
  if (!direct) queue(e);
}

// The service is gone: every pending request fails now, and the reader thread runs the error
// callback once their completions, and everything queued before them, have run. Nothing here
// allocates, so the error callback always comes.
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
  cv_.notify_all();
  kick();
}
