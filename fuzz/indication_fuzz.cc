// SPDX-License-Identifier: Apache-2.0
// Property: vesk_clnt_ind_cb, called on a registered handle with any indication bytes and any
// message id, never crashes, and the user's callback runs exactly when the framework decodes
// the bytes as a state-change indication: once, with the handle's data and the decoded state.
// Then, and only then, the service receives one acknowledgement, carrying the indication's
// service name and transaction id; a null indication produces nothing at all.
//
// Input: a flags byte (bit 0: the handle with debug lines, else the quiet one; bit 1: the
// message id is the next four bytes, else 0x22; bit 2: a null indication pointer), then the
// indication bytes.
#include <android/log.h>
#include <cutils/properties.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "servreg_notif_v01.h"
#include "support.h"
#include "vesk.h"
#include "zarn/zarn_codec.h"
#include "zarn/zarn_service.h"

namespace {

constexpr uint32_t kInstance = 7;
constexpr const char kDebugProperty[] = "persist.vendor.tarrow_debug";

struct Ack {
  std::string service;
  uint16_t txn;
};

// A notifier service that answers every request well and records the acknowledgements.
struct Service {
  zarn_service* svc = nullptr;
  std::mutex mu;
  std::vector<Ack> acks;  // since the last take
};
Service g_service;

struct Delivery {
  void* cb_data;
  uint32_t state;
};
vesk_fuzz::Events<Delivery> g_deliveries;
std::atomic<int> g_log_lines{0};

vesk_handle* g_debug_handle = nullptr;
vesk_handle* g_quiet_handle = nullptr;
int g_debug_tag = 0;  // the callback data of each handle
int g_quiet_tag = 0;

void answer_common(zarn_service* s, uint32_t conn, uint16_t txn, uint32_t msg_id) {
  servreg_notif_restart_pd_resp_v01 resp{};  // the shape of every plain answer
  zarn_service_send_resp(s, conn, txn, msg_id, &resp, sizeof(resp));
}

void on_request(zarn_service* s, uint32_t conn, uint16_t txn, uint32_t msg_id, int32_t status,
                const void* record, uint32_t, void*) {
  if (status != ZARN_NO_ERR) return;
  switch (msg_id) {
    case SERVREG_NOTIF_REGISTER_MSG_V01:
    case SERVREG_NOTIF_QUERY_STATE_MSG_V01: {
      servreg_notif_register_resp_v01 resp{};
      resp.curr_state_valid = 1;
      resp.curr_state = SERVREG_STATE_UP;
      zarn_service_send_resp(s, conn, txn, msg_id, &resp, sizeof(resp));
      break;
    }
    case SERVREG_NOTIF_STATE_ACK_MSG_V01: {
      const auto* ack = static_cast<const servreg_notif_state_ack_req_v01*>(record);
      {
        std::lock_guard<std::mutex> lock(g_service.mu);
        g_service.acks.push_back({ack->service_name, ack->transaction_id});
      }
      answer_common(s, conn, txn, msg_id);
      break;
    }
    default:
      answer_common(s, conn, txn, msg_id);
      break;
  }
}

void on_state(void* cb_data, uint32_t state) { g_deliveries.add({cb_data, state}); }

void count_line(const struct __android_logger_data*, const char*) { ++g_log_lines; }

vesk_handle* registered_handle(const char* debug, const char* client, int* tag) {
  FUZZ_CHECK(property_set(kDebugProperty, debug) == 0, "debug property");
  vesk_handle* h = vesk_alloc("fuzz/indication_pd", client, kInstance, on_state, tag);
  FUZZ_CHECK(h != nullptr, "vesk_alloc");
  uint32_t state = 0;
  FUZZ_CHECK(vesk_register(h, &state) == VESK_SUCCESS, "vesk_register");
  FUZZ_CHECK(state == SERVREG_STATE_UP, "registration answer");
  return h;
}

void tear_down() {
  vesk_free(g_debug_handle);
  vesk_free(g_quiet_handle);
  zarn_service_close(g_service.svc);
}

// Every request on a client reaches the service in order, so once a request sent after the
// indication is answered, the service has seen any acknowledgement that the indication caused.
std::vector<Ack> acks_after(vesk_handle* h) {
  servreg_notif_query_state_req_v01 req{};
  servreg_notif_query_state_resp_v01 resp{};
  FUZZ_CHECK(zarn_client_send_msg_sync(h->client_handle, SERVREG_NOTIF_QUERY_STATE_MSG_V01, &req,
                                       sizeof(req), &resp, sizeof(resp), 10000) == ZARN_NO_ERR,
             "a request after the indication is answered");
  std::lock_guard<std::mutex> lock(g_service.mu);
  std::vector<Ack> out;
  out.swap(g_service.acks);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk_fuzz::use_private_runtime_dir();
  __android_log_set_logger(count_line);
  FUZZ_CHECK(zarn_service_open(&servreg_notif_zarn_idl_service_object_v01, kInstance, on_request,
                               nullptr, nullptr, &g_service.svc) == ZARN_NO_ERR,
             "service open");
  g_debug_handle = registered_handle("true", "fuzz_debug", &g_debug_tag);
  g_quiet_handle = registered_handle("false", "fuzz_quiet", &g_quiet_tag);
  FUZZ_CHECK(g_debug_handle->debug != 0 && g_quiet_handle->debug == 0, "debug switch");
  atexit(tear_down);
  acks_after(g_debug_handle);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  ++data;
  --size;
  vesk_handle* h = (flags & 1) != 0 ? g_debug_handle : g_quiet_handle;
  void* const tag = (flags & 1) != 0 ? &g_debug_tag : &g_quiet_tag;
  uint32_t msg_id = SERVREG_NOTIF_STATE_CHANGE_IND_V01;
  if ((flags & 2) != 0) {
    if (size < 4) return 0;
    msg_id = static_cast<uint32_t>(data[0] | (data[1] << 8) | (data[2] << 16)) |
             (static_cast<uint32_t>(data[3]) << 24);
    data += 4;
    size -= 4;
  }
  const bool null_ind = (flags & 4) != 0;
  const auto ind = vesk_fuzz::exact_copy(data, size);
  const uint32_t len = static_cast<uint32_t>(size);

  // What the framework makes of the bytes decides everything.
  servreg_notif_state_change_ind_v01 expect{};
  const bool decodes =
      !null_ind && zarn_decode(&servreg_notif_zarn_idl_service_object_v01, ZARN_KIND_INDICATION,
                               msg_id, ind.get(), len, &expect, sizeof(expect)) == ZARN_NO_ERR;

  g_log_lines = 0;
  vesk_clnt_ind_cb(h->client_handle, msg_id, null_ind ? nullptr : ind.get(), len, h);
  const int lines = g_log_lines;

  const std::vector<Delivery> got = g_deliveries.take();
  FUZZ_CHECK(got.size() == (decodes ? 1u : 0u), "the callback runs exactly when the bytes decode");
  if (decodes) {
    FUZZ_CHECK(got[0].cb_data == tag, "the handle's callback data");
    FUZZ_CHECK(got[0].state == expect.curr_state, "the decoded state");
  }
  const std::vector<Ack> acks = acks_after(h);
  FUZZ_CHECK(acks.size() == (decodes ? 1u : 0u), "acknowledged exactly when delivered");
  if (decodes) {
    FUZZ_CHECK(acks[0].service == expect.service_name, "the ack names the indication's service");
    FUZZ_CHECK(acks[0].txn == expect.transaction_id, "the ack carries its transaction id");
  }
  // Debug lines: none for the quiet handle or a null indication; one for a refusal; four for
  // a delivery (the call, the state, the return and the hand-off of the acknowledgement).
  const int expect_lines = h->debug == 0 || null_ind ? 0 : decodes ? 4 : 1;
  FUZZ_CHECK(lines == expect_lines, "debug lines");
  return 0;
}
