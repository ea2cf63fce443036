// SPDX-License-Identifier: Apache-2.0
#include "peer.h"

#include <cstring>

#include "vesk.h"

namespace hostile {

// Builds frames byte by byte and runs a scripted service whose requests arrive in on_request, are
// recorded, and are then held for the test, stalled, or answered by serve. Test threads and
// service callbacks share the recorded state under mu_, and the waits re-check that state when cv_
// is notified. A hold or a stall has to be armed before the request it is meant for arrives.
std::vector<uint8_t> u16le(uint16_t v) {
  return {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)};
}

// Each cast keeps the low byte of the shifted value, so 0x1234 becomes 34 12 00 00.
std::vector<uint8_t> u32le(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint8_t> frame(uint8_t kind, uint16_t txn, uint16_t msg_id,
                           const std::vector<uint8_t>& payload, int len_field) {
  // A non-negative len_field changes only the header, and the payload is still appended whole, so
  // the two can disagree. With the default, a five-byte payload gives the length bytes 05 00.
  const uint16_t len = static_cast<uint16_t>(len_field < 0 ? payload.size() : len_field);
  std::vector<uint8_t> out = {kind, 0};
  out = cat(out, u16le(txn));
  out = cat(out, u16le(msg_id));
  out = cat(out, u16le(len));
  return cat(out, payload);
}

std::vector<uint8_t> register_answer(uint32_t state) {
  return cat(tlv(0x02, {0, 0, 0, 0}), tlv(0x10, u32le(state)));
}

std::vector<uint8_t> indication(uint32_t state, const std::string& name, uint16_t txn) {
  return cat(cat(tlv(0x01, u32le(state)), tlv(0x02, bytes(name))), tlv(0x03, u16le(txn)));
}

Peer::~Peer() { close(); }

int32_t Peer::open(uint32_t instance) {
  return zarn_service_open(&servreg_notif_zarn_idl_service_object_v01, instance, on_request,
                           on_connection, this, &service_);
}

void Peer::close() {
  // Releases a callback parked in on_request, which could otherwise stay there for up to
  // kPatience.
  unstall();
  if (service_ != nullptr) zarn_service_close(service_);
  // Makes a second close harmless: the destructor calls close again after a test already has.
  service_ = nullptr;
}

void Peer::hold(uint32_t msg_id) {
  std::lock_guard<std::mutex> lock(mu_);
  hold_msg_ = msg_id;
  // Forgets a held request nobody collected, so wait_held cannot return a stale one.
  held_ready_ = false;
}

bool Peer::wait_held(Request* out) {
  std::unique_lock<std::mutex> lock(mu_);
  // The flag is tested before sleeping, so a request that arrived before this call is still found.
  if (!cv_.wait_for(lock, kPatience, [&] { return held_ready_; })) return false;
  held_ready_ = false;
  *out = held_;
  return true;
}

void Peer::stall_on_ack() {
  std::lock_guard<std::mutex> lock(mu_);
  stall_armed_ = true;
}

bool Peer::wait_stalled() {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, kPatience, [&] { return stalled_; });
}

void Peer::unstall() {
  std::lock_guard<std::mutex> lock(mu_);
  // This flag is what the stalled callback waits on; notifying without clearing it would leave the
  // callback asleep.
  stall_armed_ = false;
  cv_.notify_all();
}

int32_t Peer::answer_common(const Request& r, uint32_t result) {
  servreg_notif_restart_pd_resp_v01 resp{};  // every common-only answer has this layout
  resp.resp.result = result;
  return zarn_service_send_resp(service_, r.conn, r.txn, r.msg_id, &resp, sizeof(resp));
}

int32_t Peer::answer_register(const Request& r, uint32_t state) {
  servreg_notif_register_resp_v01 resp{};
  resp.curr_state_valid = 1;
  resp.curr_state = state;
  const int32_t rc = zarn_service_send_resp(service_, r.conn, r.txn, r.msg_id, &resp, sizeof(resp));
  // Query-state answers also pass through here, and a deregistration has the same message id with
  // enable 0; neither may move listener_.
  if (r.msg_id == SERVREG_NOTIF_REGISTER_MSG_V01 && r.record[0] == 1) {
    std::lock_guard<std::mutex> lock(mu_);
    listener_ = r.conn;
  }
  return rc;
}

int32_t Peer::raw(uint32_t conn, const std::vector<uint8_t>& frame_bytes) {
  return zarn_service_send_raw(service_, conn, frame_bytes.data(),
                               static_cast<uint32_t>(frame_bytes.size()));
}

