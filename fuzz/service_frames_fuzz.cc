// SPDX-License-Identifier: Apache-2.0
// Property: whatever a hostile client sends (sequenced packets of any size and content), the
// service side's frame reader never crashes and passes on exactly the frames that are
// well-formed requests of the definition (kind, flags, length field, message id, at most the
// message's max_wire_len): each reaches the request callback once, in order, with its
// connection, transaction id, message id, the decoder's status and the decoded record. Every
// other frame is dropped. An empty packet, like the end of the connection, ends the connection,
// which is reported gone after every request before it.
//
// Input: the frames that the client sends (support.h). The connection lives on from one input
// to the next until the service ends it; at the end of an input the client sends a well-formed
// request that closes it.
#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "servreg_notif_v01.h"
#include "support.h"
#include "zarn/zarn_codec.h"
#include "zarn/zarn_service.h"

namespace {

using vesk_fuzz::Header;
using vesk_fuzz::kHeaderLen;

constexpr uint32_t kInstance = 5;

zarn_idl_service_object* service() { return &servreg_notif_zarn_idl_service_object_v01; }

struct Event {
  bool request;  // else the connection's coming (conn_id, connected) or going
  uint32_t conn;
  int connected;
  uint16_t txn;
  uint32_t msg_id;
  int32_t status;
  std::vector<uint8_t> record;
  bool operator==(const Event& o) const {
    return request == o.request && conn == o.conn && connected == o.connected && txn == o.txn &&
           msg_id == o.msg_id && status == o.status && record == o.record;
  }
};
vesk_fuzz::Events<Event> g_events;
zarn_service* g_service = nullptr;
sockaddr_un g_addr{};

void on_request(zarn_service*, uint32_t conn, uint16_t txn, uint32_t msg_id, int32_t status,
                const void* record, uint32_t record_len, void*) {
  const auto* p = static_cast<const uint8_t*>(record);
  g_events.add({true, conn, 0, txn, msg_id, status, std::vector<uint8_t>(p, p + record_len)});
}
void on_connection(zarn_service*, uint32_t conn, int connected, void*) {
  g_events.add({false, conn, connected, 0, 0, 0, {}});
}

// The hostile client's end of its connection, kept across inputs until the service ends it.
int g_fd = -1;
uint32_t g_conn = 0;
uint16_t g_fence = 0;

void connect_client() {
  g_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(g_fd >= 0, "socket");
  int r;
  do {
    r = connect(g_fd, reinterpret_cast<const sockaddr*>(&g_addr), sizeof(g_addr));
  } while (r != 0 && errno == EINTR);
  FUZZ_CHECK(r == 0, "connect");
  const std::vector<Event> hello = g_events.wait_until(
      [](const std::vector<Event>& e) { return !e.empty(); }, "connection callback");
  FUZZ_CHECK(hello.size() == 1 && !hello[0].request && hello[0].connected == 1, "one connection");
  g_conn = hello[0].conn;
  g_events.take();
}

void close_service() {
  if (g_fd >= 0) close(g_fd);
  zarn_service_close(g_service);
}

// The record size of a request the definition has, or 0.
uint32_t request_record_size(const Header& h, size_t n) {
  if (h.kind != ZARN_KIND_REQUEST || h.flags != 0 || n != kHeaderLen + h.len) return 0;
  const zarn_idl_msg_id_entry* ids = service()->msg_id_tables[ZARN_KIND_REQUEST];
  for (uint16_t i = 0; i < service()->msg_counts[ZARN_KIND_REQUEST]; ++i) {
    if (ids[i].msg_id != h.msg_id) continue;
    if (h.len > ids[i].max_wire_len) return 0;
    return service()->type_table->msgs[ids[i].msg_index].record_size;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk_fuzz::use_private_runtime_dir();
  FUZZ_CHECK(zarn_service_open(service(), kInstance, on_request, on_connection, nullptr,
                               &g_service) == ZARN_NO_ERR,
             "service open");
  atexit(close_service);
  g_addr.sun_family = AF_UNIX;
  snprintf(g_addr.sun_path, sizeof(g_addr.sun_path), "%s/zarn-%x-%u-%u", getenv("ZARN_RUNTIME_DIR"),
           service()->service_id, service()->major_version, kInstance);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::vector<uint8_t>> frames = vesk_fuzz::split_frames(data, size);
  if (g_fd < 0) connect_client();

  std::vector<Event> expect;
  bool read_on = true;
  for (const std::vector<uint8_t>& f : frames) {
    vesk_fuzz::send_frame(g_fd, f);
    if (f.empty()) {  // read as the end of the connection: nothing after it is read
      read_on = false;
      break;
    }
    if (f.size() < kHeaderLen) continue;
    const Header h = vesk_fuzz::header_of(f);
    const uint32_t record_size = request_record_size(h, f.size());
    if (record_size == 0) continue;
    std::vector<uint8_t> record(record_size);
    const int32_t status = zarn_decode(service(), ZARN_KIND_REQUEST, h.msg_id,
                                       f.data() + kHeaderLen, h.len, record.data(), record_size);
    expect.push_back({true, g_conn, 0, h.txn, h.msg_id, status, record});
  }
  if (read_on) {
    // A request that closes the input.
    servreg_notif_query_state_req_v01 fence{};
    snprintf(fence.service_name, sizeof(fence.service_name), "fuzz/fence");
    const uint16_t txn = ++g_fence;
    vesk_fuzz::send_frame(
        g_fd, vesk_fuzz::encoded_frame(service(), ZARN_KIND_REQUEST, txn,
                                       SERVREG_NOTIF_QUERY_STATE_MSG_V01, &fence, sizeof(fence)));
    const auto* p = reinterpret_cast<const uint8_t*>(&fence);
    expect.push_back({true, g_conn, 0, txn, SERVREG_NOTIF_QUERY_STATE_MSG_V01, ZARN_NO_ERR,
                      std::vector<uint8_t>(p, p + sizeof(fence))});
  } else {
    expect.push_back({false, g_conn, 0, 0, 0, 0, {}});
  }

  const size_t n = expect.size();
  g_events.wait_until([n](const std::vector<Event>& e) { return e.size() >= n; },
                      "the service's callbacks");
  if (!read_on) {
    close(g_fd);
    g_fd = -1;
  }
  const std::vector<Event> got = g_events.take();
  FUZZ_CHECK(got == expect, "requests as the frames dictate, in order, then any end");
  return 0;
}
