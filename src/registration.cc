// SPDX-License-Identifier: Apache-2.0
// Listener registration: one register message, whose enable byte says which way.
#include <cstring>

#include "internal.h"

using vesk::kError;
using vesk::MutexLock;

namespace vesk {

zarn_client_type detach_client(vesk_handle* h) noexcept {
  MutexLock lock(h->core.mu);
  h->client_connected.store(0);
  // A loss of this client has nothing left to recover, and a later client may be allocated at
  // the same address.
  if (h->core.lost == h->client_handle) h->core.lost = nullptr;
  return h->client_handle;
}

vesk_status toggle_locked(vesk_handle* h, uint8_t enable, zarn_client_type* dropped,
                          uint32_t* state_out) noexcept {
  servreg_notif_register_req_v01 req;
  servreg_notif_register_resp_v01 resp;
  zarn_client_os_params os_params;
  std::memset(&req, 0, sizeof(req));
  std::memset(&resp, 0, sizeof(resp));
  std::memset(&os_params, 0, sizeof(os_params));

  vesk_status result = VESK_INVALID_HANDLE;
  int32_t rc;
  if (h->valid == 0) goto failed;
  if (enable != 0) {
    // A handle that is being freed is never registered again.
    MutexLock lock(h->core.mu);
    if (h->core.closing) goto failed;
  }
  if (h->client_connected.load() == 0) {
    zarn_client_type client = nullptr;
    rc = zarn_client_init_instance(&servreg_notif_zarn_idl_service_object_v01, h->instance_id,
                                   vesk_clnt_ind_cb, h, &os_params, kTimeoutMs, &client);
    if (rc != 0) {
      VESK_LOG_IF(h->debug, kError, "zarn_client_init_instance error : %d", rc);
      result = VESK_FRAMEWORK_ERROR;
      goto failed;
    }
    {
      MutexLock lock(h->core.mu);
      h->client_handle = client;
      h->client_connected.store(1);
    }
    (void)zarn_client_register_error_cb(client, root_pd_crash_handler, h);
  }

  req.enable = enable;
  copy_name(req.service_name, sizeof(req.service_name), h->service_name);
  rc = zarn_client_send_msg_sync(h->client_handle, SERVREG_NOTIF_REGISTER_MSG_V01, &req,
                                 sizeof(req), &resp, sizeof(resp), kTimeoutMs);
  if (rc != 0) {
    VESK_LOG_IF(h->debug, kError, "Send reg msg failed for %s :instance:%d rval:%d",
                h->service_name, static_cast<int>(h->instance_id), rc);
    result = VESK_FRAMEWORK_ERROR;
    goto failed;
  }
  // The exchange has completed: whatever the answer says, the handle counts as registered.
  h->registered.store(1);
  h->curr_state = resp.curr_state_valid != 0 ? resp.curr_state : SERVREG_STATE_UNINIT;

  if (h->debug != 0) {
    __android_log_print(kError, kTag,
                        "registration response:  enable=%d, valid state=%d (state=0x%08x)", enable,
                        resp.curr_state_valid, resp.curr_state);
    servreg_notif_query_state_req_v01 query;
    servreg_notif_query_state_resp_v01 answer;
    std::memset(&query, 0, sizeof(query));
    std::memset(&answer, 0, sizeof(answer));
    copy_name(query.service_name, sizeof(query.service_name), h->service_name);
    rc = zarn_client_send_msg_sync(h->client_handle, SERVREG_NOTIF_QUERY_STATE_MSG_V01, &query,
                                   sizeof(query), &answer, sizeof(answer), kTimeoutMs);
    if (rc != 0) {
      __android_log_print(kError, kTag, "Send reg msg failed for %s :instance:%d rval:%d",
                          h->service_name, static_cast<int>(h->instance_id), rc);
    } else {
      __android_log_print(kError, kTag, "PD %s query state valid=%d state=0x%08x",
                          query.service_name, answer.curr_state_valid, answer.curr_state);
    }
  }

  if (enable != 0) {
    if (state_out != nullptr) *state_out = h->curr_state;
    return VESK_SUCCESS;
  }
  *dropped = detach_client(h);
  h->registered.store(0);
  return VESK_SUCCESS;

failed:
  VESK_LOG_IF(h->debug, kError, "registration failed");
  if (h->client_connected.load() == 1) {
    *dropped = detach_client(h);
    h->registered.store(0);
  }
  return result;
}

}  // namespace vesk

vesk_status vesk_int_toggle_registration(vesk_handle* h, uint8_t enable) noexcept {
  zarn_client_type dropped = nullptr;
  vesk_status result;
  {
    MutexLock op(h->core.op_mu);
    result = vesk::toggle_locked(h, enable, &dropped, nullptr);
  }
  vesk::release_client(dropped);
  return result;
}

extern "C" vesk_status vesk_register(vesk_handle* h, uint32_t* state_out) noexcept {
  if (h == nullptr || h->valid == 0) return VESK_INVALID_HANDLE;
  vesk::Visit visit(h);
  if (!visit) return VESK_INVALID_HANDLE;
  {
    // The caller wants the registration again: a recovery still under way may go on, and
    // takes over the loss of the client that this call connects.
    MutexLock lock(h->core.mu);
    h->core.recovery_cancel = false;
  }
  zarn_client_type dropped = nullptr;
  uint32_t state = SERVREG_STATE_UNINIT;
  vesk_status result;
  {
    MutexLock op(h->core.op_mu);
    result = vesk::toggle_locked(h, 1, &dropped, &state);
  }
  vesk::release_client(dropped);
  if (result == VESK_SUCCESS && state_out != nullptr) *state_out = state;
  return result;
}

extern "C" vesk_status vesk_deregister(vesk_handle* h) noexcept {
  if (h == nullptr || h->valid == 0) return VESK_INVALID_HANDLE;
  vesk::Visit visit(h);
  if (!visit) return VESK_INVALID_HANDLE;
  {
    // A recovery in progress stops: the caller no longer wants the registration.
    MutexLock lock(h->core.mu);
    h->core.recovery_cancel = true;
    h->core.cv.notify_all();
  }
  // Under op_mu, so that a recovery attempt under way has finished and is seen: it may have
  // registered the handle meanwhile.
  zarn_client_type dropped = nullptr;
  vesk_status result = VESK_SUCCESS;
  {
    MutexLock op(h->core.op_mu);
    if (h->registered.load() == 1) result = vesk::toggle_locked(h, 0, &dropped, nullptr);
  }
  vesk::release_client(dropped);
  return result;
}
