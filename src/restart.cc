// SPDX-License-Identifier: Apache-2.0
// Restart of the protection domain: one request, on the handle's client or on a client
// connected for that request alone.
#include <cstring>

#include "internal.h"

using vesk::kError;
using vesk::kInfo;
using vesk::MutexLock;

namespace {

constexpr uint32_t kRefused = 1;
constexpr uint32_t kErrorInvalidHandle = 9;
constexpr uint32_t kErrorDisabled = 69;

vesk_status restart_locked(vesk_handle* h, zarn_client_type* temporary) noexcept
    VESK_REQUIRES(h->core.op_mu) {
  servreg_notif_restart_pd_req_v01 req;
  servreg_notif_restart_pd_resp_v01 resp;
  zarn_client_os_params os_params;
  std::memset(&req, 0, sizeof(req));
  std::memset(&resp, 0, sizeof(resp));
  std::memset(&os_params, 0, sizeof(os_params));

  zarn_client_type client = h->client_handle;
  if (h->client_connected.load() == 0) {
    // This client carries no error callback and never becomes the handle's own, so an
    // indication on it is dropped and its loss starts no recovery.
    const int32_t rc =
        zarn_client_init_instance(&servreg_notif_zarn_idl_service_object_v01, h->instance_id,
                                  vesk_clnt_ind_cb, h, &os_params, vesk::kTimeoutMs, &client);
    if (rc != 0) {
      VESK_LOG_IF(h->debug, kError, "zarn_client_init_instance error : %d", rc);
      return VESK_FRAMEWORK_ERROR;
    }
    *temporary = client;
  }
  vesk::copy_name(req.service_name, sizeof(req.service_name), h->service_name);
  const int32_t rc = zarn_client_send_msg_sync(client, SERVREG_NOTIF_RESTART_PD_MSG_V01, &req,
                                               sizeof(req), &resp, sizeof(resp), vesk::kTimeoutMs);
  if (rc != 0) {
    __android_log_print(kError, vesk::kTag,
                        "Send restart PD reg msg failed for %s :instance:%d rval:%d",
                        h->service_name, static_cast<int>(h->instance_id), rc);
    return VESK_FRAMEWORK_ERROR;
  }
  if (resp.resp.result != kRefused) {
    __android_log_print(kInfo, vesk::kTag, "PD %s restart successful\n", h->service_name);
    return VESK_SUCCESS;
  }
  if (resp.resp.error == kErrorInvalidHandle) {
    __android_log_print(kError, vesk::kTag, "PD %s restart PD inavlid handle\n", h->service_name);
  } else if (resp.resp.error == kErrorDisabled) {
    __android_log_print(kError, vesk::kTag, "PD %s restart PD disabled\n", h->service_name);
  }
  return VESK_FAILURE;
}

}  // namespace

extern "C" vesk_status vesk_restart_pd(vesk_handle* h) noexcept {
  if (h == nullptr || h->valid == 0) return VESK_INVALID_HANDLE;
  vesk::Visit visit(h);
  if (!visit) return VESK_INVALID_HANDLE;
  zarn_client_type temporary = nullptr;
  vesk_status result;
  {
    MutexLock op(h->core.op_mu);
    result = restart_locked(h, &temporary);
  }
  vesk::release_client(temporary);
  return result;
}
