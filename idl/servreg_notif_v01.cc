// SPDX-License-Identifier: Apache-2.0
// The notifier service definition: constant tables that the framework reads in place.
#include "servreg_notif_v01.h"

#include <cstddef>

namespace {

#define VESK_FIELD_AT(record, field, offset) \
  static_assert(offsetof(record, field) == (offset), #record "." #field)

static_assert(sizeof(servreg_notif_register_req_v01) == 66);
VESK_FIELD_AT(servreg_notif_register_req_v01, service_name, 1);
static_assert(sizeof(servreg_notif_register_resp_v01) == 16);
VESK_FIELD_AT(servreg_notif_register_resp_v01, curr_state_valid, 8);
VESK_FIELD_AT(servreg_notif_register_resp_v01, curr_state, 12);
static_assert(sizeof(servreg_notif_query_state_req_v01) == 65);
static_assert(sizeof(servreg_notif_query_state_resp_v01) == 16);
VESK_FIELD_AT(servreg_notif_query_state_resp_v01, curr_state_valid, 8);
VESK_FIELD_AT(servreg_notif_query_state_resp_v01, curr_state, 12);
static_assert(sizeof(servreg_notif_state_change_ind_v01) == 72);
VESK_FIELD_AT(servreg_notif_state_change_ind_v01, service_name, 4);
VESK_FIELD_AT(servreg_notif_state_change_ind_v01, transaction_id, 70);
static_assert(sizeof(servreg_notif_state_ack_req_v01) == 68);
VESK_FIELD_AT(servreg_notif_state_ack_req_v01, transaction_id, 66);
static_assert(sizeof(servreg_notif_state_ack_resp_v01) == 8);
static_assert(sizeof(servreg_notif_restart_pd_req_v01) == 65);
static_assert(sizeof(servreg_notif_restart_pd_resp_v01) == 8);

#undef VESK_FIELD_AT

// The definitions below are in the framework's descriptor format (zarn_idl.h): per field a
// header byte (the TLV type, or for an optional field ZARN_DESC_OPTIONAL with its presence
// byte's distance back from the value, then the TLV type in a byte of its own; ZARN_DESC_LAST
// on the last field), the element, the value's offset in the record and the element's own
// bytes: a text's maximum length, or a type's index and its table's index in kRefTables.

// The one type the messages use: the framework's common response, type 0 of its common
// table, which is kRefTables[1].
constexpr uint8_t kCommonResp = 0x00;
constexpr uint8_t kCommonTable = 0x01;

constexpr uint8_t kNameLength = SERVREG_NOTIF_NAME_LENGTH_V01;

// servreg_notif_register_req_v01.
constexpr uint8_t kRegisterReq[] = {
    0x01,                                                    // TLV 0x01:
    ZARN_ELEM_U8,                                            // one byte,
    offsetof(servreg_notif_register_req_v01, enable),        // enable, at 0
    ZARN_DESC_LAST | 0x02,                                   // last, TLV 0x02:
    ZARN_ELEM_TEXT,                                          // a text,
    offsetof(servreg_notif_register_req_v01, service_name),  // service_name, at 1,
    kNameLength,                                             // of at most 64 characters
};

// The optional state of a state answer: the last field, and the distance back from curr_state
// (12) to its presence byte curr_state_valid (8).
constexpr uint8_t kOptionalState = ZARN_DESC_LAST | ZARN_DESC_OPTIONAL |
                                   (offsetof(servreg_notif_register_resp_v01, curr_state) -
                                    offsetof(servreg_notif_register_resp_v01, curr_state_valid));

// servreg_notif_register_resp_v01 and servreg_notif_query_state_resp_v01, which share a layout.
constexpr uint8_t kStateResp[] = {
    0x02,                                                   // TLV 0x02:
    ZARN_ELEM_TYPE,                                         // a type,
    offsetof(servreg_notif_register_resp_v01, resp),        // resp, at 0,
    kCommonResp,                                            // the common response
    kCommonTable,                                           // of the common table
    kOptionalState,                                         // last, optional (0xC4),
    0x10,                                                   // TLV 0x10:
    ZARN_ELEM_U32,                                          // four bytes,
    offsetof(servreg_notif_register_resp_v01, curr_state),  // curr_state, at 12
};

// servreg_notif_query_state_req_v01 and servreg_notif_restart_pd_req_v01: a service name alone.
constexpr uint8_t kNameOnlyReq[] = {
    ZARN_DESC_LAST | 0x01,                                      // last, TLV 0x01:
    ZARN_ELEM_TEXT,                                             // a text,
    offsetof(servreg_notif_query_state_req_v01, service_name),  // service_name, at 0,
    kNameLength,                                                // of at most 64 characters
};

// servreg_notif_state_change_ind_v01.
constexpr uint8_t kStateChangeInd[] = {
    0x01,                                                          // TLV 0x01:
    ZARN_ELEM_U32,                                                 // four bytes,
    offsetof(servreg_notif_state_change_ind_v01, curr_state),      // curr_state, at 0
    0x02,                                                          // TLV 0x02:
    ZARN_ELEM_TEXT,                                                // a text,
    offsetof(servreg_notif_state_change_ind_v01, service_name),    // service_name, at 4,
    kNameLength,                                                   // of at most 64 characters
    ZARN_DESC_LAST | 0x03,                                         // last, TLV 0x03:
    ZARN_ELEM_U16,                                                 // two bytes,
    offsetof(servreg_notif_state_change_ind_v01, transaction_id),  // transaction_id, at 70
};

// servreg_notif_state_ack_req_v01.
constexpr uint8_t kStateAckReq[] = {
    0x01,                                                       // TLV 0x01:
    ZARN_ELEM_TEXT,                                             // a text,
    offsetof(servreg_notif_state_ack_req_v01, service_name),    // service_name, at 0,
    kNameLength,                                                // of at most 64 characters
    ZARN_DESC_LAST | 0x02,                                      // last, TLV 0x02:
    ZARN_ELEM_U16,                                              // two bytes,
    offsetof(servreg_notif_state_ack_req_v01, transaction_id),  // transaction_id, at 66
};

// servreg_notif_state_ack_resp_v01 and servreg_notif_restart_pd_resp_v01: the common response
// alone.
constexpr uint8_t kCommonOnlyResp[] = {
    ZARN_DESC_LAST | 0x02,                             // last, TLV 0x02:
    ZARN_ELEM_TYPE,                                    // a type,
    offsetof(servreg_notif_state_ack_resp_v01, resp),  // resp, at 0,
    kCommonResp,                                       // the common response
    kCommonTable,                                      // of the common table
};

// The message table's entries, by index.
enum MsgIndex : uint16_t {
  kRegisterReqAt,
  kRegisterRespAt,
  kQueryReqAt,
  kQueryRespAt,
  kStateChangeIndAt,
  kStateAckReqAt,
  kStateAckRespAt,
  kRestartReqAt,
  kRestartRespAt,
  kMsgCount,
};

// The wire size of one TLV whose value takes len bytes: type, 16-bit length, value.
constexpr uint16_t tlv(uint16_t len) { return 3 + len; }
// The largest sizes of the messages' TLVs: every field present, every text at its maximum.
constexpr uint16_t kCommonRespWire = 4;                            // result and error, 16 bits each
constexpr uint16_t kStateRespMax = tlv(kCommonRespWire) + tlv(4);  // 14
constexpr uint16_t kNameOnlyMax = tlv(kNameLength);                // 67
constexpr uint16_t kCommonOnlyMax = tlv(kCommonRespWire);          // 7
constexpr uint16_t kRegisterReqMax = tlv(1) + tlv(kNameLength);    // 71
constexpr uint16_t kStateAckReqMax = tlv(kNameLength) + tlv(2);    // 72
constexpr uint16_t kStateChangeIndMax = tlv(4) + tlv(kNameLength) + tlv(2);  // 79

// Message ids of each kind: the id, its message-table index, its largest size.
constexpr zarn_idl_msg_id_entry kReqIds[] = {
    {SERVREG_NOTIF_REGISTER_MSG_V01, kRegisterReqAt, kRegisterReqMax},
    {SERVREG_NOTIF_QUERY_STATE_MSG_V01, kQueryReqAt, kNameOnlyMax},
    {SERVREG_NOTIF_STATE_ACK_MSG_V01, kStateAckReqAt, kStateAckReqMax},
    {SERVREG_NOTIF_RESTART_PD_MSG_V01, kRestartReqAt, kNameOnlyMax},
};
constexpr zarn_idl_msg_id_entry kRespIds[] = {
    {SERVREG_NOTIF_REGISTER_MSG_V01, kRegisterRespAt, kStateRespMax},
    {SERVREG_NOTIF_QUERY_STATE_MSG_V01, kQueryRespAt, kStateRespMax},
    {SERVREG_NOTIF_STATE_ACK_MSG_V01, kStateAckRespAt, kCommonOnlyMax},
    {SERVREG_NOTIF_RESTART_PD_MSG_V01, kRestartRespAt, kCommonOnlyMax},
};
constexpr zarn_idl_msg_id_entry kIndIds[] = {
    {SERVREG_NOTIF_STATE_CHANGE_IND_V01, kStateChangeIndAt, kStateChangeIndMax},
};

// Each record's size and definition (the reserved word zero), in MsgIndex order.
constexpr zarn_idl_msg_table_entry kMsgTable[] = {
    {sizeof(servreg_notif_register_req_v01), 0, kRegisterReq},
    {sizeof(servreg_notif_register_resp_v01), 0, kStateResp},
    {sizeof(servreg_notif_query_state_req_v01), 0, kNameOnlyReq},
    {sizeof(servreg_notif_query_state_resp_v01), 0, kStateResp},
    {sizeof(servreg_notif_state_change_ind_v01), 0, kStateChangeInd},
    {sizeof(servreg_notif_state_ack_req_v01), 0, kStateAckReq},
    {sizeof(servreg_notif_state_ack_resp_v01), 0, kCommonOnlyResp},
    {sizeof(servreg_notif_restart_pd_req_v01), 0, kNameOnlyReq},
    {sizeof(servreg_notif_restart_pd_resp_v01), 0, kCommonOnlyResp},
};
static_assert(sizeof(kMsgTable) / sizeof(kMsgTable[0]) == kMsgCount, "one entry per index");

extern const zarn_idl_type_table_object kTypeTable;  // named by its own reference list

// Index 0 is the service's own table, index kCommonTable the framework's common table.
const zarn_idl_type_table_object* const kRefTables[] = {&kTypeTable,
                                                        &common_zarn_idl_type_table_object_v01};

const zarn_idl_type_table_object kTypeTable = {
    /*type_count=*/0,
    /*msg_count=*/kMsgCount,
    /*ref_table_count=*/1,  // the common table, besides this one
    /*reserved=*/{0, 0, 0},
    /*types=*/nullptr,
    /*msgs=*/kMsgTable,
    /*ref_tables=*/kRefTables,
    /*extra_table=*/nullptr,
};

template <typename T, size_t N>
constexpr uint16_t count_of(const T (&)[N]) {
  return N;
}

}  // namespace

extern "C" {

zarn_idl_service_object servreg_notif_zarn_idl_service_object_v01 = {
    /*encoding_version=*/6,
    /*major_version=*/1,
    /*service_id=*/SERVREG_NOTIF_SERVICE_ID_V01,
    /*max_wire_len=*/kStateChangeIndMax,  // the largest message: the indication
    /*msg_counts=*/{count_of(kReqIds), count_of(kRespIds), count_of(kIndIds)},  // 4, 4, 1
    /*reserved=*/0,
    /*msg_id_tables=*/{kReqIds, kRespIds, kIndIds},
    /*type_table=*/&kTypeTable,
    /*minor_version=*/3,
    /*reserved2=*/0,
    /*parent=*/nullptr,
};

zarn_idl_service_object* servreg_notif_get_service_object_internal_v01(
    int32_t major_version, int32_t minor_version, int32_t encoding_version) noexcept {
  if (major_version == 1 && minor_version == 3 && encoding_version == 6) {
    return &servreg_notif_zarn_idl_service_object_v01;
  }
  return nullptr;
}

}  // extern "C"
