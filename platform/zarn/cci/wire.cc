// SPDX-License-Identifier: Apache-2.0
// Frame headers, the checks of a received frame and the encoding of a whole frame.
#include "wire.h"

#include "bytes.h"

namespace zarn {

void put_frame_header(uint8_t* out, const FrameHeader& h) noexcept {
  out[0] = h.kind;
  out[1] = h.flags;
  wire_store16(out + 2, h.txn);
  wire_store16(out + 4, h.msg_id);
  wire_store16(out + 6, h.len);
}

FrameHeader get_header(const uint8_t* in) noexcept {
  FrameHeader h;
  h.kind = in[0];
  h.flags = in[1];
  h.txn = static_cast<uint16_t>(wire_load16(in + 2));
  h.msg_id = static_cast<uint16_t>(wire_load16(in + 4));
  h.len = static_cast<uint16_t>(wire_load16(in + 6));
  return h;
}

int32_t check_frame(const zarn_idl_service_object* service, const FrameHeader& h,
                    size_t frame_len) noexcept {
  // The sum is 32 bits wide and cannot wrap: at most 8 + 65535 = 65543. A 12-byte frame must
  // therefore say len 4.
  if (h.flags != 0 || frame_len != kHeaderLen + h.len) return ZARN_ERR_MALFORMED;
  // Tested before the lookup, so that an unknown kind gets this code whatever the lookup would
  // return for it.
  if (h.kind > ZARN_KIND_INDICATION) return ZARN_ERR_UNKNOWN_MSG;
  const zarn_idl_msg_id_entry* id = nullptr;
  const int32_t rc = zarn_codec_find(service, h.kind, h.msg_id, &id, nullptr);
  // Only an unknown id keeps its own code; any other lookup failure is reported as malformed.
  if (rc != ZARN_NO_ERR) return rc == ZARN_ERR_UNKNOWN_MSG ? rc : ZARN_ERR_MALFORMED;
  if (h.len > id->max_wire_len) return ZARN_ERR_TOO_LONG;
  return ZARN_NO_ERR;
}

uint32_t max_payload(const zarn_idl_service_object* service, unsigned kinds) noexcept {
  uint32_t most = 0;
  for (uint32_t kind = 0; kind <= ZARN_KIND_INDICATION; ++kind) {
    // A kind outside the mask or without an id table adds nothing, so the result is 0 when no kind
    // counts.
    if ((kinds & (1u << kind)) == 0 || service->msg_id_tables[kind] == nullptr) continue;
    for (uint16_t i = 0; i < service->msg_counts[kind]; ++i) {
      const uint32_t len = service->msg_id_tables[kind][i].max_wire_len;
      if (len > most) most = len;
    }
  }
  return most;
}

namespace {

// Encodes a record behind the header with the codec function encode, which takes the form of
// the service's definitions that it is given, and puts the header in front.
template <typename Form, typename Encode>
int32_t encode_frame_with(Encode encode, const Form* form, uint32_t kind, uint32_t msg_id,
                          uint16_t txn, const void* record, uint32_t record_len, uint8_t* out,
                          uint32_t cap, uint32_t* len_out) noexcept {
  if (cap < kHeaderLen || msg_id > 0xFFFFu) return ZARN_ERR_ARGUMENT;
  uint32_t payload = 0;
  const int32_t rc =
      encode(form, kind, msg_id, record, record_len, out + kHeaderLen, cap - kHeaderLen, &payload);
  if (rc != ZARN_NO_ERR) return rc;
  if (payload > kMaxPayload) return ZARN_ERR_TOO_LONG;
  FrameHeader h;
  h.kind = static_cast<uint8_t>(kind);
  h.txn = txn;
  h.msg_id = static_cast<uint16_t>(msg_id);
  h.len = static_cast<uint16_t>(payload);
  put_frame_header(out, h);
  *len_out = kHeaderLen + payload;
  return ZARN_NO_ERR;
}

}  // namespace

int32_t encode_frame(const zarn_idl_service_object* service, uint32_t kind, uint32_t msg_id,
                     uint16_t txn, const void* record, uint32_t record_len, uint8_t* out,
                     uint32_t cap, uint32_t* len_out) noexcept {
  return encode_frame_with(zarn_encode, service, kind, msg_id, txn, record, record_len, out, cap,
                           len_out);
}

// Runs what the checked form already holds, where the other overload has the definition read into
// a plan on every call.
int32_t encode_frame(const zarn_checked_service* checked, uint32_t kind, uint32_t msg_id,
                     uint16_t txn, const void* record, uint32_t record_len, uint8_t* out,
                     uint32_t cap, uint32_t* len_out) noexcept {
  return encode_frame_with(zarn_checked_encode, checked, kind, msg_id, txn, record, record_len, out,
                           cap, len_out);
}

uint32_t frame_cap(const zarn_idl_service_object* service, uint32_t kind,
                   uint32_t msg_id) noexcept {
  const zarn_idl_msg_id_entry* id = nullptr;
  // A bare header's room still passes encode_frame's size test, so the encoder is reached even for
  // an unknown message.
  if (zarn_codec_find(service, kind, msg_id, &id, nullptr) != ZARN_NO_ERR) return kHeaderLen;
  return kHeaderLen + id->max_wire_len;
}

}  // namespace zarn
