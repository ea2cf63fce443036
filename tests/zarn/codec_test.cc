// SPDX-License-Identifier: Apache-2.0
// The encoder and decoder against a small service of the test's own, which uses every element
// kind, an optional field and the common response through the common table. Every encode and
// decode runs in both of the codec's forms (both_forms.h), which must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "both_forms.h"
#include "wire_bytes.h"
#include "zarn/zarn_codec.h"
#include "zarn/zarn_error.h"
#include "zarn/zarn_idl.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Records of the test service, laid out as a definition describes them.
struct IntsRec {  // msg 0x01 request
  // Offset 1 is padding, since b needs an even address. The round-trip test reads that byte to see
  // that the decoder clears the whole record and not only its fields.
  uint8_t a;
  uint16_t b;
  uint32_t c;
};
struct NameRec {  // msg 0x02 and 0x03 requests: a text of at most 8 characters
  char name[9];
};
struct RespRec {  // msg 0x01 response, shaped like a register answer
  // Two 32-bit numbers in the record but 16 bits each on the wire, so 8 bytes of record become a
  // 4-byte TLV value.
  zarn_common_resp_v01 resp;
  // Non-zero means state is sent. The definition ties this byte to state, so the two have to keep
  // their distance of 4 bytes.
  uint8_t state_valid;
  uint32_t state;
};
struct IndRec {  // msg 0x22 indication, shaped like the state-change indication
  uint32_t state;
  // Room for 64 characters and the terminator. It ends at offset 68, and a padding byte at 69 puts
  // txn at 70.
  char name[65];
  uint16_t txn;
};
// The definitions give offsets as plain numbers, so a record laid out differently would have the
// codec read and write the wrong bytes. These assertions stop the build instead; a change to a
// record needs the same change in its definition.
static_assert(sizeof(IntsRec) == 8 && offsetof(IntsRec, b) == 2 && offsetof(IntsRec, c) == 4);
static_assert(sizeof(NameRec) == 9);
static_assert(sizeof(RespRec) == 16 && offsetof(RespRec, state_valid) == 8 &&
              offsetof(RespRec, state) == 12);
static_assert(sizeof(IndRec) == 72 && offsetof(IndRec, name) == 4 && offsetof(IndRec, txn) == 70);

constexpr uint8_t kIntsDef[] = {0x01, 0x00, 0x00, 0x02, 0x01, 0x02, 0x83, 0x02, 0x04};
constexpr uint8_t kNameDef[] = {0x81, 0x56, 0x00, 0x08};
constexpr uint8_t kRespDef[] = {0x02, 0x07, 0x00, 0x00, 0x01, 0xC4, 0x10, 0x02, 0x0C};
constexpr uint8_t kIndDef[] = {0x01, 0x02, 0x00, 0x02, 0x56, 0x04, 0x40, 0x83, 0x01, 0x46};

// The id tables refer to these entries by index, so their order matters: 0 and 1 are requests, 2
// is the response and 3 the indication.
constexpr zarn_idl_msg_table_entry kMsgs[] = {
    {sizeof(IntsRec), 0, kIntsDef},
    {sizeof(NameRec), 0, kNameDef},
    {sizeof(RespRec), 0, kRespDef},
    {sizeof(IndRec), 0, kIndDef},
};
// 0x03 is the 0x02 record with a max_wire_len one byte short of a full text.
constexpr zarn_idl_msg_id_entry kReqIds[] = {{0x01, 0, 16}, {0x02, 1, 11}, {0x03, 1, 10}};
// The optional field is counted in: 3 + 4 bytes for the common response and 3 + 4 for state make
// 14.
constexpr zarn_idl_msg_id_entry kRespIds[] = {{0x01, 2, 14}};
// A TLV costs a 3-byte header plus its value, so a full indication takes (3 + 4) + (3 + 64) + (3 +
// 2) = 79 bytes.
constexpr zarn_idl_msg_id_entry kIndIds[] = {{0x22, 3, 79}};

// Declared ahead of its definition because the table and its reference list point at each other:
// entry 0 of kRefTables is kTable itself, and kTable holds kRefTables.
extern const zarn_idl_type_table_object kTable;
const zarn_idl_type_table_object* const kRefTables[] = {&kTable,
                                                        &common_zarn_idl_type_table_object_v01};
// The reference count is 1 although the list has two entries: the table's own entry 0 is not
// counted, so indexes 0 and 1 are both valid.
const zarn_idl_type_table_object kTable = {0, 4, 1, {}, nullptr, kMsgs, kRefTables, nullptr};
// The counts {3, 1, 1} must match the lengths of the three id tables that follow, in the order
// request, response, indication.
const zarn_idl_service_object kService = {
    6, 1, 0x77, 79, {3, 1, 1}, 0, {kReqIds, kRespIds, kIndIds}, &kTable, 0, 0, nullptr};

// Wire bytes in a heap block of exactly their size, so that a read past the end is caught by
// the address sanitizer.
class Wire {
 public:
  explicit Wire(const Bytes& b)
      : len_(static_cast<uint32_t>(b.size())), data_(new uint8_t[b.size()]) {
    // The data() of an empty vector may be null, which memcpy must not be given even for zero
    // bytes.
    if (!b.empty()) std::memcpy(data_.get(), b.data(), b.size());
  }
  // An empty message is passed as a null pointer with length 0, so the tests that decode nothing
  // also cover a null wire pointer.
  const uint8_t* data() const { return len_ == 0 ? nullptr : data_.get(); }
  uint32_t len() const { return len_; }

 private:
  uint32_t len_;
  std::unique_ptr<uint8_t[]> data_;
};

