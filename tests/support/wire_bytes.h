/* SPDX-License-Identifier: Apache-2.0 */
// Wire bytes built by hand, for tests that speak the framework's frames and TLVs themselves.
// Vectors are sized once and then filled: gcc 12 at -O3 takes appending to a vector made from
// a braced list for a copy past its end (a false -Warray-bounds) and fails a Release build.
#ifndef VESK_TESTS_WIRE_BYTES_H
#define VESK_TESTS_WIRE_BYTES_H

#include <algorithm>
#include <cstdint>
#include <vector>

namespace test_wire {

// One TLV: type, 16-bit little-endian length, value.
inline std::vector<uint8_t> tlv(uint8_t type, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> out(3 + value.size());
  out[0] = type;
  out[1] = static_cast<uint8_t>(value.size() & 0xFF);
  out[2] = static_cast<uint8_t>(value.size() >> 8);
  std::copy(value.begin(), value.end(), out.begin() + 3);
  return out;
}

// A frame: kind, flags, transaction id, message id, payload length (len_field, when not
// negative, in place of the true one), then the payload.
inline std::vector<uint8_t> frame(uint8_t kind, uint16_t txn, uint16_t msg_id,
                                  const std::vector<uint8_t>& payload, int len_field = -1,
                                  uint8_t flags = 0) {
  constexpr size_t kHeaderLen = 8;
  const uint16_t len = static_cast<uint16_t>(len_field < 0 ? payload.size() : len_field);
  std::vector<uint8_t> f(kHeaderLen + payload.size());
  f[0] = kind;
  f[1] = flags;
  f[2] = static_cast<uint8_t>(txn);
  f[3] = static_cast<uint8_t>(txn >> 8);
  f[4] = static_cast<uint8_t>(msg_id);
  f[5] = static_cast<uint8_t>(msg_id >> 8);
  f[6] = static_cast<uint8_t>(len);
  f[7] = static_cast<uint8_t>(len >> 8);
  std::copy(payload.begin(), payload.end(), f.begin() + kHeaderLen);
  return f;
}

}  // namespace test_wire

#endif  // VESK_TESTS_WIRE_BYTES_H
