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

// One encoded definition per record, in message-table order.
constexpr uint8_t kRegisterReq[] = {0x01, 0x00, 0x00, 0x82, 0x56, 0x01, 0x40};
constexpr uint8_t kStateResp[] = {0x02, 0x07, 0x00, 0x00, 0x01, 0xC4, 0x10, 0x02, 0x0C};
constexpr uint8_t kNameOnlyReq[] = {0x81, 0x56, 0x00, 0x40};
constexpr uint8_t kStateChangeInd[] = {0x01, 0x02, 0x00, 0x02, 0x56, 0x04, 0x40, 0x83, 0x01, 0x46};
constexpr uint8_t kStateAckReq[] = {0x01, 0x56, 0x00, 0x40, 0x82, 0x01, 0x42};
constexpr uint8_t kCommonOnlyResp[] = {0x82, 0x07, 0x00, 0x00, 0x01};

constexpr zarn_idl_msg_id_entry kReqIds[] = {
    {0x20, 0, 71}, {0x21, 2, 67}, {0x23, 5, 72}, {0x24, 7, 67}};
constexpr zarn_idl_msg_id_entry kRespIds[] = {
    {0x20, 1, 14}, {0x21, 3, 14}, {0x23, 6, 7}, {0x24, 8, 7}};
constexpr zarn_idl_msg_id_entry kIndIds[] = {{0x22, 4, 79}};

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

extern const zarn_idl_type_table_object kTypeTable;  // named by its own reference list

// Index 0 is the service's own table, index 1 the framework's common table.
const zarn_idl_type_table_object* const kRefTables[] = {&kTypeTable,
                                                        &common_zarn_idl_type_table_object_v01};

const zarn_idl_type_table_object kTypeTable = {
    0, 9, 1, {0, 0, 0}, nullptr, kMsgTable, kRefTables, nullptr,
};

}  // namespace

extern "C" {

zarn_idl_service_object servreg_notif_zarn_idl_service_object_v01 = {
    6,                             // encoding_version
    1,                             // major_version
    SERVREG_NOTIF_SERVICE_ID_V01,  // service_id
    79,                            // max_wire_len: the indication's
    {4, 4, 1},                     // requests, responses, indications
    0,                             //
    {kReqIds, kRespIds, kIndIds},  //
    &kTypeTable,                   //
    3,                             // minor_version
    0,                             //
    nullptr,                       // parent
};

zarn_idl_service_object* servreg_notif_get_service_object_internal_v01(
    int32_t major_version, int32_t minor_version, int32_t encoding_version) noexcept {
  if (major_version == 1 && minor_version == 3 && encoding_version == 6) {
    return &servreg_notif_zarn_idl_service_object_v01;
  }
  return nullptr;
}

}  // extern "C"
