// SPDX-License-Identifier: Apache-2.0
// The notifier service definition, read back through the framework's own codec.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "servreg_notif_v01.h"
#include "zarn/zarn_codec.h"

namespace {

// Holds the notifier's service object to fixed numbers and then to the codec's behaviour. The
// first tests read its header, tables and message ids directly; the later ones fill records,
// encode them with zarn_encode and decode the bytes with zarn_decode, so a wrong offset, size or
// length in the tables shows up as a failed or altered round trip. The records start zeroed and
// the decode targets start with a non-zero pattern, so what the decoder writes can be told from
// what was there.
zarn_idl_service_object* const kSvc = &servreg_notif_zarn_idl_service_object_v01;
// 64 characters is the longest name a message carries. The record arrays have a 65th byte, which
// stays zero after copying 64 bytes into a zeroed record.
const std::string k64(64, 'n');

TEST(ServiceObject, AccessorGivesItOnlyForItsExactVersions) {
  struct Case {
    int major, minor, encoding;
    bool found;
  };
  // One number off in any position gives null, also for a newer minor version such as 1.4.
  const Case cases[] = {{1, 3, 6, true},  {1, 3, 5, false}, {1, 2, 6, false},
                        {1, 4, 6, false}, {2, 3, 6, false}, {0, 0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << " enc " << c.encoding);
    EXPECT_EQ(servreg_notif_get_service_object_internal_v01(c.major, c.minor, c.encoding),
              c.found ? kSvc : nullptr);
  }
}

TEST(ServiceObject, HeaderAndTablesAsTheServiceDefinesThem) {
  EXPECT_EQ(kSvc->encoding_version, 6u);
  EXPECT_EQ(kSvc->major_version, 1u);
  EXPECT_EQ(kSvc->minor_version, 3u);
  EXPECT_EQ(kSvc->service_id, 0x42u);
  EXPECT_EQ(kSvc->max_wire_len, 79u);
  EXPECT_EQ(kSvc->parent, nullptr);
  const zarn_idl_type_table_object* t = kSvc->type_table;
  EXPECT_EQ(t->type_count, 0);
  EXPECT_EQ(t->types, nullptr);
  EXPECT_EQ(t->msg_count, 9);
  EXPECT_EQ(t->ref_table_count, 1);
  EXPECT_EQ(t->ref_tables[0], t);
  // The one type reference (00 01) names the common response of the framework's table.
  EXPECT_EQ(t->ref_tables[1], &common_zarn_idl_type_table_object_v01);
  EXPECT_EQ(t->extra_table, nullptr);

  // 0x22 is only an indication; the others are requests and responses, once each.
  const std::vector<uint32_t> expected[3] = {
      {0x20, 0x21, 0x23, 0x24}, {0x20, 0x21, 0x23, 0x24}, {0x22}};
  // The kind indexes the tables; index 2 is indications, the only place where 0x22 is found.
  for (uint32_t kind = 0; kind < 3; ++kind) {
    ASSERT_EQ(kSvc->msg_counts[kind], expected[kind].size());
    for (size_t i = 0; i < expected[kind].size(); ++i) {
      EXPECT_EQ(kSvc->msg_id_tables[kind][i].msg_id, expected[kind][i]);
    }
  }
  const zarn_idl_msg_id_entry* e = nullptr;
  const zarn_idl_msg_table_entry* m = nullptr;
  // An id is known only within its kind: 0x22 exists, but not as a request.
  EXPECT_EQ(zarn_codec_find(kSvc, ZARN_KIND_REQUEST, 0x22, &e, &m), ZARN_ERR_UNKNOWN_MSG);
  EXPECT_EQ(zarn_codec_find(kSvc, ZARN_KIND_INDICATION, 0x20, &e, &m), ZARN_ERR_UNKNOWN_MSG);
}

// Every message filled to its largest form encodes to exactly its max_wire_len and decodes
// back to the same record; its record size is the one the message table gives.
TEST(ServiceObject, LargestMessagesEncodeToTheirMaxWireLengthAndBack) {
  servreg_notif_register_req_v01 reg{};
  reg.enable = 1;
  std::memcpy(reg.service_name, k64.data(), 64);
  servreg_notif_register_resp_v01 state{};
  state.resp = {1, 69};
  // Without this flag the optional state is left out and the response is 7 bytes, not its largest
  // 14.
  state.curr_state_valid = 1;
  state.curr_state = 0x7FFFFFFFu;
  servreg_notif_query_state_req_v01 query{};
  std::memcpy(query.service_name, k64.data(), 64);
  servreg_notif_state_change_ind_v01 ind{};
  ind.curr_state = 0xFFFFFFFFu;
  std::memcpy(ind.service_name, k64.data(), 64);
  ind.transaction_id = 0xFFFF;
  servreg_notif_state_ack_req_v01 ack{};
  std::memcpy(ack.service_name, k64.data(), 64);
  ack.transaction_id = 0x00FF;
  servreg_notif_state_ack_resp_v01 ack_resp{};
  ack_resp.resp = {1, 9};
  servreg_notif_restart_pd_req_v01 restart{};
  std::memcpy(restart.service_name, k64.data(), 64);

  struct Case {
    const char* why;
    uint32_t kind, id;
    const void* rec;
    uint32_t size, max_wire_len;
  };
  // A field takes 3 bytes of type and length plus its value. The state change is 3 + 4 for the
  // state, 3 + 64 for the name and 3 + 2 for the transaction id, 79 in all. Its record is 72: 4
  // for the state, 65 for the name, one byte of padding to align the id, and 2 for the id.
  const Case cases[] = {
      {"register request", ZARN_KIND_REQUEST, 0x20, &reg, 66, 71},
      {"register response", ZARN_KIND_RESPONSE, 0x20, &state, 16, 14},
      {"query request", ZARN_KIND_REQUEST, 0x21, &query, 65, 67},
      {"query response", ZARN_KIND_RESPONSE, 0x21, &state, 16, 14},
      {"state change", ZARN_KIND_INDICATION, 0x22, &ind, 72, 79},
      {"ack request", ZARN_KIND_REQUEST, 0x23, &ack, 68, 72},
      {"ack response", ZARN_KIND_RESPONSE, 0x23, &ack_resp, 8, 7},
      {"restart request", ZARN_KIND_REQUEST, 0x24, &restart, 65, 67},
      {"restart response", ZARN_KIND_RESPONSE, 0x24, &ack_resp, 8, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const zarn_idl_msg_id_entry* e = nullptr;
    const zarn_idl_msg_table_entry* m = nullptr;
    ASSERT_EQ(zarn_codec_find(kSvc, c.kind, c.id, &e, &m), 0);
    EXPECT_EQ(e->max_wire_len, c.max_wire_len);
    EXPECT_EQ(m->record_size, c.size);
    uint8_t wire[256];
    uint32_t len = 0;
    ASSERT_EQ(zarn_encode(kSvc, c.kind, c.id, c.rec, c.size, wire, sizeof(wire), &len), 0);
    EXPECT_EQ(len, c.max_wire_len);
    // The 0xAA fill shows in the second encoding if the decoder leaves a field unwritten.
    std::vector<uint8_t> back(c.size, 0xAA);
    ASSERT_EQ(zarn_decode(kSvc, c.kind, c.id, wire, len, back.data(), c.size), 0);
    // Gaps hold no field, so compare the encodings of the two records.
    uint8_t again[256];
    uint32_t again_len = 0;
    ASSERT_EQ(
        zarn_encode(kSvc, c.kind, c.id, back.data(), c.size, again, sizeof(again), &again_len), 0);
    EXPECT_EQ(std::vector<uint8_t>(wire, wire + len),
              std::vector<uint8_t>(again, again + again_len));
  }
}

TEST(ServiceObject, SixtyFourCharacterNameIsWholeAndTerminated) {
  servreg_notif_state_change_ind_v01 ind{};
  std::memcpy(ind.service_name, k64.data(), 64);
  uint8_t wire[128];
  uint32_t len = 0;
  ASSERT_EQ(
      zarn_encode(kSvc, ZARN_KIND_INDICATION, 0x22, &ind, sizeof(ind), wire, sizeof(wire), &len),
      0);
  servreg_notif_state_change_ind_v01 back;
  // The wire holds 64 characters and no terminator, so with 0x55 everywhere beforehand the zero at
  // index 64 can only come from the decoder.
  std::memset(&back, 0x55, sizeof(back));
  ASSERT_EQ(zarn_decode(kSvc, ZARN_KIND_INDICATION, 0x22, wire, len, &back, sizeof(back)), 0);
  EXPECT_EQ(std::string(back.service_name, 64), k64);
  EXPECT_EQ(back.service_name[64], '\0');
}

TEST(ServiceObject, AnswerWithoutStateLeavesStateFieldsZero) {
  servreg_notif_register_resp_v01 sent{};
  sent.resp = {0, 0};
  sent.curr_state_valid = 0;
  uint8_t wire[64];
  uint32_t len = 0;
  ASSERT_EQ(
      zarn_encode(kSvc, ZARN_KIND_RESPONSE, 0x20, &sent, sizeof(sent), wire, sizeof(wire), &len),
      0);
  EXPECT_EQ(len, 7u);  // only the common response
  servreg_notif_register_resp_v01 back;
  // Non-zero beforehand, so the zeros below show that the decoder clears the optional fields it
  // finds no value for.
  std::memset(&back, 0x55, sizeof(back));
  ASSERT_EQ(zarn_decode(kSvc, ZARN_KIND_RESPONSE, 0x20, wire, len, &back, sizeof(back)), 0);
  EXPECT_EQ(back.curr_state_valid, 0);
  EXPECT_EQ(back.curr_state, 0u);
}

}  // namespace
