/* SPDX-License-Identifier: Apache-2.0 */
// A scripted double of the framework's client library. The test program defines the client
// functions itself, so the library's calls reach this double instead of the real framework.
// Every call is recorded; results and answers come from scripts, in order; indications and
// losses are driven by the test on the thread it chooses.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "servreg_notif_v01.h"
#include "zarn/zarn_client.h"

namespace fake {

struct Client {
  int id = 0;
  uint32_t instance = 0;
  zarn_client_ind_cb ind_cb = nullptr;
  void* ind_data = nullptr;
  zarn_client_error_cb err_cb = nullptr;
  void* err_data = nullptr;
  bool released = false;
};

enum class Op { kInit, kErrorCb, kSync, kAsync, kDecode, kRelease };

struct Call {
  Op op = Op::kInit;
  Client* client = nullptr;  // null for a connect that failed
  uint32_t msg_id = 0;
  std::vector<uint8_t> request;  // a copy of the request record
  uint32_t response_len = 0;
  uint32_t timeout_ms = 0;
  void* data = nullptr;            // callback data of a connect or an error callback
  const void* fn = nullptr;        // the callback given
  const void* response = nullptr;  // the response buffer of an asynchronous send
  int32_t result = 0;
};

class Zarn {
 public:
  static Zarn& get();
  void reset();  // forgets calls and scripts; clients stay allocated until the program ends

  void script_init(int32_t rc);
  void script_sync(int32_t rc, const void* record = nullptr, uint32_t len = 0);
  template <class T>
  void answer(const T& record) {
    script_sync(0, &record, sizeof(record));
  }
  void script_async(int32_t rc);
  // Runs inside every synchronous send, before it answers, on the sender's thread.
  void on_sync(std::function<void(const Call&)> hook);
  void hold_init();  // connects block until open_init()
  void open_init();

  std::vector<Call> calls() const;
  std::vector<Call> calls(Op op) const;
  int count(Op op) const;
  std::vector<uint32_t> sync_ids() const;  // message ids of the synchronous sends, in order
  Client* last_client() const;
  bool wait_for(Op op, int n) const;  // until n calls of op were made (false at the deadline)

  // Delivers an indication on the calling thread, as the client's reader thread would.
  void indicate(Client* c, const servreg_notif_state_change_ind_v01& rec,
                uint32_t msg_id = SERVREG_NOTIF_STATE_CHANGE_IND_V01);
  void indicate_raw(Client* c, uint32_t msg_id, const void* bytes, uint32_t len);
  // Reports the loss of the service on the calling thread. While indicate or lose runs a client's
  // callback, a release of that client on the same thread fails with ZARN_ERR_CALLBACK_THREAD.
  void lose(Client* c, int32_t error = ZARN_ERR_SERVICE_LOST);
};

servreg_notif_state_change_ind_v01 state_change(uint32_t state, const char* name, uint16_t txn);
servreg_notif_register_resp_v01 state_answer(uint32_t state);  // with the optional state
servreg_notif_register_resp_v01 stateless_answer(uint32_t result = 0);

}  // namespace fake