// Sized once, then filled: appending the value to a three-byte vector made from a list is
// correct too, but gcc 12 at -O3 takes the empty tail move of that insert for a copy past the
// third byte (a false -Warray-bounds) and fails a Release build.
using test_wire::tlv;
// Builds the value from the string's own length and not up to a NUL, so a text such as "ab\0cd"
// goes out with all 5 bytes and can serve as bad input.
Bytes text_tlv(uint8_t type, const std::string& s) { return tlv(type, Bytes(s.begin(), s.end())); }
// Takes the left side by value, so chains such as kState + kName leave the shared constants
// unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The TLVs of a well-formed indication: state 0x1FFFFFFF, name "abc", transaction 0x0102.
const Bytes kState = tlv(0x01, {0xFF, 0xFF, 0xFF, 0x1F});
const Bytes kName = text_tlv(0x02, "abc");
const Bytes kTxn = tlv(0x03, {0x02, 0x01});
// Initialised at run time from the three constants above, which works because objects in one
// source file are initialised in the order they are defined. The result is 7 + 6 + 5 = 18 bytes.
const Bytes kGoodInd = kState + kName + kTxn;

// Copies the bytes into a block of their exact size for the length of the call, then decodes with
// both forms. The caller gives the record length itself, so a test can pass a wrong one.
int32_t decode(uint32_t kind, uint32_t msg_id, const Bytes& bytes, void* rec, uint32_t len) {
  Wire w(bytes);
  return both_forms::decode(&kService, kind, msg_id, w.data(), w.len(), rec, len);
}

// The same for a service that a test builds for itself; the message is taken to be request 0x01.
int32_t decode_with(const zarn_idl_service_object& service, const Bytes& bytes, void* rec,
                    uint32_t len) {
  Wire w(bytes);
  return both_forms::decode(&service, ZARN_KIND_REQUEST, 0x01, w.data(), w.len(), rec, len);
}

// Passes the record's true size, so it suits only tests of well-formed calls; those that need
// another length or capacity call both_forms::encode directly. On failure *out keeps its old
// content.
template <typename Rec>
int32_t encode(uint32_t kind, uint32_t msg_id, const Rec& rec, Bytes* out) {
  // More than the 79 bytes of the longest message in kService, so the capacity is not what makes
  // an encode fail here.
  uint8_t buf[256];
  uint32_t len = 0;
  int32_t rc = both_forms::encode(&kService, kind, msg_id, &rec, sizeof rec, buf, sizeof buf, &len);
  if (rc == ZARN_NO_ERR) out->assign(buf, buf + len);
  return rc;
}

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

TEST(CodecRoundTrip, IntegersAreLittleEndianAtTheirWidth) {
  // Each byte of a value differs from its neighbours, so a swapped byte order or a wrong width
  // changes the expected bytes: 0x1234 has to come out as 34 12.
  const IntsRec rec = {0xAA, 0x1234, 0x89ABCDEF};
  Bytes wire;
  ASSERT_EQ(encode(ZARN_KIND_REQUEST, 0x01, rec, &wire), ZARN_NO_ERR);
  EXPECT_EQ(wire,
            tlv(0x01, {0xAA}) + tlv(0x02, {0x34, 0x12}) + tlv(0x03, {0xEF, 0xCD, 0xAB, 0x89}));

  IntsRec back;
  // Filled with a non-zero pattern first, so a zero found after the decode was written by the
  // decoder and was not there by chance.
  std::memset(&back, 0x5A, sizeof back);
  ASSERT_EQ(decode(ZARN_KIND_REQUEST, 0x01, wire, &back, sizeof back), ZARN_NO_ERR);
  EXPECT_EQ(back.a, 0xAA);
  EXPECT_EQ(back.b, 0x1234);
  EXPECT_EQ(back.c, 0x89ABCDEFu);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&back)[1], 0) << "the gap is zero-filled";
}

TEST(CodecRoundTrip, TextAtItsMaximumAndShorter) {
  for (const std::string name : {"", "a", "abcdefg", "abcdefgh"}) {
    SCOPED_TRACE("name \"" + name + "\"");
    NameRec rec{};
    // Copies no terminator; the value-initialised record already has it. With "abcdefgh" the 8
    // characters fill name[0] to name[7], and name[8] stays zero.
    std::memcpy(rec.name, name.data(), name.size());
    Bytes wire;
    ASSERT_EQ(encode(ZARN_KIND_REQUEST, 0x02, rec, &wire), ZARN_NO_ERR);
    EXPECT_EQ(wire, text_tlv(0x01, name)) << "characters only, without the terminator";

    NameRec back;
    std::memset(&back, 'z', sizeof back);
    ASSERT_EQ(decode(ZARN_KIND_REQUEST, 0x02, wire, &back, sizeof back), ZARN_NO_ERR);
    EXPECT_EQ(std::string(back.name), name);
    // Checks the whole rest of the field and not only the terminator: for "a" the 8 bytes from
    // offset 1 must be zero, with none of the 'z' filling left.
    EXPECT_TRUE(all_zero(reinterpret_cast<uint8_t*>(back.name) + name.size(), 9 - name.size()));
  }
}

TEST(CodecRoundTrip, CommonResponseThroughTheCommonTable) {
  RespRec rec{};
  // The result's two bytes differ, to show their order. The error has its top bit set, so a
  // decoder that extended the sign would give 0xFFFFFFFF and fail below.
  rec.resp = {0x0201, 0xFFFF};
  Bytes wire;
  ASSERT_EQ(encode(ZARN_KIND_RESPONSE, 0x01, rec, &wire), ZARN_NO_ERR);
  EXPECT_EQ(wire, tlv(0x02, {0x01, 0x02, 0xFF, 0xFF})) << "result then error, 16-bit each";

  RespRec back;
  std::memset(&back, 0x5A, sizeof back);
  ASSERT_EQ(decode(ZARN_KIND_RESPONSE, 0x01, wire, &back, sizeof back), ZARN_NO_ERR);
  EXPECT_EQ(back.resp.result, 0x0201u);
  EXPECT_EQ(back.resp.error, 0xFFFFu) << "the upper half of the 32-bit field stays zero";
  // No TLV came for the optional field, so both the presence byte and the value must read zero in
  // place of the 0x5A filling.
  EXPECT_EQ(back.state_valid, 0);
  EXPECT_EQ(back.state, 0u);
}

