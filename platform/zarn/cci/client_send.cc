// SPDX-License-Identifier: Apache-2.0
// The client's senders: a synchronous request, which waits for its answer and reads the
// socket itself while nobody else does (see client.h), an asynchronous one, whose answer the
// reader thread delivers, and the decoding of a message for the caller.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "client.h"
#include "socket_rules.h"
#include "wire.h"

namespace zarn {
namespace {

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

// Validates a send and encodes its frame (with transaction id 0 for now), then gives the frame
// to send(frame, frame_len) and returns what that returns.
template <class Send>
int32_t with_request_frame(const zarn_checked_service* checked, uint32_t msg_id,
                           const void* request, uint32_t request_len, const void* response,
                           uint32_t response_len, Send send) noexcept {
  const zarn_checked_msg* msg = nullptr;
  int32_t rc = check_send(checked, msg_id, request, request_len, response, response_len, &msg);
  if (rc != ZARN_NO_ERR) return rc;
  FrameBuffer frame(frame_cap(*msg));
  if (frame.cap() == 0) return ZARN_ERR_NO_MEMORY;
  uint32_t frame_len = 0;
  rc = encode_frame(checked, ZARN_KIND_REQUEST, msg_id, 0, request, request_len, frame.data(),
                    frame.cap(), &frame_len);
  if (rc != ZARN_NO_ERR) return rc;
  return send(frame.data(), frame_len);
}

void set_txn(uint8_t* frame, uint16_t txn) noexcept {
  FrameHeader h = get_header(frame);
  h.txn = txn;
  put_frame_header(frame, h);
}

}  // namespace
}  // namespace zarn

using zarn::Pending;

extern "C" int32_t zarn_client_send_msg_sync(zarn_client_type client, uint32_t msg_id,
                                             void* request, uint32_t request_len, void* response,
                                             uint32_t response_len, uint32_t timeout_ms) noexcept {
  if (client == nullptr) return ZARN_ERR_ARGUMENT;
  if (zarn::t_reader_of != nullptr && zarn::strict()) return ZARN_ERR_CALLBACK_THREAD;
  const int64_t deadline = vesk_sync::deadline_after(timeout_ms);
  return zarn::with_request_frame(client->checked_, msg_id, request, request_len, response,
                                  response_len, [&](uint8_t* frame, uint32_t frame_len) {
                                    return client->send_sync(msg_id, frame, frame_len, response,
                                                             response_len, deadline);
                                  });
}

// Sends a synchronous request's frame and waits for its answer until the deadline.
int32_t zarn_client::send_sync(uint32_t msg_id, uint8_t* frame, uint32_t frame_len, void* response,
                               uint32_t response_len, int64_t deadline) {
  int32_t rc = ZARN_NO_ERR;
  Pending p;
  p.msg_id = static_cast<uint16_t>(msg_id);
  p.response = response;
  p.response_len = response_len;
  mu_.lock();
  if (releasing_ || lost_) {
    rc = releasing_ ? ZARN_ERR_RELEASED : ZARN_ERR_SERVICE_LOST;
    mu_.unlock();
    return rc;
  }
  ++users_;
  p.txn = next_txn();
  link(&p);
  mu_.unlock();

  zarn::set_txn(frame, p.txn);
  rc = zarn::send_frame(fd_, frame, frame_len, deadline);

  mu_.lock();
  if (rc != ZARN_NO_ERR && releasing_) rc = ZARN_ERR_RELEASED;  // the socket shut down
  if (rc == ZARN_NO_ERR) {
    // The service is working on the request now: the reader thread leaves its wait for the
    // socket, off the critical path, so that the answer wakes only us.
    ++sync_waiting_;
    kick();
    while (!p.done) {
      if (releasing_) {
        rc = ZARN_ERR_RELEASED;
        break;
      }
      if (vesk_sync::expired(deadline)) {
        rc = ZARN_ERR_TIMEOUT;
        break;
      }
      if (!reading_ && !lost_) {
        // Nobody is reading: read for ourselves, so that our answer wakes us directly.
        reading_ = true;
        read_step(deadline);
        reading_ = false;
        cv_.notify_all();
        continue;
      }
      cv_.wait_until(mu_, deadline);
    }
    --sync_waiting_;  // the last one lets the reader thread poll again, notified below
  }
  if (p.done) {
    rc = p.status;
  } else {
    unlink(&p);
  }
  --users_;
  cv_.notify_all();
  mu_.unlock();
  return rc;
}

extern "C" int32_t zarn_client_send_msg_async(zarn_client_type client, uint32_t msg_id,
                                              void* request, uint32_t request_len, void* response,
                                              uint32_t response_len, zarn_client_async_cb resp_cb,
                                              void* resp_cb_data,
                                              zarn_txn_handle* txn_out) noexcept {
  if (client == nullptr) return ZARN_ERR_ARGUMENT;
  return zarn::with_request_frame(client->checked_, msg_id, request, request_len, response,
                                  response_len, [&](uint8_t* frame, uint32_t frame_len) {
                                    return client->send_async(msg_id, frame, frame_len, response,
                                                              response_len, resp_cb, resp_cb_data,
                                                              txn_out);
                                  });
}

