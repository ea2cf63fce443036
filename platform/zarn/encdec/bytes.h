/* SPDX-License-Identifier: Apache-2.0 */
// The codec's byte helpers, named by the side they serve. A record holds its integers in the
// host's byte order, as the caller's C structure does (record_load*, record_store*); the wire
// holds them little-endian whatever the host is (wire_load*, wire_store*), and a TLV starts with
// a type byte and a 16-bit length (put_tlv_header).
#ifndef ZARN_ENCDEC_BYTES_H
#define ZARN_ENCDEC_BYTES_H

#include <stdint.h>

#include <cstring>

namespace zarn {

constexpr uint32_t kTlvHeaderLen = 3;  // type, then a 16-bit length

inline uint32_t record_load16(const uint8_t* at) {
  uint16_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

inline uint32_t record_load32(const uint8_t* at) {
  uint32_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

inline void record_store16(uint8_t* at, uint32_t value) {
  const uint16_t v = static_cast<uint16_t>(value);
  std::memcpy(at, &v, sizeof v);
}

inline void record_store32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }

inline uint32_t wire_load16(const uint8_t* at) {
  return at[0] | (static_cast<uint32_t>(at[1]) << 8);
}

inline uint32_t wire_load32(const uint8_t* at) {
  return at[0] | (static_cast<uint32_t>(at[1]) << 8) | (static_cast<uint32_t>(at[2]) << 16) |
         (static_cast<uint32_t>(at[3]) << 24);
}

inline void wire_store16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

inline void wire_store32(uint8_t* at, uint32_t value) {
  wire_store16(at, value);
  wire_store16(at + 2, value >> 16);
}

// Writes one TLV header: the type, then the value's length.
inline void put_tlv_header(uint8_t* out, uint8_t type, uint32_t len) {
  out[0] = type;
  wire_store16(out + 1, len);
}

}  // namespace zarn

#endif  // ZARN_ENCDEC_BYTES_H