TEST(CodecRoundTrip, OptionalFieldFollowsItsPresenceByte) {
  struct Case {
    const char* why;
    uint8_t valid;
    Bytes wire;
    uint8_t valid_back;
  };
  const Bytes resp = tlv(0x02, {1, 0, 69, 0});
  const Case cases[] = {
      {"present", 1, resp + tlv(0x10, {0xFF, 0xFF, 0xFF, 0x0F}), 1},
      {"any non-zero presence byte sends it", 7, resp + tlv(0x10, {0xFF, 0xFF, 0xFF, 0x0F}), 1},
      {"absent: not sent although the value is set", 0, resp, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RespRec rec{};
    rec.resp = {1, 69};
    rec.state_valid = c.valid;
    // Set in every case, the absent one too, so that only the presence byte can decide whether the
    // TLV is sent.
    rec.state = 0x0FFFFFFF;
    Bytes wire;
    ASSERT_EQ(encode(ZARN_KIND_RESPONSE, 0x01, rec, &wire), ZARN_NO_ERR);
    EXPECT_EQ(wire, c.wire);

    RespRec back;
    std::memset(&back, 0x5A, sizeof back);
    ASSERT_EQ(decode(ZARN_KIND_RESPONSE, 0x01, wire, &back, sizeof back), ZARN_NO_ERR);
    EXPECT_EQ(back.resp.result, 1u);
    EXPECT_EQ(back.resp.error, 69u);
    // The presence byte does not survive a round trip unchanged: 7 is sent like 1 and comes back
    // as 1, because the wire carries only the TLV and not the byte.
    EXPECT_EQ(back.state_valid, c.valid_back);
    EXPECT_EQ(back.state, c.valid_back != 0 ? 0x0FFFFFFFu : 0u);
  }
}

TEST(CodecRoundTrip, FullIndicationTakesItsMaxWireLen) {
  IndRec rec{};
  rec.state = 0x1FFFFFFF;
  // Fills the 64 characters and leaves name[64] zero; one more would make the text unterminated
  // and the encode would be refused.
  std::memset(rec.name, 'n', 64);
  rec.txn = 0xBEEF;
  uint32_t size = 0;
  // A null buffer with capacity 0 asks for the length alone. A real buffer with capacity 0 is
  // refused as too long instead, which RefusesWhatTheMessageCannotCarry covers.
  ASSERT_EQ(both_forms::encode(&kService, ZARN_KIND_INDICATION, 0x22, &rec, sizeof rec, nullptr, 0,
                               &size),
            ZARN_NO_ERR)
      << "sizing without a buffer";
  EXPECT_EQ(size, 79u);

  Bytes wire;
  ASSERT_EQ(encode(ZARN_KIND_INDICATION, 0x22, rec, &wire), ZARN_NO_ERR);
  EXPECT_EQ(wire, kState + text_tlv(0x02, std::string(64, 'n')) + tlv(0x03, {0xEF, 0xBE}));

  IndRec back;
  std::memset(&back, 0x5A, sizeof back);
  ASSERT_EQ(decode(ZARN_KIND_INDICATION, 0x22, wire, &back, sizeof back), ZARN_NO_ERR);
  EXPECT_EQ(back.state, 0x1FFFFFFFu);
  EXPECT_EQ(std::string(back.name), std::string(64, 'n'));
  EXPECT_EQ(back.name[64], '\0');
  EXPECT_EQ(back.txn, 0xBEEF);
}

TEST(CodecDecode, AcceptsAnyOrderAndSkipsUnknownTlvs) {
  // No definition in this service has a TLV of type 0x7F. Its length is correct, which the decoder
  // needs to step over it to the next TLV.
  const Bytes unknown = tlv(0x7F, {1, 2, 3, 4, 5});
  struct Case {
    const char* why;
    Bytes wire;
  };
  const Case cases[] = {
      {"reverse order", kTxn + kName + kState},
      {"unknown first", unknown + kGoodInd},
      {"unknown between", kState + unknown + kName + tlv(0x04, {}) + kTxn},
      {"unknown last, empty", kGoodInd + tlv(0x99, {})},
      {"unknown type reused by the optional field of another message", kGoodInd + tlv(0x10, {1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Left uninitialised on purpose: decode has to fill the whole record, whatever order the TLVs
    // come in.
    IndRec rec;
    ASSERT_EQ(decode(ZARN_KIND_INDICATION, 0x22, c.wire, &rec, sizeof rec), ZARN_NO_ERR);
    EXPECT_EQ(rec.state, 0x1FFFFFFFu);
    EXPECT_STREQ(rec.name, "abc");
    EXPECT_EQ(rec.txn, 0x0102);
  }
}

TEST(CodecDecode, RejectsHostileInputAndLeavesRecordZero) {
  struct Case {
    const char* why;
    uint32_t kind;
    uint32_t msg_id;
    Bytes wire;
    // The true size is 72 for the indication and 16 for the response; the two cases with 71 and 73
    // test the size check itself.
    uint32_t record_len;
    int32_t expected;
  };
  const uint32_t kInd = ZARN_KIND_INDICATION;
  const uint32_t kResp = ZARN_KIND_RESPONSE;
  // Cases that append to kGoodInd keep every mandatory TLV, so the added bytes alone cause the
  // refusal. Broken wire bytes give ZARN_ERR_MALFORMED, a wrong record size or kind
  // ZARN_ERR_ARGUMENT, and an id that the kind lacks ZARN_ERR_UNKNOWN_MSG. The id 0x10022 would
  // pass for 0x22 if it were cut to 16 bits. In "length past the end" the TLV announces 2 bytes
  // and only 1 follows.
  const Case cases[] = {
      {"header cut short", kInd, 0x22, kGoodInd + Bytes{0x01, 0x04}, 72, ZARN_ERR_MALFORMED},
      {"a lone type byte", kInd, 0x22, kGoodInd + Bytes{0x05}, 72, ZARN_ERR_MALFORMED},
      {"length past the end", kInd, 0x22, kState + kName + Bytes{0x03, 0x02, 0x00, 0x01}, 72,
       ZARN_ERR_MALFORMED},
      {"unknown TLV whose length runs past the end", kInd, 0x22,
       kGoodInd + Bytes{0x7F, 0xFF, 0xFF, 0}, 72, ZARN_ERR_MALFORMED},
      {"text longer than its maximum", kInd, 0x22,
       kState + text_tlv(0x02, std::string(65, 'x')) + kTxn, 72, ZARN_ERR_MALFORMED},
      {"NUL inside the text", kInd, 0x22, kState + text_tlv(0x02, std::string("ab\0cd", 5)) + kTxn,
       72, ZARN_ERR_MALFORMED},
      {"NUL as the text's last byte", kInd, 0x22,
       kState + text_tlv(0x02, std::string("ab\0", 3)) + kTxn, 72, ZARN_ERR_MALFORMED},
      {"4-byte integer of 3 bytes", kInd, 0x22, tlv(0x01, {1, 2, 3}) + kName + kTxn, 72,
       ZARN_ERR_MALFORMED},
      {"4-byte integer of 5 bytes", kInd, 0x22, tlv(0x01, {1, 2, 3, 4, 5}) + kName + kTxn, 72,
       ZARN_ERR_MALFORMED},
      {"2-byte integer of 4 bytes", kInd, 0x22, kState + kName + tlv(0x03, {1, 2, 3, 4}), 72,
       ZARN_ERR_MALFORMED},
      {"common response of 8 bytes (its record size)", kResp, 0x01,
       tlv(0x02, {1, 0, 0, 0, 2, 0, 0, 0}), 16, ZARN_ERR_MALFORMED},
      {"common response of 3 bytes", kResp, 0x01, tlv(0x02, {1, 0, 2}), 16, ZARN_ERR_MALFORMED},
      {"optional integer of wrong length", kResp, 0x01, tlv(0x02, {0, 0, 0, 0}) + tlv(0x10, {1, 2}),
       16, ZARN_ERR_MALFORMED},
      {"mandatory TLV missing", kInd, 0x22, kState + kName, 72, ZARN_ERR_MALFORMED},
      {"empty message", kInd, 0x22, {}, 72, ZARN_ERR_MALFORMED},
      {"only the optional TLV", kResp, 0x01, tlv(0x10, {1, 2, 3, 4}), 16, ZARN_ERR_MALFORMED},
      {"duplicate TLV", kInd, 0x22, kGoodInd + kState, 72, ZARN_ERR_MALFORMED},
      {"duplicate optional TLV", kResp, 0x01,
       tlv(0x02, {0, 0, 0, 0}) + tlv(0x10, {1, 2, 3, 4}) + tlv(0x10, {1, 2, 3, 4}), 16,
       ZARN_ERR_MALFORMED},
      {"record one byte short", kInd, 0x22, kGoodInd, 71, ZARN_ERR_ARGUMENT},
      {"record one byte long", kInd, 0x22, kGoodInd, 73, ZARN_ERR_ARGUMENT},
      {"unknown message id", kInd, 0x23, kGoodInd, 72, ZARN_ERR_UNKNOWN_MSG},
      {"message id of another kind", kInd, 0x01, kGoodInd, 72, ZARN_ERR_UNKNOWN_MSG},
      {"indication id as a response", kResp, 0x22, kGoodInd, 72, ZARN_ERR_UNKNOWN_MSG},
      {"message id beyond 16 bits", kInd, 0x10022, kGoodInd, 72, ZARN_ERR_UNKNOWN_MSG},
      {"no such kind", 3, 0x22, kGoodInd, 72, ZARN_ERR_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Larger than the longest record_len of 73, so the byte just behind the record can always be
    // read back.
    uint8_t buf[128];
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(decode(c.kind, c.msg_id, c.wire, buf, c.record_len), c.expected);
    // Holds for the wrong sizes as well: with a record_len of 73, all 73 bytes are cleared before
    // the refusal, and byte 73 keeps its 0xEE.
    EXPECT_TRUE(all_zero(buf, c.record_len)) << "a failed decode leaves the record zero";
    EXPECT_EQ(buf[c.record_len], 0xEE) << "nothing is written past the record";
  }
}

// Every cut and every single-byte change of a good indication either decodes, with the text
// terminated, or is refused with the record zero; nothing reads past the bytes given.
TEST(CodecDecode, EveryCutAndByteChangeIsSafe) {
  IndRec full{};
  full.state = 7;
  std::memset(full.name, 'q', 64);
  Bytes good;
  ASSERT_EQ(encode(ZARN_KIND_INDICATION, 0x22, full, &good), ZARN_NO_ERR);
  // No cut can succeed, since all three TLVs are mandatory. A cut at 7 or 74 falls between TLVs
  // and leaves out whole ones; any other cut above 0 splits a TLV.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    IndRec rec;
    EXPECT_EQ(decode(ZARN_KIND_INDICATION, 0x22, Bytes(good.begin(), good.begin() + cut), &rec,
                     sizeof rec),
              ZARN_ERR_MALFORMED)
        << "cut at " << cut;
  }
  // Tries 79 positions with 256 values each. One value per position is the original byte, so some
  // of these decodes must succeed and both branches below are reached.
  for (size_t at = 0; at < good.size(); ++at) {
    for (unsigned v = 0; v < 256; ++v) {
      Bytes changed = good;
      changed[at] = static_cast<uint8_t>(v);
      uint8_t buf[sizeof(IndRec) + 1];
      buf[sizeof(IndRec)] = 0xEE;
      const int32_t rc = decode(ZARN_KIND_INDICATION, 0x22, changed, buf, sizeof(IndRec));
      // An argument error would be wrong here, since only the wire bytes change. The assertions in
      // this loop stop at the first failure, which names the position and value.
      ASSERT_TRUE(rc == ZARN_NO_ERR || rc == ZARN_ERR_MALFORMED) << at << " " << v << " " << rc;
      if (rc == ZARN_NO_ERR) {
        // Searches the 65 bytes of the field only, so a terminator that happened to stand further
        // on does not count.
        ASSERT_NE(std::memchr(buf + offsetof(IndRec, name), 0, 65), nullptr) << at << " " << v;
      } else {
        ASSERT_TRUE(all_zero(buf, sizeof(IndRec))) << at << " " << v;
      }
      ASSERT_EQ(buf[sizeof(IndRec)], 0xEE);
    }
  }
}

TEST(CodecEncode, RefusesWhatTheMessageCannotCarry) {
  NameRec unterminated;
  // Overwrites all 9 bytes, the terminator's place included, so no end of the text can be found
  // inside the field.
  std::memset(unterminated.name, 'x', sizeof unterminated.name);
  NameRec full{};
  std::memset(full.name, 'x', 8);
  RespRec big_result{};
  // The smallest value that does not fit in 16 bits. Cut to 16 bits it would go out as 0, so it
  // has to be refused and not shortened.
  big_result.resp.result = 0x10000;
  RespRec big_error{};
  big_error.resp.error = 0xFFFFFFFF;
  IndRec ind{};

  struct Case {
    const char* why;
    uint32_t kind;
    uint32_t msg_id;
    const void* rec;
    uint32_t rec_len;
    uint32_t out_cap;
    int32_t expected;
  };
  const uint32_t kReq = ZARN_KIND_REQUEST;
  // The full name needs 3 + 8 = 11 bytes. That is one more than the max_wire_len of message 0x03
  // and one more than the out_cap of 10 given with 0x02, so each limit is missed by a single byte.
  const Case cases[] = {
      {"text not terminated within its field", kReq, 0x02, &unterminated, 9, 64, ZARN_ERR_ARGUMENT},
      {"result above 16 bits", ZARN_KIND_RESPONSE, 0x01, &big_result, 16, 64, ZARN_ERR_ARGUMENT},
      {"error above 16 bits", ZARN_KIND_RESPONSE, 0x01, &big_error, 16, 64, ZARN_ERR_ARGUMENT},
      {"longer than max_wire_len", kReq, 0x03, &full, 9, 64, ZARN_ERR_TOO_LONG},
      {"longer than out_cap", kReq, 0x02, &full, 9, 10, ZARN_ERR_TOO_LONG},
      {"no room at all", ZARN_KIND_INDICATION, 0x22, &ind, 72, 0, ZARN_ERR_TOO_LONG},
      {"record size wrong", kReq, 0x02, &full, 8, 64, ZARN_ERR_ARGUMENT},
      {"unknown message id", kReq, 0x04, &full, 9, 64, ZARN_ERR_UNKNOWN_MSG},
      {"no such kind", 3, 0x02, &full, 9, 64, ZARN_ERR_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    uint8_t out[64];
    std::memset(out, 0xEE, sizeof out);
    // An arbitrary value that no encode here would give as a length, so a write to it on failure
    // shows up.
    uint32_t len = 12345;
    EXPECT_EQ(
        both_forms::encode(&kService, c.kind, c.msg_id, c.rec, c.rec_len, out, c.out_cap, &len),
        c.expected);
    EXPECT_EQ(len, 12345u) << "the length is written only on success";
    EXPECT_EQ(out[0], 0xEE) << "nothing is written on failure";
  }
}

TEST(CodecEncode, FitsExactlyAtItsLimits) {
  NameRec seven{};
  std::memcpy(seven.name, "1234567", 7);
  NameRec eight{};
  std::memcpy(eight.name, "12345678", 8);
  struct Case {
    const char* why;
    uint32_t msg_id;
    const NameRec* rec;
    uint32_t out_cap;
  };
  // Eight characters take 3 + 8 = 11 bytes and seven take 10. Both lengths equal their out_cap,
  // and in the second case also the message's own max_wire_len.
  const Case cases[] = {
      {"out_cap equal to the length", 0x02, &eight, 11},
      {"length equal to max_wire_len", 0x03, &seven, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // One byte more than the larger out_cap, so out[c.out_cap] exists in both cases.
    uint8_t out[12];
    std::memset(out, 0xEE, sizeof out);
    uint32_t len = 0;
    ASSERT_EQ(both_forms::encode(&kService, ZARN_KIND_REQUEST, c.msg_id, c.rec, sizeof(NameRec),
                                 out, c.out_cap, &len),
              ZARN_NO_ERR);
    EXPECT_EQ(len, c.out_cap);
    EXPECT_EQ(out[c.out_cap], 0xEE) << "nothing past the encoding";
  }
}

// A message of mandatory integers and one text, the shape of every request a client sends, with
// integers of each width on both sides of the text: every text length, an unterminated text, and
// every room from none to more than the encoding needs, in both forms.
TEST(CodecEncode, IntegersAroundATextAtEveryLengthAndRoom) {
  struct AroundRec {
    uint16_t a;
    uint8_t b;
    char name[5];
    uint32_t c;
    uint8_t d;
  };
  // The name starts at the odd offset 3 and c follows at 8 without a gap. Three padding bytes
  // behind d make up the 16.
  static_assert(sizeof(AroundRec) == 16 && offsetof(AroundRec, name) == 3 &&
                offsetof(AroundRec, c) == 8 && offsetof(AroundRec, d) == 12);
  const uint8_t def[] = {
      0x01, ZARN_ELEM_U16,  0,      // TLV 1: a
      0x02, ZARN_ELEM_U8,   2,      // TLV 2: b
      0x03, ZARN_ELEM_TEXT, 3,  4,  // TLV 3: name, of at most 4 characters
      0x04, ZARN_ELEM_U32,  8,      // TLV 4: c
      0x85, ZARN_ELEM_U8,   12,     // last, TLV 5: d
  };
  const zarn_idl_msg_table_entry msgs[] = {{sizeof(AroundRec), 0, def}};
  // The sum is 5 + 4 + (3 + 4) + 7 + 4 = 27 bytes.
  const zarn_idl_msg_id_entry ids[] = {{0x01, 0, 27}};  // the text at its maximum
  // The table needs the list's address and the list needs the table's, so the list starts out null
  // and is filled in once the table exists, before any call uses the service.
  const zarn_idl_type_table_object* refs[1] = {};
  const zarn_idl_type_table_object table = {0, 1, 0, {}, nullptr, msgs, refs, nullptr};
  refs[0] = &table;
  const zarn_idl_service_object service = {
      6, 1, 1, 27, {1, 0, 0}, 0, {ids, nullptr, nullptr}, &table, 0, 0, nullptr};

  // Goes one past the 4 characters allowed: at n = 5 the whole field is 'x' and there is no
  // terminator.
  for (size_t n = 0; n <= sizeof(AroundRec::name); ++n) {
    const bool terminated = n < sizeof(AroundRec::name);
    SCOPED_TRACE(terminated ? "text of " + std::to_string(n) : std::string("unterminated text"));
    AroundRec rec{};
    rec.a = 0x1234;
    rec.b = 0x56;
    std::memset(rec.name, 'x', n);
    rec.c = 0x89ABCDEF;
    rec.d = 0x7F;
    const Bytes expected = tlv(0x01, {0x34, 0x12}) + tlv(0x02, {0x56}) +
                           text_tlv(0x03, std::string(n, 'x')) +
                           tlv(0x04, {0xEF, 0xCD, 0xAB, 0x89}) + tlv(0x05, {0x7F});
    // A text of n characters makes 23 + n bytes, so for n = 4 the capacity runs from 0 to 28, from
    // no room to one byte more than is needed. The 32-byte buffer covers that and the byte behind
    // it.
    for (uint32_t cap = 0; cap <= expected.size() + 1; ++cap) {
      SCOPED_TRACE("out_cap " + std::to_string(cap));
      uint8_t out[32];
      std::memset(out, 0xEE, sizeof out);
      uint32_t len = 12345;
      const int32_t rc =
          both_forms::encode(&service, ZARN_KIND_REQUEST, 0x01, &rec, sizeof rec, out, cap, &len);
      // Comes before the comparison with the length because the unterminated text is an argument
      // error at every capacity, even 0, where a good text would be too long.
      if (!terminated) {
        EXPECT_EQ(rc, ZARN_ERR_ARGUMENT);
      } else if (cap < expected.size()) {
        EXPECT_EQ(rc, ZARN_ERR_TOO_LONG);
      } else {
        ASSERT_EQ(rc, ZARN_NO_ERR);
        EXPECT_EQ(Bytes(out, out + len), expected);
        EXPECT_EQ(out[len], 0xEE) << "nothing past the encoding";
        // Skips the two checks below, which hold for refused encodes only.
        continue;
      }
      EXPECT_EQ(len, 12345u) << "the length is written only on success";
      EXPECT_EQ(out[0], 0xEE) << "nothing is written on failure";
    }
  }
}

TEST(CodecFind, NamesTheEntryOfThatKindOnly) {
  const zarn_idl_msg_id_entry* id = nullptr;
  const zarn_idl_msg_table_entry* msg = nullptr;
  ASSERT_EQ(zarn_codec_find(&kService, ZARN_KIND_REQUEST, 0x03, &id, &msg), ZARN_NO_ERR);
  // Compares addresses and not contents: the entries found are the service's own. Ids 0x02 and
  // 0x03 share message entry 1, so only the id entry tells them apart.
  EXPECT_EQ(id, &kReqIds[2]);
  EXPECT_EQ(msg, &kMsgs[1]);
  ASSERT_EQ(zarn_codec_find(&kService, ZARN_KIND_RESPONSE, 0x01, &id, &msg), ZARN_NO_ERR);
  EXPECT_EQ(msg, &kMsgs[2]);

  // Cleared because the calls above left a valid pointer in it, which would hide whether the
  // failed lookup wrote anything.
  id = nullptr;
  // 0x02 exists as a request, but ids are looked up within one kind, so as a response it is
  // unknown.
  EXPECT_EQ(zarn_codec_find(&kService, ZARN_KIND_RESPONSE, 0x02, &id, &msg), ZARN_ERR_UNKNOWN_MSG);
  EXPECT_EQ(id, nullptr) << "written only on success";
  EXPECT_EQ(zarn_codec_find(nullptr, ZARN_KIND_REQUEST, 0x01, &id, &msg), ZARN_ERR_ARGUMENT);

  // The checked form finds the same messages, with their sizes, and refuses the same ids.
  const both_forms::Checked checked(&kService);
  ASSERT_EQ(checked.rc(), ZARN_NO_ERR);
  const zarn_checked_msg* found = nullptr;
  ASSERT_EQ(zarn_checked_find(checked.get(), ZARN_KIND_REQUEST, 0x03, &found), ZARN_NO_ERR);
  // Compared by value, since the checked form returns a message of its own type and not a pointer
  // into kMsgs.
  EXPECT_EQ(found->record_size, kMsgs[1].record_size);
  EXPECT_EQ(found->max_wire_len, kReqIds[2].max_wire_len);
  found = nullptr;
  EXPECT_EQ(zarn_checked_find(checked.get(), ZARN_KIND_RESPONSE, 0x02, &found),
            ZARN_ERR_UNKNOWN_MSG);
  EXPECT_EQ(found, nullptr) << "written only on success";
  EXPECT_EQ(zarn_checked_find(checked.get(), 3, 0x01, &found), ZARN_ERR_ARGUMENT);
  EXPECT_EQ(zarn_checked_find(nullptr, ZARN_KIND_REQUEST, 0x01, &found), ZARN_ERR_ARGUMENT);
}

// A definition is trusted, but one that points outside its record or at a type that does not
// exist is still refused instead of followed.
TEST(CodecDefinition, BrokenDefinitionsAreRefused) {
  struct Case {
    const char* why;
    Bytes def;
    uint32_t record_size;
  };
  // Several cases miss by one byte: the 4-byte integer at offset 5 ends at 9 in a record of 8, and
  // a text of 8 characters needs a 9th byte for its terminator. The presence byte is given as a
  // distance back from the value, so 8 back from offset 4 lies before the record, and a distance
  // of 0 is the value itself.
  const Case cases[] = {
      {"integer past the record", {0x81, 0x02, 0x05}, 8},
      {"text past the record", {0x81, 0x56, 0x00, 0x08}, 8},
      {"type past the record", {0x81, 0x07, 0x01, 0x00, 0x01}, 8},
      {"type of the service's own table, which has none", {0x81, 0x07, 0x00, 0x00, 0x00}, 8},
      {"type index beyond the common table", {0x81, 0x07, 0x00, 0x01, 0x01}, 8},
      {"table index beyond ref_table_count", {0x81, 0x07, 0x00, 0x00, 0x02}, 8},
      {"presence byte before the record", {0xC8, 0x10, 0x02, 0x04}, 8},
      {"presence byte on its own value", {0xC0, 0x10, 0x02, 0x04}, 8},
      {"unknown element byte", {0x81, 0x03, 0x00}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const zarn_idl_msg_table_entry msgs[] = {{c.record_size, 0, c.def.data()}};
    // Far above what these definitions could produce, so the length limit cannot be the reason for
    // a refusal.
    const zarn_idl_msg_id_entry ids[] = {{0x01, 0, 200}};
    // A third, valid table stands beyond ref_table_count: the count, not the list, decides.
    const zarn_idl_type_table_object* refs[3] = {};
    const zarn_idl_type_table_object table = {0, 1, 1, {}, nullptr, msgs, refs, nullptr};
    refs[0] = &table;
    refs[1] = &common_zarn_idl_type_table_object_v01;
    refs[2] = &common_zarn_idl_type_table_object_v01;
    const zarn_idl_service_object service = {
        6, 1, 1, 200, {1, 0, 0}, 0, {ids, nullptr, nullptr}, &table, 0, 0, nullptr};
    uint8_t rec[8] = {};
    uint8_t out[64];
    uint32_t len = 0;
    EXPECT_EQ(both_forms::encode(&service, ZARN_KIND_REQUEST, 0x01, rec, c.record_size, out,
                                 sizeof out, &len),
              ZARN_ERR_ARGUMENT);
    // A well-formed TLV, so the expected ZARN_ERR_ARGUMENT can only come from the definition;
    // faulty wire bytes would give ZARN_ERR_MALFORMED.
    const Wire wire(tlv(0x01, {0, 0, 0, 0}));
    EXPECT_EQ(both_forms::decode(&service, ZARN_KIND_REQUEST, 0x01, wire.data(), wire.len(), rec,
                                 c.record_size),
              ZARN_ERR_ARGUMENT);
  }
}

// A type is checked when the definition that refers to it is read, whether or not its TLV
// comes: a type whose members do not fill exactly its wire size would make the decoder read
// past a TLV's value.
TEST(CodecDefinition, BrokenTypesAreRefusedBeforeUse) {
  struct Case {
    const char* why;
    Bytes def;  // nullptr when empty
    uint32_t record_size;
    // The length of the TLV's value, which may differ from the size of the type's record. The
    // members' wire widths have to add up to exactly this.
    uint32_t wire_size;
    int32_t expected;
  };
  // The first case shows that the set-up shared by all of them works, so the others fail through
  // their type alone. A single 4-byte member leaves 2 of 6 bytes unread and overruns a size of 2.
  // At offset 2 it ends at 6, past a type record of 4. A size of 0x10000 does not fit in the two
  // length bytes of a TLV.
  const Case cases[] = {
      {"a well-formed type, for comparison",
       {0x01, 0x12, 0x00, 0x82, 0x01, 0x04},
       8,
       4,
       ZARN_NO_ERR},
      {"members short of the wire size", {0x81, 0x02, 0x00}, 8, 6, ZARN_ERR_ARGUMENT},
      {"members past the wire size", {0x81, 0x02, 0x00}, 8, 2, ZARN_ERR_ARGUMENT},
      {"member past the type's record", {0x81, 0x02, 0x02}, 4, 4, ZARN_ERR_ARGUMENT},
      {"text member", {0x81, 0x56, 0x00, 0x04}, 8, 4, ZARN_ERR_ARGUMENT},
      {"optional member", {0xC4, 0x10, 0x02, 0x04}, 8, 4, ZARN_ERR_ARGUMENT},
      {"nested type", {0x81, 0x07, 0x00, 0x00, 0x00}, 8, 4, ZARN_ERR_ARGUMENT},
      {"wire size beyond a TLV's length", {0x81, 0x02, 0x00}, 8, 0x10000, ZARN_ERR_ARGUMENT},
      {"no definition", {}, 8, 4, ZARN_ERR_ARGUMENT},
  };
  // The message: an optional type at 4, its presence byte at 0, and nothing else.
  const Bytes msg_def = {0xC4, 0x05, 0x07, 0x04, 0x00, 0x00};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const zarn_idl_type_table_entry types[] = {
        {c.record_size, c.wire_size, c.def.empty() ? nullptr : c.def.data()}};
    // The type starts at offset 4 and its record has at most 8 bytes, so 12 holds it in every case
    // and the message itself is never at fault.
    const zarn_idl_msg_table_entry msgs[] = {{12, 0, msg_def.data()}};
    const zarn_idl_msg_id_entry ids[] = {{0x01, 0, 200}};
    const zarn_idl_type_table_object* refs[1] = {};
    const zarn_idl_type_table_object table = {1, 1, 0, {}, types, msgs, refs, nullptr};
    refs[0] = &table;
    const zarn_idl_service_object service = {
        6, 1, 1, 200, {1, 0, 0}, 0, {ids, nullptr, nullptr}, &table, 0, 0, nullptr};

    uint8_t rec[12] = {};  // presence byte 0: the type is not sent
    uint8_t out[64];
    uint32_t len = 0;
    EXPECT_EQ(both_forms::encode(&service, ZARN_KIND_REQUEST, 0x01, rec, sizeof rec, out,
                                 sizeof out, &len),
              c.expected)
        << "type left out";
    // The message's only field is optional, so an empty message is valid and the well-formed type
    // decodes without error.
    const Wire none(Bytes{});
    EXPECT_EQ(both_forms::decode(&service, ZARN_KIND_REQUEST, 0x01, none.data(), none.len(), rec,
                                 sizeof rec),
              c.expected)
        << "no TLV of the type";
    // Has the type's exact wire size where that is small, so the well-formed case decodes. The
    // size of 0x10000 is cut to 16 bytes, as the type is refused before its value matters.
    const Wire sent(tlv(0x05, Bytes(c.wire_size < 16 ? c.wire_size : 16, 0)));
    EXPECT_EQ(both_forms::decode(&service, ZARN_KIND_REQUEST, 0x01, sent.data(), sent.len(), rec,
                                 sizeof rec),
              c.expected)
        << "a TLV of the type";
  }
}

// A definition has room for 64 fields, one bit each: the last of them is as mandatory and as
// protected against repeats as the first, and a 65th field is refused.
TEST(CodecDefinition, SixtyFourFieldsAndNoMore) {
  // Field i: TLV type i, a 1-byte integer at offset i.
  auto definition = [](uint32_t fields) {
    Bytes def;
    for (uint32_t i = 0; i < fields; ++i) {
      // The top bit of a field's first byte ends the definition, so it is set on the last field
      // only. The type has the 6 bits below, which gives field 64 the type 0 again.
      const uint8_t last = i + 1 == fields ? 0x80 : 0x00;
      def.insert(def.end(),
                 {static_cast<uint8_t>(last | (i & 0x3F)), 0x00, static_cast<uint8_t>(i)});
    }
    return def;
  };
  // Fills objects that the caller owns, because the service points to the table, the table to the
  // message and the message to def. All of them have to outlive the calls that use the service.
  auto service_for = [](const Bytes& def, uint32_t record_size, zarn_idl_msg_table_entry* msg,
                        zarn_idl_type_table_object* table, zarn_idl_service_object* service) {
    // Static, since the service keeps a pointer to it after the lambda has returned. The limit of
    // 400 is above the 65 * 4 = 260 bytes of the longest message.
    static const zarn_idl_msg_id_entry kIds[] = {{0x01, 0, 400}};
    *msg = {record_size, 0, def.data()};
    *table = {0, 1, 0, {}, nullptr, msg, nullptr, nullptr};
    *service = {6, 1, 1, 400, {1, 0, 0}, 0, {kIds, nullptr, nullptr}, table, 0, 0, nullptr};
  };

  const Bytes def64 = definition(64);
  zarn_idl_msg_table_entry msg;
  zarn_idl_type_table_object table;
  zarn_idl_service_object service;
  service_for(def64, 64, &msg, &table, &service);
  uint8_t rec[64];
  // Each field gets a value of its own, from 0xC0 up to 0xFF for field 63, so two fields that
  // changed places would be noticed.
  for (uint32_t i = 0; i < 64; ++i) rec[i] = static_cast<uint8_t>(0xC0 + i);
  uint8_t out[400];
  uint32_t len = 0;
  ASSERT_EQ(both_forms::encode(&service, ZARN_KIND_REQUEST, 0x01, rec, 64, out, sizeof out, &len),
            ZARN_NO_ERR);
  // Each field takes a 3-byte header and 1 byte of value, 256 bytes in all.
  ASSERT_EQ(len, 64u * 4);
  const Bytes all(out, out + len);
  EXPECT_EQ(Bytes(all.end() - 4, all.end()), tlv(63, {0xFF}));

  uint8_t back[64];
  ASSERT_EQ(decode_with(service, all, back, 64), ZARN_NO_ERR);
  EXPECT_EQ(Bytes(back, back + 64), Bytes(rec, rec + 64));
  const Bytes without_last(all.begin(), all.end() - 4);
  EXPECT_EQ(decode_with(service, without_last, back, 64), ZARN_ERR_MALFORMED) << "field 63 missing";
  // The repeat comes after a complete message, so nothing is missing and the second TLV 63 alone
  // causes the refusal.
  EXPECT_EQ(decode_with(service, all + tlv(63, {0}), back, 64), ZARN_ERR_MALFORMED)
      << "field 63 twice";

  const Bytes def65 = definition(65);
  // Points the same three objects at the new definition. That takes effect because the helpers
  // build the checked form anew in each call.
  service_for(def65, 65, &msg, &table, &service);
  uint8_t rec65[65] = {};
  EXPECT_EQ(both_forms::encode(&service, ZARN_KIND_REQUEST, 0x01, rec65, 65, out, sizeof out, &len),
            ZARN_ERR_ARGUMENT);
  // These bytes decoded without error under the definition of 64 fields, so the refusal is the
  // definition's, which the argument code confirms.
  EXPECT_EQ(decode_with(service, all, rec65, 65), ZARN_ERR_ARGUMENT);
}

}  // namespace