int32_t Peer::indicate(uint32_t conn, uint32_t state, const std::string& name, uint16_t txn) {
  servreg_notif_state_change_ind_v01 ind{};
  ind.curr_state = state;
  // The zeroed struct keeps shorter names terminated. Longer names are cut here, so a test of an
  // overlong name has to send its own frame through raw.
  std::strncpy(ind.service_name, name.c_str(), SERVREG_NOTIF_NAME_LENGTH_V01);
  ind.transaction_id = txn;
  return zarn_service_send_ind(service_, conn, SERVREG_NOTIF_STATE_CHANGE_IND_V01, &ind,
                               sizeof(ind));
}

int32_t Peer::drop(uint32_t conn) { return zarn_service_drop_connection(service_, conn); }

uint32_t Peer::listener() const {
  std::lock_guard<std::mutex> lock(mu_);
  return listener_;
}

std::vector<Request> Peer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<Ack> Peer::acks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return acks_;
}

void Peer::clear() {
  // Connection count, listener and any armed hold survive, since they describe the present rather
  // than the record.
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
  acks_.clear();
}

bool Peer::wait_for_acks(size_t n) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Extra acknowledgements also satisfy this, so an exact check has to compare acks() afterwards.
  return cv_.wait_for(lock, kPatience, [&] { return acks_.size() >= n; });
}

bool Peer::wait_for_no_connections() const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, kPatience, [&] { return connections_ == 0; });
}

void Peer::on_connection(zarn_service*, uint32_t, int connected, void* data) {
  auto* self = static_cast<Peer*>(data);
  std::lock_guard<std::mutex> lock(self->mu_);
  self->connections_ += connected != 0 ? 1 : -1;
  self->cv_.notify_all();
}

void Peer::on_request(zarn_service*, uint32_t conn_id, uint16_t txn_id, uint32_t msg_id,
                      int32_t decode_status, const void* record, uint32_t record_len, void* data) {
  auto* self = static_cast<Peer*>(data);
  Request r;
  r.conn = conn_id;
  r.txn = txn_id;
  r.msg_id = msg_id;
  r.decode_status = decode_status;
  const auto* p = static_cast<const uint8_t*>(record);
  r.record.assign(p, p + record_len);
  {
    // The lock ends with this block because serve locks mu_ again, and a std::mutex locked twice
    // by one thread may deadlock.
    std::unique_lock<std::mutex> lock(self->mu_);
    // Recorded before any decision, so held and undecodable requests show up in requests() too.
    self->requests_.push_back(r);
    const bool registering = msg_id != SERVREG_NOTIF_REGISTER_MSG_V01 || r.record[0] == 1;
    if (decode_status == 0 && msg_id == self->hold_msg_ && registering) {
      // One hold catches one request; the next with the same id is answered normally.
      self->hold_msg_ = 0;
      self->held_ = r;
      self->held_ready_ = true;
      self->cv_.notify_all();
      return;
    }
    if (msg_id == SERVREG_NOTIF_STATE_ACK_MSG_V01 && self->stall_armed_) {
      // Neither reads nor writes anything until the test lets it go on.
      self->stalled_ = true;
      self->cv_.notify_all();
      // Waiting gives up mu_, so the test can go on using the peer while this callback blocks.
      self->cv_.wait_for(lock, kPatience, [&] { return !self->stall_armed_; });
      self->stalled_ = false;
    }
  }
  // An undecodable request gets no answer from here.
  if (decode_status == 0) self->serve(r);
}

void Peer::serve(const Request& r) {
  switch (r.msg_id) {
    case SERVREG_NOTIF_REGISTER_MSG_V01:
    case SERVREG_NOTIF_QUERY_STATE_MSG_V01:
      (void)answer_register(r, SERVREG_STATE_UP);
      break;
    case SERVREG_NOTIF_STATE_ACK_MSG_V01: {
      servreg_notif_state_ack_req_v01 ack;
      std::memcpy(&ack, r.record.data(), sizeof(ack));
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Stored before the answer is sent, so an acknowledgement counts even if sending its
        // answer fails.
        acks_.push_back({ack.service_name, ack.transaction_id});
        cv_.notify_all();
      }
      (void)answer_common(r, 0);
      break;
    }
    default:
      (void)answer_common(r, 0);
      break;
  }
}

}  // namespace hostile
