/* SPDX-License-Identifier: Apache-2.0 */
// The codec's two forms side by side, for the codec tests: each call goes to the functions that
// check the definition on every call and to a checked form built from the same service, which
// must agree on the result, the bytes written and the record filled, and neither may write
// past what it was given. The helpers take the per-call functions' arguments and return their
// result, so a test reads as if it called those alone.
#ifndef VESK_TESTS_ZARN_BOTH_FORMS_H
#define VESK_TESTS_ZARN_BOTH_FORMS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "zarn/zarn_codec.h"
#include "zarn_checked.h"

namespace both_forms {

// A checked form that lives as long as the object.
class Checked {
 public:
  explicit Checked(const zarn_idl_service_object* service)
      : rc_(zarn_checked_build(service, &form_)) {}
  ~Checked() { zarn_checked_free(form_); }
  Checked(const Checked&) = delete;
  Checked& operator=(const Checked&) = delete;
  int32_t rc() const { return rc_; }
  const zarn_checked_service* get() const { return form_; }

 private:
  zarn_checked_service* form_ = nullptr;
  int32_t rc_;
};

constexpr size_t kGuard = 16;  // bytes behind what a call was given, which stay as they were
constexpr uint8_t kGuardByte = 0xA5;

// A copy of n bytes of p (zeros when p is null) with guard bytes behind them.
inline std::vector<uint8_t> guarded_copy(const void* p, size_t n) {
  std::vector<uint8_t> copy(n + kGuard, kGuardByte);
  if (p != nullptr && n != 0) std::memcpy(copy.data(), p, n);
  return copy;
}

inline bool guard_intact(const std::vector<uint8_t>& copy, size_t n) {
  for (size_t i = n; i < copy.size(); ++i) {
    if (copy[i] != kGuardByte) return false;
  }
  return true;
}

// A service that cannot be built (a null pointer) is refused by both, with the same code.
inline bool built(const Checked& checked, int32_t per_call_rc) {
  if (checked.rc() == ZARN_NO_ERR) return true;
  EXPECT_EQ(checked.rc(), per_call_rc) << "the build refuses what the per-call functions refuse";
  return false;
}

inline int32_t encode(const zarn_idl_service_object* service, uint32_t kind, uint32_t msg_id,
                      const void* record, uint32_t record_len, void* out, uint32_t out_cap,
                      uint32_t* out_len) {
  const Checked checked(service);
  std::vector<uint8_t> out_copy = guarded_copy(out, out == nullptr ? 0 : out_cap);
  uint32_t len_copy = out_len != nullptr ? *out_len : 0;
  const int32_t checked_rc =
      checked.rc() != ZARN_NO_ERR
          ? checked.rc()
          : zarn_checked_encode(checked.get(), kind, msg_id, record, record_len,
                                out == nullptr ? nullptr : out_copy.data(), out_cap,
                                out_len == nullptr ? nullptr : &len_copy);
  const int32_t rc = zarn_encode(service, kind, msg_id, record, record_len, out, out_cap, out_len);
  if (!built(checked, rc)) return rc;
  EXPECT_EQ(checked_rc, rc) << "both forms encode alike";
  if (out_len != nullptr) {
    EXPECT_EQ(len_copy, *out_len) << "both give the same length";
  }
  if (out != nullptr) {
    EXPECT_EQ(0, std::memcmp(out_copy.data(), out, out_cap)) << "both write the same bytes";
    EXPECT_TRUE(guard_intact(out_copy, out_cap)) << "the checked form writes only out_cap bytes";
  }
  return rc;
}

inline int32_t decode(const zarn_idl_service_object* service, uint32_t kind, uint32_t msg_id,
                      const void* wire, uint32_t wire_len, void* record, uint32_t record_len) {
  const Checked checked(service);
  std::vector<uint8_t> rec_copy = guarded_copy(record, record == nullptr ? 0 : record_len);
  const int32_t checked_rc =
      checked.rc() != ZARN_NO_ERR
          ? checked.rc()
          : zarn_checked_decode(checked.get(), kind, msg_id, wire, wire_len,
                                record == nullptr ? nullptr : rec_copy.data(), record_len);
  const int32_t rc = zarn_decode(service, kind, msg_id, wire, wire_len, record, record_len);
  if (!built(checked, rc)) return rc;
  EXPECT_EQ(checked_rc, rc) << "both forms decode alike";
  if (record != nullptr) {
    EXPECT_EQ(0, std::memcmp(rec_copy.data(), record, record_len)) << "both fill the same record";
    EXPECT_TRUE(guard_intact(rec_copy, record_len)) << "the checked form writes only the record";
  }
  return rc;
}

}  // namespace both_forms

#endif  // VESK_TESTS_ZARN_BOTH_FORMS_H
