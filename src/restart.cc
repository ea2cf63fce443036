// SPDX-License-Identifier: Apache-2.0
// Restart of the protection domain: one request, on the handle's client or on a client
// connected for that request alone.
#include <cstring>

#include "internal.h"

using vesk::kError;
using vesk::kInfo;
using vesk::MutexLock;

namespace {

vesk_status send_restart(vesk_handle* h, zarn_client_type client) noexcept {
  servreg_notif_restart_pd_req_v01 req;
  servreg_notif_restart_pd_resp_v01 resp;
  std::memset(&req, 0, sizeof(req));
  std::memset(&resp, 0, sizeof(resp));
  vesk::copy_name(req.service_name, sizeof(req.service_name), h->service_name);
  const int32_t rc = zarn_client_send_msg_sync(client, SERVREG_NOTIF_RESTART_PD_MSG_V01, &req,
                                               sizeof(req), &resp, sizeof(resp), vesk::kTimeoutMs);
  if (rc != 0) {
    __android_log_print(kError, vesk::kTag,
                        "Send restart PD reg msg failed for %s :instance:%d rval:%d",
                        h->service_name, static_cast<int>(h->instance_id), rc);
    return VESK_FRAMEWORK_ERROR;
  }
  if (resp.resp.result != SERVREG_NOTIF_RESULT_REFUSED_V01) {
    __android_log_print(kInfo, vesk::kTag, "PD %s restart successful\n", h->service_name);
    return VESK_SUCCESS;
  }
  if (resp.resp.error == SERVREG_NOTIF_ERROR_INVALID_HANDLE_V01) {
    __android_log_print(kError, vesk::kTag, "PD %s restart PD inavlid handle\n", h->service_name);
  } else if (resp.resp.error == SERVREG_NOTIF_ERROR_DISABLED_V01) {
    __android_log_print(kError, vesk::kTag, "PD %s restart PD disabled\n", h->service_name);
  }
  return VESK_FAILURE;
}

}  // namespace

extern "C" vesk_status vesk_restart_pd(vesk_handle* h) noexcept {
  if (!vesk::entry_ok(h)) return VESK_INVALID_HANDLE;
  vesk::Visit visit(h);
  if (!visit) return VESK_INVALID_HANDLE;
  vesk::OpLock op(h);
  zarn_client_type client = nullptr;
  const vesk::Use use = vesk::take(h, [&client](vesk::Link& l, vesk::Todo*) {
    const vesk::Use u = l.restart_use();
    if (u == vesk::Use::kOwn) client = l.client();
    return u;
  });
  if (use == vesk::Use::kOwn) {
    const vesk_status result = send_restart(h, client);
    vesk::take(h, [](vesk::Link& l, vesk::Todo* todo) { l.op_end(todo); });
    return result;
  }
  // This client carries no error callback and never becomes the handle's own, so an
  // indication on it is dropped and its loss starts no recovery.
  const int32_t rc = vesk::connect_client(h, &client);
  if (rc != 0) {
    VESK_LOG_IF(h->debug, kError, "zarn_client_init_instance error : %d", rc);
    return VESK_FRAMEWORK_ERROR;
  }
  const vesk_status result = send_restart(h, client);
  vesk::release_client(h, client);
  return result;
}
