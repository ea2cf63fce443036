// SPDX-License-Identifier: Apache-2.0
// State-change indications: each reaches the user's callback once and is then acknowledged,
// without waiting for the service's answer.
#include <cstring>

#include "internal.h"

using vesk::kError;
using vesk::kInfo;

namespace {

// Where the framework puts the service's answers to acknowledgements. Nothing reads it; it
// lives as long as the library, so an answer that comes after its handle is gone lands safely.
servreg_notif_state_ack_resp_v01 g_vesk_ack_resp;

void null_cb(zarn_client_type, uint32_t, void*, uint32_t, void*, int32_t) noexcept {}

void log_state_line(const vesk_handle* h, uint32_t state) {
  const char* c = h->client_name;
  const char* s = h->service_name;
  switch (state) {
    case SERVREG_STATE_DOWN:
      __android_log_print(kInfo, vesk::kTag, "%s received DOWN state transition for %s", c, s);
      break;
    case SERVREG_STATE_UNINIT:
      __android_log_print(kInfo, vesk::kTag, "%s received UNINITIALIZED state ind for %s", c, s);
      break;
    case SERVREG_STATE_UP:
      __android_log_print(kInfo, vesk::kTag, "%s recieved UP state transition for %s", c, s);
      break;
    default:
      __android_log_print(kError, vesk::kTag, "%s : unrecognized state for %s: %lld", c, s,
                          static_cast<long long>(state));
      break;
  }
}

void handle_indication(vesk_handle* h, zarn_client_type client, uint32_t msg_id, const void* ind,
                       uint32_t ind_len) {
  servreg_notif_state_change_ind_v01 rec;
  std::memset(&rec, 0, sizeof(rec));
  if (zarn_client_message_decode(client, ZARN_KIND_INDICATION, msg_id, ind, ind_len, &rec,
                                 sizeof(rec)) != 0) {
    VESK_LOG_IF(h->debug, kError, "Failed to decode state change message for(%s)", h->client_name);
    return;
  }
  if (h->client_connected.load() == 0 || h->registered.load() == 0) {
    VESK_LOG_IF(h->debug, kError, "Unexpected notification for client %s for pd %s", h->client_name,
                h->service_name);
    return;
  }
  if (h->debug != 0) {
    __android_log_print(kInfo, vesk::kTag,
                        "Calling cb func for %s for service %s state: %lld id:%x", h->client_name,
                        h->service_name, static_cast<long long>(rec.curr_state),
                        static_cast<unsigned>(rec.transaction_id));
    log_state_line(h, rec.curr_state);
  }
  if (!vesk::call_user(h, rec.curr_state)) return;  // vesk_free has begun elsewhere
  VESK_LOG_IF(h->debug, kInfo, "%s returned from callback function", h->client_name);

  // The acknowledgement names the service as the indication did, on the client it came on.
  servreg_notif_state_ack_req_v01 ack;
  std::memset(&ack, 0, sizeof(ack));
  vesk::copy_name(ack.service_name, sizeof(ack.service_name), rec.service_name);
  ack.transaction_id = rec.transaction_id;
  zarn_txn_handle txn = nullptr;
  const int32_t rc =
      zarn_client_send_msg_async(client, SERVREG_NOTIF_STATE_ACK_MSG_V01, &ack, sizeof(ack),
                                 &g_vesk_ack_resp, sizeof(g_vesk_ack_resp), null_cb, nullptr, &txn);
  if (rc == 0) {
    VESK_LOG_IF(h->debug, kInfo, "Client %s successfully handled state change ind for %s.",
                h->client_name, h->service_name);
  } else {
    VESK_LOG_IF(h->debug, kError, "cb ack failed: zarn send msg returned err: %d", rc);
  }
}

}  // namespace

extern "C" void vesk_clnt_ind_cb(zarn_client_type client, uint32_t msg_id, const void* ind,
                                 uint32_t ind_len, void* ind_cb_data) noexcept {
  auto* h = static_cast<vesk_handle*>(ind_cb_data);
  if (h == nullptr || ind == nullptr || h->valid == 0) return;
  vesk::Visit visit(h);  // the handle stays alive even if the user's callback frees it
  if (!visit) return;
  handle_indication(h, client, msg_id, ind, ind_len);
}