// Sends an asynchronous request's frame; the reader thread runs its callback with the answer.
int32_t zarn_client::send_async(uint32_t msg_id, uint8_t* frame, uint32_t frame_len, void* response,
                                uint32_t response_len, zarn_client_async_cb resp_cb,
                                void* resp_cb_data, zarn_txn_handle* txn_out) {
  int32_t rc = ZARN_NO_ERR;
  Pending* p = zarn::new_async_pending(response_len);
  if (p == nullptr) return ZARN_ERR_NO_MEMORY;
  p->msg_id = static_cast<uint16_t>(msg_id);
  p->response = response;
  p->response_len = response_len;
  p->cb = resp_cb;
  p->cb_data = resp_cb_data;

  mu_.lock();
  if (releasing_ || lost_) {
    rc = releasing_ ? ZARN_ERR_RELEASED : ZARN_ERR_SERVICE_LOST;
    mu_.unlock();
    zarn::free_pending(p);
    return rc;
  }
  ++users_;
  p->txn = next_txn();
  const uintptr_t handle = ++last_async_;
  p->sending = true;
  link(p);
  mu_.unlock();

  zarn::set_txn(frame, p->txn);
  // Never waits for room: the reader thread may be the caller (an acknowledgement sent from
  // an indication's callback), and it must go on reading a service that writes without
  // reading. A service that leaves the queue full has stopped reading: the connection is lost.
  rc = send_or_queue(frame, frame_len);

  mu_.lock();
  if (rc == ZARN_ERR_BUSY) {
    lose();
    rc = ZARN_ERR_SERVICE_LOST;
  }
  if (rc != ZARN_NO_ERR && releasing_) rc = ZARN_ERR_RELEASED;  // the socket shut down
  // Not on the list any more: claimed by its answer or by a loss, and waiting for us.
  bool owned = false;
  if (rc != ZARN_NO_ERR) owned = unlink(p);
  if (!owned) {
    // A request that did not go out but was claimed by a loss must not run its callback: the
    // caller learns of the failure from the result alone.
    if (rc != ZARN_NO_ERR) p->cancelled = true;
    p->sending = false;
  }
  --users_;
  cv_.notify_all();
  mu_.unlock();
  if (owned) zarn::free_pending(p);
  if (rc == ZARN_NO_ERR && txn_out != nullptr) {
    *txn_out = reinterpret_cast<zarn_txn_handle>(handle);
  }
  return rc;
}

int32_t zarn_client::send_or_queue(const uint8_t* frame, uint32_t frame_len) {
  int32_t rc = ZARN_ERR_TIMEOUT;
  bool queued = false;
  {
    vesk_sync::MutexLock lock(out_mu_);
    // Behind frames that wait, so that asynchronous requests go out in order.
    if (out_head_ == nullptr) rc = zarn::send_frame(fd_, frame, frame_len, zarn::kNoWait);
    if (rc != ZARN_ERR_TIMEOUT) return rc;
    if (out_count_ >= zarn::kMaxOutFrames) return ZARN_ERR_BUSY;
    void* room = malloc(offsetof(zarn::OutFrame, bytes) + frame_len);
    if (room == nullptr) return ZARN_ERR_NO_MEMORY;
    auto* f = new (room) zarn::OutFrame;
    f->len = frame_len;
    memcpy(f->bytes, frame, frame_len);
    if (out_tail_ == nullptr) {
      out_head_ = f;
    } else {
      out_tail_->next = f;
    }
    out_tail_ = f;
    ++out_count_;
    queued = true;
  }
  if (queued) {
    vesk_sync::MutexLock lock(mu_);
    out_waiting_ = true;
    kick();  // a reader thread waiting for the socket waits for room too from now on
  }
  return ZARN_NO_ERR;
}

void zarn_client::flush_out() {
  bool left = false;
  {
    vesk_sync::MutexLock lock(out_mu_);
    while (out_head_ != nullptr) {
      zarn::OutFrame* f = out_head_;
      const int32_t rc = zarn::send_frame(fd_, f->bytes, f->len, zarn::kNoWait);
      if (rc == ZARN_ERR_TIMEOUT) break;
      // Sent, or never to be sent: a broken connection shows itself to the reader.
      out_head_ = f->next;
      if (out_head_ == nullptr) out_tail_ = nullptr;
      --out_count_;
      free(f);
    }
    left = out_head_ != nullptr;
  }
  vesk_sync::MutexLock lock(mu_);
  // A frame queued after the look above set it again already, and kicked.
  if (!left) {
    vesk_sync::MutexLock out(out_mu_);
    out_waiting_ = out_head_ != nullptr;
  }
}

void zarn_client::free_out() {
  vesk_sync::MutexLock lock(out_mu_);
  while (out_head_ != nullptr) {
    zarn::OutFrame* f = out_head_;
    out_head_ = f->next;
    free(f);
  }
  out_tail_ = nullptr;
  out_count_ = 0;
}

extern "C" int32_t zarn_client_message_decode(zarn_client_type client, uint32_t kind,
                                              uint32_t msg_id, const void* encoded,
                                              uint32_t encoded_len, void* record,
                                              uint32_t record_len) noexcept {
  if (client == nullptr) return ZARN_ERR_ARGUMENT;
  return zarn_checked_decode(client->checked_, kind, msg_id, encoded, encoded_len, record,
                             record_len);
}
