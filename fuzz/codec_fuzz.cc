// SPDX-License-Identifier: Apache-2.0
// Property: for every message and kind of the notifier service, and for message ids and kinds it
// does not have, the framework's decoder reads nothing past its input and writes nothing outside
// the record; it leaves every text terminated within its field and every byte that belongs to
// no field zero; what it refuses gets a malformed, unknown-message or argument code and an
// all-zero record; and a record it accepts encodes again (no longer than the input and than the
// message's largest size, into a buffer of exactly that size) and decodes to the same record.
// All of it holds for both forms of the codec, the functions that check the definition on every
// call and the checked form built once from the service, which give the same codes, records and
// bytes.
//
// Input: a selector byte, then the wire bytes. Selector % 10 below 9 picks one of the nine
// messages; 9 takes the kind from the next byte and the message id from the four after it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "servreg_notif_v01.h"
#include "support.h"
#include "zarn/zarn_codec.h"
#include "zarn_checked.h"

namespace {

using vesk_fuzz::GuardedRecord;

constexpr int kNone = -1;
constexpr size_t kTextField = SERVREG_NOTIF_NAME_LENGTH_V01 + 1;

// The records as the definition lays them out.
struct Message {
  uint32_t kind;
  uint32_t msg_id;
  uint32_t record_size;
  uint32_t max_wire_len;
  int text;      // offset of the service name
  int presence;  // offset of the optional state's presence byte; the state lies at 12
  // Bytes that no field owns: alignment gaps, and the upper halves of the common response's
  // result and error, which travel as 16 bits.
  uint8_t zero_count;
  uint8_t zeros[7];
};

const Message kMessages[] = {
    {ZARN_KIND_REQUEST, 0x20, 66, 71, 1, kNone, 0, {}},
    {ZARN_KIND_RESPONSE, 0x20, 16, 14, kNone, 8, 7, {2, 3, 6, 7, 9, 10, 11}},
    {ZARN_KIND_REQUEST, 0x21, 65, 67, 0, kNone, 0, {}},
    {ZARN_KIND_RESPONSE, 0x21, 16, 14, kNone, 8, 7, {2, 3, 6, 7, 9, 10, 11}},
    {ZARN_KIND_INDICATION, 0x22, 72, 79, 4, kNone, 1, {69}},
    {ZARN_KIND_REQUEST, 0x23, 68, 72, 0, kNone, 1, {65}},
    {ZARN_KIND_RESPONSE, 0x23, 8, 7, kNone, kNone, 4, {2, 3, 6, 7}},
    {ZARN_KIND_REQUEST, 0x24, 65, 67, 0, kNone, 0, {}},
    {ZARN_KIND_RESPONSE, 0x24, 8, 7, kNone, kNone, 4, {2, 3, 6, 7}},
};
constexpr size_t kMessageCount = sizeof(kMessages) / sizeof(kMessages[0]);
constexpr int kStateOffset = 12;

const Message* find(uint32_t kind, uint32_t msg_id) {
  for (const Message& m : kMessages) {
    if (m.kind == kind && m.msg_id == msg_id) return &m;
  }
  return nullptr;
}

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

zarn_idl_service_object* service() { return &servreg_notif_zarn_idl_service_object_v01; }

// Built once, as a client builds it when it is set up; only read afterwards.
const zarn_checked_service* checked() {
  static const zarn_checked_service* const form = [] {
    zarn_checked_service* f = nullptr;
    FUZZ_CHECK(zarn_checked_build(service(), &f) == ZARN_NO_ERR, "the checked form builds");
    return f;
  }();
  return form;
}

// Checks what a successful decode left in the record, then the round trip.
void check_accepted(const Message& m, uint8_t* rec, uint32_t wire_len) {
  if (m.text != kNone) {
    FUZZ_CHECK(memchr(rec + m.text, 0, kTextField) != nullptr, "text terminated in its field");
  }
  if (m.presence != kNone) {
    FUZZ_CHECK(rec[m.presence] <= 1, "presence byte is 0 or 1");
    if (rec[m.presence] == 0) {
      FUZZ_CHECK(all_zero(rec + kStateOffset, 4), "an absent optional value stays 0");
    }
  }
  for (uint8_t i = 0; i < m.zero_count; ++i) {
    FUZZ_CHECK(rec[m.zeros[i]] == 0, "a byte of no field stays 0");
  }

  uint32_t sized = 0;
  FUZZ_CHECK(zarn_encode(service(), m.kind, m.msg_id, rec, m.record_size, nullptr, 0, &sized) ==
                 ZARN_NO_ERR,
             "an accepted record encodes");
  uint32_t checked_sized = 0;
  FUZZ_CHECK(zarn_checked_encode(checked(), m.kind, m.msg_id, rec, m.record_size, nullptr, 0,
                                 &checked_sized) == ZARN_NO_ERR &&
                 checked_sized == sized,
             "the checked form sizes it alike");
  FUZZ_CHECK(sized <= m.max_wire_len, "re-encoding within max_wire_len");
  FUZZ_CHECK(sized <= wire_len, "re-encoding no longer than what was decoded");
  GuardedRecord out(sized);
  uint32_t out_len = 0;
  FUZZ_CHECK(zarn_encode(service(), m.kind, m.msg_id, rec, m.record_size, out.data(), sized,
                         &out_len) == ZARN_NO_ERR,
             "encodes into a buffer of exactly its size");
  FUZZ_CHECK(out_len == sized, "sizing and encoding agree");
  FUZZ_CHECK(out.guards_intact(), "the encoder writes only its buffer");
  GuardedRecord checked_out(sized);
  uint32_t checked_len = 0;
  FUZZ_CHECK(zarn_checked_encode(checked(), m.kind, m.msg_id, rec, m.record_size,
                                 checked_out.data(), sized, &checked_len) == ZARN_NO_ERR &&
                 checked_len == out_len,
             "the checked form encodes into the same room");
  FUZZ_CHECK(memcmp(checked_out.data(), out.data(), out_len) == 0,
             "the checked form writes the same bytes");
  FUZZ_CHECK(checked_out.guards_intact(), "the checked form writes only its buffer");

  GuardedRecord again(m.record_size);
  FUZZ_CHECK(zarn_decode(service(), m.kind, m.msg_id, out.data(), out_len, again.data(),
                         m.record_size) == ZARN_NO_ERR,
             "the re-encoding decodes");
  FUZZ_CHECK(memcmp(rec, again.data(), m.record_size) == 0, "the round trip keeps the record");
  FUZZ_CHECK(again.guards_intact(), "the decoder writes only the record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0] % (kMessageCount + 1);
  ++data;
  --size;

  uint32_t kind;
  uint32_t msg_id;
  if (selector < kMessageCount) {
    kind = kMessages[selector].kind;
    msg_id = kMessages[selector].msg_id;
  } else {
    if (size < 5) return 0;
    kind = data[0] & 3u;  // 3 is no kind at all
    msg_id = static_cast<uint32_t>(data[1] | (data[2] << 8) | (data[3] << 16)) |
             (static_cast<uint32_t>(data[4]) << 24);
    data += 5;
    size -= 5;
  }
  const Message* known = find(kind, msg_id);
  // A message the service lacks is decoded into a record of the indication's size.
  const Message m = known != nullptr ? *known : Message{kind, msg_id, 72, 0, kNone, kNone, 0, {}};

  // The wire bytes in an allocation of their own size; no bytes at all arrive as a null pointer.
  const auto wire = vesk_fuzz::exact_copy(data, size);
  const uint32_t wire_len = static_cast<uint32_t>(size);
  GuardedRecord rec(m.record_size);
  memset(rec.data(), 0xEE, m.record_size);  // the decoder must clear what it does not fill
  const int32_t rc = zarn_decode(service(), kind, msg_id, size == 0 ? nullptr : wire.get(),
                                 wire_len, rec.data(), m.record_size);
  FUZZ_CHECK(rec.guards_intact(), "the decoder writes only the record");
  GuardedRecord checked_rec(m.record_size);
  memset(checked_rec.data(), 0xEE, m.record_size);
  FUZZ_CHECK(zarn_checked_decode(checked(), kind, msg_id, size == 0 ? nullptr : wire.get(),
                                 wire_len, checked_rec.data(), m.record_size) == rc,
             "the checked form decodes alike");
  FUZZ_CHECK(checked_rec.guards_intact(), "the checked form writes only the record");
  FUZZ_CHECK(memcmp(checked_rec.data(), rec.data(), m.record_size) == 0,
             "the checked form fills the same record");

  if (known == nullptr) {
    FUZZ_CHECK(rc == (kind > ZARN_KIND_INDICATION ? ZARN_ERR_ARGUMENT : ZARN_ERR_UNKNOWN_MSG),
               "a message the service lacks is refused as such");
  } else {
    FUZZ_CHECK(rc == ZARN_NO_ERR || rc == ZARN_ERR_MALFORMED, "malformed or decoded");
  }
  if (rc != ZARN_NO_ERR) {
    FUZZ_CHECK(all_zero(rec.data(), m.record_size), "a refused message leaves the record zero");
    return 0;
  }
  check_accepted(m, rec.data(), wire_len);
  return 0;
}
