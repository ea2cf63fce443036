// SPDX-License-Identifier: Apache-2.0
// State-change indications: each reaches the user's callback once, in its turn among the
// handle's reports, and is then acknowledged without waiting for the service's answer.
#include <cstring>

#include "internal.h"

using vesk::kError;
using vesk::kInfo;
using vesk::MutexLock;

namespace {

// Where the framework puts the service's answers to acknowledgements. Nothing reads it; it
// lives as long as the library, so an answer that comes after its handle is gone lands safely.
servreg_notif_state_ack_resp_v01 g_vesk_ack_resp;

void handle_indication(vesk_handle* h, zarn_client_type client, uint32_t msg_id, const void* ind,
                       uint32_t ind_len) {
  servreg_notif_state_change_ind_v01 rec;
  std::memset(&rec, 0, sizeof(rec));
  if (zarn_client_message_decode(client, ZARN_KIND_INDICATION, msg_id, ind, ind_len, &rec,
                                 sizeof(rec)) != 0) {
    VESK_LOG_IF(h->debug, kError, "Failed to decode state change message for(%s)", h->client_name);
    return;
  }
  vesk::Turn turn;
  bool deliver = false;
  bool ack;
  bool delivered = false;
  {
    MutexLock lock(h->core.mu);
    ack = h->core.link.ind_learn(client, &turn, &deliver, rec.curr_state);
    if (deliver) {
      delivered = vesk::deliver(h, &turn, vesk::Report::kIndication, client, rec.curr_state, &rec);
    }
  }
  if (!ack) {
    VESK_LOG_IF(h->debug, kError, "Unexpected notification for client %s for pd %s", h->client_name,
                h->service_name);
    return;
  }
  if (delivered) VESK_LOG_IF(h->debug, kInfo, "%s returned from callback function", h->client_name);

  // The acknowledgement names the service as the indication did, on the client it came on. It
  // goes out also when the user was not called (the handle is being freed or deregistered), as
  // the service may be waiting for it.
  servreg_notif_state_ack_req_v01 ack_req;
  std::memset(&ack_req, 0, sizeof(ack_req));
  vesk::copy_name(ack_req.service_name, sizeof(ack_req.service_name), rec.service_name);
  ack_req.transaction_id = rec.transaction_id;
  zarn_txn_handle txn = nullptr;
  const int32_t rc = zarn_client_send_msg_async(
      client, SERVREG_NOTIF_STATE_ACK_MSG_V01, &ack_req, sizeof(ack_req), &g_vesk_ack_resp,
      sizeof(g_vesk_ack_resp), vesk::null_cb, nullptr, &txn);
  if (rc == 0) {
    VESK_LOG_IF(h->debug, kInfo, "Client %s successfully handled state change ind for %s.",
                h->client_name, h->service_name);
  } else {
    VESK_LOG_IF(h->debug, kError, "cb ack failed: zarn send msg returned err: %d", rc);
  }
  vesk::take(h, [client](vesk::Link& l, vesk::Todo*) { l.ind_done(client); });
}

}  // namespace

namespace vesk {

void null_cb(zarn_client_type, uint32_t, void*, uint32_t, void*, int32_t) noexcept {}

void log_state_line(const vesk_handle* h, uint32_t state) noexcept {
  const char* c = h->client_name;
  const char* s = h->service_name;
  switch (state) {
    case SERVREG_STATE_DOWN:
      __android_log_print(kInfo, kTag, "%s received DOWN state transition for %s", c, s);
      break;
    case SERVREG_STATE_UNINIT:
      __android_log_print(kInfo, kTag, "%s received UNINITIALIZED state ind for %s", c, s);
      break;
    case SERVREG_STATE_UP:
      __android_log_print(kInfo, kTag, "%s recieved UP state transition for %s", c, s);
      break;
    default:
      __android_log_print(kError, kTag, "%s : unrecognized state for %s: %lld", c, s,
                          static_cast<long long>(state));
      break;
  }
}

}  // namespace vesk

extern "C" void vesk_clnt_ind_cb(zarn_client_type client, uint32_t msg_id, const void* ind,
                                 uint32_t ind_len, void* ind_cb_data) noexcept {
  auto* h = static_cast<vesk_handle*>(ind_cb_data);
  if (!vesk::entry_ok(h) || ind == nullptr) return;
  // The handle outlives this call: whoever releases the client holds a reference to it until
  // that release has returned, and the release waits for this call.
  vesk::InCallback in_cb;
  handle_indication(h, client, msg_id, ind, ind_len);
}
