// SPDX-License-Identifier: Apache-2.0
// The checked form of a service's definitions: what it keeps from the service it was built
// from, how it treats broken parts of a service, its callers on several threads at once, and
// null arguments. That it encodes and decodes as the per-call functions do is codec_test's.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "both_forms.h"
#include "wire_bytes.h"
#include "zarn/zarn_codec.h"
#include "zarn_checked.h"

namespace {

using Bytes = std::vector<uint8_t>;
using both_forms::Checked;
using test_wire::tlv;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Rec {  // one byte at 0 and a text of at most 4 characters at 1
  uint8_t a;
  char name[5];
};
static_assert(sizeof(Rec) == 6);

template <typename R>
Bytes encoded(const zarn_checked_service* form, uint32_t msg_id, const R& rec) {
  uint8_t out[64];
  uint32_t len = 0;
  if (zarn_checked_encode(form, ZARN_KIND_REQUEST, msg_id, &rec, sizeof rec, out, sizeof out,
                          &len) != ZARN_NO_ERR) {
    return {};
  }
  return Bytes(out, out + len);
}

// A set-up reads the service as it is then: a definition or type that changes afterwards, at
// the same address, leaves a form already built as it was, and the next set-up sees the change.
TEST(CheckedForm, KeepsTheDefinitionItWasBuiltFrom) {
  struct Typed {  // msg 0x02: one value of the service's own type 0
    uint32_t v;
  };
  uint8_t def[] = {0x01, ZARN_ELEM_U8, 0x00, 0x82, ZARN_ELEM_TEXT, 0x01, 0x04};
  const uint8_t typed_def[] = {0x81, ZARN_ELEM_TYPE, 0x00, 0x00, 0x00};
  uint8_t type_def[] = {0x81, ZARN_ELEM_U32_AS_U16, 0x00};
  const zarn_idl_type_table_entry types[] = {{4, 2, type_def}};
  zarn_idl_msg_table_entry msgs[] = {{sizeof(Rec), 0, def}, {sizeof(Typed), 0, typed_def}};
  zarn_idl_msg_id_entry ids[] = {{0x01, 0, 11}, {0x02, 1, 5}};
  const zarn_idl_type_table_object* refs[1] = {};
  const zarn_idl_type_table_object table = {1, 2, 0, {}, types, msgs, refs, nullptr};
  refs[0] = &table;
  const zarn_idl_service_object service = {
      6, 1, 1, 64, {2, 0, 0}, 0, {ids, nullptr, nullptr}, &table, 0, 0, nullptr};
  const Rec rec = {7, "abcd"};
  const Typed wide = {0x00010002};

  const Checked before(&service);
  ASSERT_EQ(before.rc(), ZARN_NO_ERR);
  const Bytes old_bytes = tlv(0x01, {7}) + tlv(0x02, {'a', 'b', 'c', 'd'});
  ASSERT_EQ(encoded(before.get(), 0x01, rec), old_bytes);
  ASSERT_EQ(encoded(before.get(), 0x02, wide), Bytes{}) << "above 16 bits";

  def[0] = 0x05;                // the byte goes out as TLV 5
  def[6] = 0x02;                // and the text has at most 2 characters
  ids[0].max_wire_len = 10;     // which fit in a smaller message
  type_def[1] = ZARN_ELEM_U16;  // the type's member is the value's lower 16 bits
  const Checked after(&service);
  ASSERT_EQ(after.rc(), ZARN_NO_ERR);

  EXPECT_EQ(encoded(before.get(), 0x01, rec), old_bytes) << "the first form kept its copy";
  EXPECT_EQ(encoded(before.get(), 0x02, wide), Bytes{}) << "and its copy of the type";
  Rec old_rec;
  EXPECT_EQ(zarn_checked_decode(before.get(), ZARN_KIND_REQUEST, 0x01, old_bytes.data(),
                                static_cast<uint32_t>(old_bytes.size()), &old_rec, sizeof old_rec),
            ZARN_NO_ERR);
  const zarn_checked_msg* msg = nullptr;
  ASSERT_EQ(zarn_checked_find(before.get(), ZARN_KIND_REQUEST, 0x01, &msg), ZARN_NO_ERR);
  EXPECT_EQ(msg->max_wire_len, 11u);

  const Rec short_rec = {7, "ab"};
  EXPECT_EQ(encoded(after.get(), 0x01, short_rec), tlv(0x05, {7}) + tlv(0x02, {'a', 'b'}));
  EXPECT_EQ(encoded(after.get(), 0x01, rec), Bytes{}) << "4 characters no longer fit";
  EXPECT_EQ(encoded(after.get(), 0x02, wide), tlv(0x01, {0x02, 0x00}));
  ASSERT_EQ(zarn_checked_find(after.get(), ZARN_KIND_REQUEST, 0x01, &msg), ZARN_NO_ERR);
  EXPECT_EQ(msg->max_wire_len, 10u);
}

// A broken part of a service fails what uses it, with the per-call functions' code, while the
// rest of the service works: the build itself does not fail.
TEST(CheckedForm, BrokenPartsFailOnlyWhatUsesThem) {
  const uint8_t good[] = {0x81, ZARN_ELEM_U8, 0x00};
  const uint8_t past_record[] = {0x81, ZARN_ELEM_U32, 0x04};
  const zarn_idl_msg_table_entry msgs[] = {
      {sizeof(Rec), 0, good}, {sizeof(Rec), 0, past_record}, {sizeof(Rec), 0, nullptr}};
  // 0x04 names a message-table entry that does not exist; 0x01 comes twice, and the first wins.
  const zarn_idl_msg_id_entry req_ids[] = {
      {0x01, 0, 8}, {0x02, 1, 8}, {0x03, 2, 8}, {0x04, 9, 8}, {0x01, 1, 8}};
  const zarn_idl_type_table_object table = {0, 3, 0, {}, nullptr, msgs, nullptr, nullptr};
  // Responses are counted but have no id table; there are no indications.
  const zarn_idl_service_object service = {
      6, 1, 1, 64, {5, 2, 0}, 0, {req_ids, nullptr, nullptr}, &table, 0, 0, nullptr};
  const Checked checked(&service);
  ASSERT_EQ(checked.rc(), ZARN_NO_ERR);

  struct Case {
    const char* why;
    uint32_t kind;
    uint32_t msg_id;
    int32_t find;
    int32_t use;  // of an encode and of a decode
  };
  const Case cases[] = {
      {"a good message", ZARN_KIND_REQUEST, 0x01, ZARN_NO_ERR, ZARN_NO_ERR},
      {"a field past its record", ZARN_KIND_REQUEST, 0x02, ZARN_NO_ERR, ZARN_ERR_ARGUMENT},
      {"no definition", ZARN_KIND_REQUEST, 0x03, ZARN_NO_ERR, ZARN_ERR_ARGUMENT},
      {"no such message-table entry", ZARN_KIND_REQUEST, 0x04, ZARN_ERR_ARGUMENT,
       ZARN_ERR_ARGUMENT},
      {"an id the service lacks", ZARN_KIND_REQUEST, 0x05, ZARN_ERR_UNKNOWN_MSG,
       ZARN_ERR_UNKNOWN_MSG},
      {"a kind without its id table", ZARN_KIND_RESPONSE, 0x01, ZARN_ERR_ARGUMENT,
       ZARN_ERR_ARGUMENT},
      {"a kind without messages", ZARN_KIND_INDICATION, 0x01, ZARN_ERR_UNKNOWN_MSG,
       ZARN_ERR_UNKNOWN_MSG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const zarn_checked_msg* msg = nullptr;
    EXPECT_EQ(zarn_checked_find(checked.get(), c.kind, c.msg_id, &msg), c.find);
    EXPECT_EQ(zarn_codec_find(&service, c.kind, c.msg_id, nullptr, nullptr), c.find);
    const Rec rec = {1, ""};
    uint8_t out[16];
    uint32_t len = 0;
    EXPECT_EQ(
        both_forms::encode(&service, c.kind, c.msg_id, &rec, sizeof rec, out, sizeof out, &len),
        c.use);
    const Bytes wire = tlv(0x01, {1});
    Rec back;
    EXPECT_EQ(both_forms::decode(&service, c.kind, c.msg_id, wire.data(),
                                 static_cast<uint32_t>(wire.size()), &back, sizeof back),
              c.use);
  }
}

// The form is only read once built: threads that encode and decode through one form at the
// same time all get the bytes and records that one thread alone gets.
TEST(CheckedForm, ThreadsShareOneForm) {
  const uint8_t def[] = {0x01, ZARN_ELEM_U8, 0x00, 0x82, ZARN_ELEM_TEXT, 0x01, 0x04};
  const zarn_idl_msg_table_entry msgs[] = {{sizeof(Rec), 0, def}};
  const zarn_idl_msg_id_entry ids[] = {{0x01, 0, 11}};
  const zarn_idl_type_table_object table = {0, 1, 0, {}, nullptr, msgs, nullptr, nullptr};
  const zarn_idl_service_object service = {
      6, 1, 1, 64, {1, 0, 0}, 0, {ids, nullptr, nullptr}, &table, 0, 0, nullptr};
  const Checked checked(&service);
  ASSERT_EQ(checked.rc(), ZARN_NO_ERR);

  constexpr int kThreads = 4;
  constexpr int kCalls = 2000;
  int wrong[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const Rec rec = {static_cast<uint8_t>(t * kCalls + i), {'x', static_cast<char>('a' + t)}};
        const Bytes wire = encoded(checked.get(), 0x01, rec);
        Rec back;
        const bool ok =
            wire == tlv(0x01, {rec.a}) + tlv(0x02, {'x', static_cast<uint8_t>(rec.name[1])}) &&
            zarn_checked_decode(checked.get(), ZARN_KIND_REQUEST, 0x01, wire.data(),
                                static_cast<uint32_t>(wire.size()), &back,
                                sizeof back) == ZARN_NO_ERR &&
            std::memcmp(&back, &rec, sizeof rec) == 0;
        if (!ok) ++wrong[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

TEST(CheckedForm, NullArgumentsAreRefused) {
  const uint8_t def[] = {0x81, ZARN_ELEM_U8, 0x00};
  const zarn_idl_msg_table_entry msgs[] = {{sizeof(Rec), 0, def}};
  const zarn_idl_msg_id_entry ids[] = {{0x01, 0, 8}};
  const zarn_idl_type_table_object table = {0, 1, 0, {}, nullptr, msgs, nullptr, nullptr};
  const zarn_idl_service_object service = {
      6, 1, 1, 64, {1, 0, 0}, 0, {ids, nullptr, nullptr}, &table, 0, 0, nullptr};
  zarn_checked_service* form = nullptr;
  EXPECT_EQ(zarn_checked_build(nullptr, &form), ZARN_ERR_ARGUMENT);
  EXPECT_EQ(form, nullptr);
  EXPECT_EQ(zarn_checked_build(&service, nullptr), ZARN_ERR_ARGUMENT);
  zarn_checked_free(nullptr);

  const Checked checked(&service);
  ASSERT_EQ(checked.rc(), ZARN_NO_ERR);
  const Rec rec = {1, ""};
  uint8_t out[8];
  uint32_t len = 0;
  const uint8_t wire[] = {0x01, 0x01, 0x00, 0x01};
  Rec back;
  const uint32_t kReq = ZARN_KIND_REQUEST;
  EXPECT_EQ(zarn_checked_find(checked.get(), kReq, 0x01, nullptr), ZARN_NO_ERR)
      << "the message may be looked up alone";
  EXPECT_EQ(zarn_checked_encode(nullptr, kReq, 0x01, &rec, sizeof rec, out, sizeof out, &len),
            ZARN_ERR_ARGUMENT);
  EXPECT_EQ(
      zarn_checked_encode(checked.get(), kReq, 0x01, nullptr, sizeof rec, out, sizeof out, &len),
      ZARN_ERR_ARGUMENT);
  EXPECT_EQ(
      zarn_checked_encode(checked.get(), kReq, 0x01, &rec, sizeof rec, out, sizeof out, nullptr),
      ZARN_ERR_ARGUMENT);
  std::memset(&back, 0x5A, sizeof back);
  EXPECT_EQ(zarn_checked_decode(nullptr, kReq, 0x01, wire, sizeof wire, &back, sizeof back),
            ZARN_ERR_ARGUMENT);
  EXPECT_EQ(back.a, 0) << "the record is cleared first, as zarn_decode does";
  EXPECT_EQ(zarn_checked_decode(checked.get(), kReq, 0x01, wire, sizeof wire, nullptr, 6),
            ZARN_ERR_ARGUMENT);
  EXPECT_EQ(zarn_checked_decode(checked.get(), kReq, 0x01, nullptr, 4, &back, sizeof back),
            ZARN_ERR_ARGUMENT);
}

}  // namespace
