/* SPDX-License-Identifier: Apache-2.0 */
// A notifier service that misbehaves on purpose, built on the framework's service side.
//
// By default it answers like a well-behaved service: register and query state with result 0
// and SERVREG_STATE_UP, restart and acknowledgements with result 0. A test can hold the next
// request of a message id instead, and then answer it wrongly, twice, late or never, send raw
// frames of its own making, or drop the connection. Every request is recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "servreg_notif_v01.h"
#include "wire_bytes.h"
#include "zarn/zarn_service.h"

namespace hostile {

// Generous: only a failing test ever waits this long.
constexpr auto kPatience = std::chrono::seconds(30);

struct Request {
  uint32_t conn = 0;
  uint16_t txn = 0;
  uint32_t msg_id = 0;
  int32_t decode_status = 0;
  std::vector<uint8_t> record;
};

struct Ack {
  std::string service;
  uint16_t txn = 0;
  bool operator==(const Ack& o) const { return service == o.service && txn == o.txn; }
};

// Frame and TLV builders, in the framework's wire form (little-endian throughout).
using test_wire::tlv;
std::vector<uint8_t> u16le(uint16_t v);
std::vector<uint8_t> u32le(uint32_t v);
std::vector<uint8_t> bytes(const std::string& s);
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b);
// A frame: header (kind, flags 0, txn, msg id, payload length) and the payload. len_field < 0
// writes the real payload length.
std::vector<uint8_t> frame(uint8_t kind, uint16_t txn, uint16_t msg_id,
                           const std::vector<uint8_t>& payload, int len_field = -1);
// The TLVs of a register answer with result 0 and a state.
std::vector<uint8_t> register_answer(uint32_t state);
// The TLVs of a state-change indication.
std::vector<uint8_t> indication(uint32_t state, const std::string& name, uint16_t txn);

class Peer {
 public:
  Peer() = default;
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int32_t open(uint32_t instance);
  void close();

  // The next request with this message id (a register only with enable 1) is recorded but not
  // answered; wait_held() gives it to the test.
  void hold(uint32_t msg_id);
  bool wait_held(Request* out);
  // From the next acknowledgement on, the service thread stops reading anything until
  // unstall(); wait_stalled() returns once it has stopped.
  void stall_on_ack();
  bool wait_stalled();
  void unstall();

  int32_t answer_register(const Request& r, uint32_t state);
  int32_t raw(uint32_t conn, const std::vector<uint8_t>& frame_bytes);
  int32_t indicate(uint32_t conn, uint32_t state, const std::string& name, uint16_t txn);
  int32_t drop(uint32_t conn);

  // The connection of the newest answered registration (enable 1).
  uint32_t listener() const;
  std::vector<Request> requests() const;
  std::vector<Ack> acks() const;
  void clear();  // forgets the requests and acknowledgements recorded so far
  bool wait_for_acks(size_t n) const;
  // Waits until no client is connected, so that the service has closed its sockets too.
  bool wait_for_no_connections() const;

 private:
  static void on_request(zarn_service* service, uint32_t conn_id, uint16_t txn_id, uint32_t msg_id,
                         int32_t decode_status, const void* record, uint32_t record_len,
                         void* data);
  static void on_connection(zarn_service* service, uint32_t conn_id, int connected, void* data);
  void serve(const Request& r);
  int32_t answer_common(const Request& r, uint32_t result);

  zarn_service* service_ = nullptr;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint32_t hold_msg_ = 0;  // 0: nothing to hold
  bool held_ready_ = false;
  Request held_;
  bool stall_armed_ = false;
  bool stalled_ = false;
  uint32_t listener_ = 0;
  int connections_ = 0;
  std::vector<Request> requests_;
  std::vector<Ack> acks_;
};

}  // namespace hostile
