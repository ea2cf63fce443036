// SPDX-License-Identifier: Apache-2.0
// Listener registration: one register message, whose enable byte says which way.
#include <cstring>

#include "internal.h"

using vesk::kError;
using vesk::MutexLock;
using vesk::Todo;
using vesk::Use;

namespace vesk {
namespace {

// Where the answers of deregistrations sent without waiting land; nothing reads it.
servreg_notif_register_resp_v01 g_dereg_resp;

void log_send_failed(const vesk_handle* h, int32_t rc) {
  VESK_LOG_IF(h->debug, kError, "Send reg msg failed for %s :instance:%d rval:%d", h->service_name,
              static_cast<int>(h->instance_id), rc);
}

void log_failed(const vesk_handle* h) { VESK_LOG_IF(h->debug, kError, "registration failed"); }

}  // namespace

// The register exchange on client c. On success *state_out gets the state the answer carries
// (SERVREG_STATE_UNINIT when it carries none); with debugging on, the answer is logged.
int32_t register_exchange(vesk_handle* h, zarn_client_type c, uint8_t enable,
                          uint32_t* state_out) noexcept {
  servreg_notif_register_req_v01 req;
  servreg_notif_register_resp_v01 resp;
  std::memset(&req, 0, sizeof(req));
  std::memset(&resp, 0, sizeof(resp));
  req.enable = enable;
  copy_name(req.service_name, sizeof(req.service_name), h->service_name);
  const int32_t rc = zarn_client_send_msg_sync(c, SERVREG_NOTIF_REGISTER_MSG_V01, &req, sizeof(req),
                                               &resp, sizeof(resp), kTimeoutMs);
  if (rc != 0) {
    log_send_failed(h, rc);
    return rc;
  }
  *state_out = resp.curr_state_valid != 0 ? resp.curr_state : SERVREG_STATE_UNINIT;
  VESK_LOG_IF(h->debug, kError, "registration response:  enable=%d, valid state=%d (state=0x%08x)",
              enable, resp.curr_state_valid, resp.curr_state);
  return 0;
}

// With debugging on, asks for the state once more, for the log alone.
void debug_query(vesk_handle* h, zarn_client_type c) noexcept {
  if (h->debug == 0) return;
  servreg_notif_query_state_req_v01 query;
  servreg_notif_query_state_resp_v01 answer;
  std::memset(&query, 0, sizeof(query));
  std::memset(&answer, 0, sizeof(answer));
  copy_name(query.service_name, sizeof(query.service_name), h->service_name);
  const int32_t rc = zarn_client_send_msg_sync(c, SERVREG_NOTIF_QUERY_STATE_MSG_V01, &query,
                                               sizeof(query), &answer, sizeof(answer), kTimeoutMs);
  if (rc != 0) {
    log_send_failed(h, rc);
  } else {
    __android_log_print(kError, kTag, "PD %s query state valid=%d state=0x%08x", query.service_name,
                        answer.curr_state_valid, answer.curr_state);
  }
}

namespace {

// Ends a caller's operation on the handle's client.
void end_op(vesk_handle* h) VESK_EXCLUDES(h->core.mu) {
  take(h, [](Link& l, Todo* todo) { l.op_end(todo); });
}

vesk_status register_locked(vesk_handle* h, uint32_t* state_out) VESK_REQUIRES(h->core.op_mu) {
  const bool in_cb = in_callback();
  Todo todo;
  Use use;
  zarn_client_type c = nullptr;
  {
    MutexLock lock(h->core.mu);
    for (;;) {
      // A handle that is being freed is never registered again.
      if (h->core.link.closing()) {
        log_failed(h);
        return VESK_INVALID_HANDLE;
      }
      use = h->core.link.reg_begin(in_cb, &todo);
      if (use != Use::kWait) break;
      // The recovery's attempt in flight ends within its time-outs; a deregistration meanwhile
      // ends this call, so that it does not wait behind the attempt.
      while (h->core.link.attempting() && h->core.link.wanted() && !h->core.link.closing()) {
        h->core.wait();
      }
      if (!h->core.link.wanted()) {
        log_failed(h);
        return VESK_FRAMEWORK_ERROR;
      }
    }
    if (use == Use::kOwn) c = h->core.link.client();
    h->core.cv.notify_all();
  }
  (void)finish(h, todo);
  const bool connected_here = use == Use::kConnect;
  if (connected_here) {
    const int32_t rc = connect_client(h, &c);
    if (rc != 0) {
      VESK_LOG_IF(h->debug, kError, "zarn_client_init_instance error : %d", rc);
      end_op(h);
      log_failed(h);
      return VESK_FRAMEWORK_ERROR;
    }
    take(h, [c](Link& l, Todo*) { l.attach(c); });
    (void)zarn_client_register_error_cb(c, root_pd_crash_handler, h);
  }
  uint32_t state = SERVREG_STATE_UNINIT;
  if (register_exchange(h, c, 1, &state) != 0) {
    take(h, [&](Link& l, Todo* t) {
      l.reg_failed(in_cb, connected_here, t);
      l.op_end(t);
    });
    log_failed(h);
    return VESK_FRAMEWORK_ERROR;
  }
  state = take(h, [state](Link& l, Todo* todo) { return l.reg_answered(state, todo); });
  debug_query(h, c);
  end_op(h);
  if (state_out != nullptr) *state_out = state;
  return VESK_SUCCESS;
}

// A deregistration away from the callbacks: on the handle's healthy client. After a loss
// nothing is registered that an exchange could undo, and no connection is made for it; while
// the recovery's attempt exchanges, it waits until that attempt has settled (its thread undoes
// what the attempt registered).
vesk_status deregister_now(vesk_handle* h, bool with_query) VESK_REQUIRES(h->core.op_mu) {
  zarn_client_type c = nullptr;
  Use use;
  for (;;) {
    use = take(h, [&c](Link& l, Todo* todo) {
      const Use u = l.dereg_use(todo);
      if (u == Use::kOwn) c = l.client();
      return u;
    });
    if (use != Use::kWait) break;
    MutexLock lock(h->core.mu);
    while (h->core.link.attempting() && !h->core.link.closing()) h->core.wait();
  }
  if (use != Use::kOwn) return VESK_SUCCESS;
  vesk_status result = VESK_SUCCESS;
  uint32_t state = SERVREG_STATE_UNINIT;
  if (register_exchange(h, c, 0, &state) != 0) {
    result = VESK_FRAMEWORK_ERROR;
  } else if (with_query) {
    debug_query(h, c);
  }
  take(h, [](Link& l, Todo* todo) { l.dereg_done(todo); });
  if (result != VESK_SUCCESS) log_failed(h);
  return result;
}

// A deregistration on a framework callback thread, where no answer can be awaited and no
// client released: the request goes out without waiting, and the library's thread releases
// the client. A handle whose client was lost has nothing left to deregister on it.
vesk_status deregister_async(vesk_handle* h) VESK_REQUIRES(h->core.op_mu) {
  bool lost = false;
  const zarn_client_type c = take(h, [&lost](Link& l, Todo*) {
    lost = l.client_lost();
    return l.dereg_detach_async();
  });
  vesk_status result = VESK_SUCCESS;
  if (c != nullptr && !lost) {
    servreg_notif_register_req_v01 req;
    std::memset(&req, 0, sizeof(req));
    copy_name(req.service_name, sizeof(req.service_name), h->service_name);
    zarn_txn_handle txn = nullptr;
    const int32_t rc =
        zarn_client_send_msg_async(c, SERVREG_NOTIF_REGISTER_MSG_V01, &req, sizeof(req),
                                   &g_dereg_resp, sizeof(g_dereg_resp), null_cb, nullptr, &txn);
    if (rc != 0) {
      log_send_failed(h, rc);
      log_failed(h);
      result = VESK_FRAMEWORK_ERROR;
    }
  }
  take(h, [c](Link& l, Todo* todo) { l.orphan(c, todo); });
  return result;
}

}  // namespace

vesk_status close_locked(vesk_handle* h) VESK_REQUIRES(h->core.op_mu) {
  take(h, [](Link& l, Todo*) { l.close_begin(); });
  return deregister_now(h, false);
}

void close_here(vesk_handle* h) noexcept {
  OpLock op(h);
  zarn_client_type c = nullptr;
  const Use use = take(h, [&c](Link& l, Todo* todo) {
    const Use u = l.close_use(todo);
    if (u == Use::kOwn) c = l.client();
    return u;
  });
  if (use != Use::kOwn) return;
  uint32_t state = SERVREG_STATE_UNINIT;
  const bool ok = register_exchange(h, c, 0, &state) == 0;
  if (ok) debug_query(h, c);
  take(h, [](Link& l, Todo* todo) { l.dereg_done(todo); });
  if (!ok) log_failed(h);
}

}  // namespace vesk

