/* SPDX-License-Identifier: Apache-2.0 */
// The frame format that the client and the service side share, and the checks that every
// received frame passes. The sockets that carry the frames are socket_rules.h's.
//
// A frame is one SOCK_SEQPACKET message: an 8-byte header (kind u8, flags u8 = 0, transaction
// id u16, message id u16, payload length u16, little-endian) followed by the message's TLVs.
#ifndef ZARN_CCI_WIRE_H
#define ZARN_CCI_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include <new>

#include "zarn/zarn_codec.h"
#include "zarn/zarn_error.h"
#include "zarn/zarn_idl.h"
#include "zarn_checked.h"

namespace zarn {

constexpr uint32_t kHeaderLen = 8;
constexpr uint32_t kMaxPayload = 0xFFFFu;  // what the header's length field can say

struct FrameHeader {
  uint8_t kind = 0;
  uint8_t flags = 0;
  uint16_t txn = 0;
  uint16_t msg_id = 0;
  uint16_t len = 0;
};

// Writes a frame's header, kHeaderLen bytes.
void put_frame_header(uint8_t* out, const FrameHeader& h) noexcept;
// Reads the header of a frame of at least kHeaderLen bytes.
FrameHeader get_header(const uint8_t* in) noexcept;

// Checks a received frame whose header is h and whose real size is frame_len (which may be
// more than was read). Returns 0 when the frame is well formed for its kind and message id:
// flags 0, a length field that matches the frame, a message the definition has, and a payload
// no longer than that message's max_wire_len. Else ZARN_ERR_MALFORMED, ZARN_ERR_UNKNOWN_MSG
// (also for an unknown kind) or ZARN_ERR_TOO_LONG.
int32_t check_frame(const zarn_idl_service_object* service, const FrameHeader& h,
                    size_t frame_len) noexcept;

// The largest payload of any message of the given kinds (a bit mask of 1 << kind), which
// bounds what a receiver has to buffer.
uint32_t max_payload(const zarn_idl_service_object* service, unsigned kinds) noexcept;

// Encodes a record into a whole frame at out, which holds cap bytes. *len_out gets the frame
// size. Errors are the encoder's.
int32_t encode_frame(const zarn_idl_service_object* service, uint32_t kind, uint32_t msg_id,
                     uint16_t txn, const void* record, uint32_t record_len, uint8_t* out,
                     uint32_t cap, uint32_t* len_out) noexcept;
// The same from a checked form of the service's definitions.
int32_t encode_frame(const zarn_checked_service* checked, uint32_t kind, uint32_t msg_id,
                     uint16_t txn, const void* record, uint32_t record_len, uint8_t* out,
                     uint32_t cap, uint32_t* len_out) noexcept;

// A frame buffer on the stack when the message fits, else on the heap. cap() is 0 when the
// heap had no room.
class FrameBuffer {
 public:
  static constexpr uint32_t kStack = 512;
  explicit FrameBuffer(uint32_t cap) noexcept
      : heap_(cap > kStack ? new (std::nothrow) uint8_t[cap] : nullptr),
        cap_(cap > kStack ? (heap_ != nullptr ? cap : 0) : kStack) {}
  ~FrameBuffer() { delete[] heap_; }
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  uint8_t* data() noexcept { return heap_ != nullptr ? heap_ : stack_; }
  uint32_t cap() const noexcept { return cap_; }

 private:
  uint8_t stack_[kStack];
  uint8_t* heap_;
  uint32_t cap_;
};

// The frame size that a message of this kind and id can take: header and max_wire_len, or
// just the header for a message the definition does not have.
uint32_t frame_cap(const zarn_idl_service_object* service, uint32_t kind, uint32_t msg_id) noexcept;
// The same for a message that a checked form gave.
inline uint32_t frame_cap(const zarn_checked_msg& msg) noexcept {
  return kHeaderLen + msg.max_wire_len;
}

}  // namespace zarn

#endif  // ZARN_CCI_WIRE_H