vesk_status vesk_int_toggle_registration(vesk_handle* h, uint8_t enable) noexcept {
  vesk::OpLock op(h);
  if (!vesk::entry_ok(h)) {
    vesk::log_failed(h);
    return VESK_INVALID_HANDLE;
  }
  if (enable != 0) return vesk::register_locked(h, nullptr);
  // Taken again under the operation lock: a register that took the lock first has been undone
  // by the time this deregistration takes effect.
  if (!vesk::take(h, [](vesk::Link& l, Todo*) { return l.dereg_begin(); })) return VESK_SUCCESS;
  const bool async = vesk::in_callback() || vesk::in_user_callback(h);
  return async ? vesk::deregister_async(h) : vesk::deregister_now(h, true);
}

extern "C" vesk_status vesk_register(vesk_handle* h, uint32_t* state_out) noexcept {
  if (!vesk::entry_ok(h)) return VESK_INVALID_HANDLE;
  vesk::Visit visit(h);
  if (!visit) return VESK_INVALID_HANDLE;
  vesk::OpLock op(h);
  return vesk::register_locked(h, state_out);
}

// After vesk_deregister returns, the user hears nothing more of the handle: a report waiting
// gives up, and one running on another thread is waited for.
extern "C" vesk_status vesk_deregister(vesk_handle* h) noexcept {
  if (!vesk::entry_ok(h)) return VESK_INVALID_HANDLE;
  vesk::Visit visit(h);
  if (!visit) return VESK_INVALID_HANDLE;
  const bool registered = vesk::take(h, [](vesk::Link& l, Todo*) { return l.dereg_begin(); });
  vesk_status result = VESK_SUCCESS;
  if (registered) result = vesk_int_toggle_registration(h, 0);
  MutexLock lock(h->core.mu);
  vesk::wait_user_elsewhere(h);
  return result;
}
