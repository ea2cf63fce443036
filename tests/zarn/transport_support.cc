// SPDX-License-Identifier: Apache-2.0
#include "transport_support.h"

namespace zarn_test {
namespace {

const uint8_t kEchoReqDef[] = {0x01, 0x00, 0x00, 0x82, 0x56, 0x01, 0x20};
const uint8_t kEchoRespDef[] = {0x02, 0x07, 0x00, 0x00, 0x01, 0xC4, 0x10, 0x02, 0x0C};
const uint8_t kTickIndDef[] = {0x01, 0x02, 0x00, 0x02, 0x56, 0x04, 0x20, 0x83, 0x01, 0x26};

// The id tables below name records by their position here: 0 for EchoReq, 1 for EchoResp, 2 for
// TickInd. Reordering the rows means changing those indexes too.
const zarn_idl_msg_table_entry kMsgs[] = {
    {sizeof(EchoReq), 0, kEchoReqDef},
    {sizeof(EchoResp), 0, kEchoRespDef},
    {sizeof(TickInd), 0, kTickIndDef},
};
const zarn_idl_msg_id_entry kReqIds[] = {{kEcho, 0, 39}, {kOther, 0, 39}};
const zarn_idl_msg_id_entry kRespIds[] = {{kEcho, 1, 14}, {kOther, 1, 14}};
const zarn_idl_msg_id_entry kIndIds[] = {{kTick, 2, 47}};

// kRefs and kTypes point at each other, so one must be declared before it is defined; a const
// object needs extern for that.
extern const zarn_idl_type_table_object kTypes;
const zarn_idl_type_table_object* const kRefs[] = {&kTypes, &common_zarn_idl_type_table_object_v01};
const zarn_idl_type_table_object kTypes = {0, 3, 1, {0, 0, 0}, nullptr, kMsgs, kRefs, nullptr};

}  // namespace

// The counts 2, 2, 1 must match the lengths of kReqIds, kRespIds and kIndIds.
zarn_idl_service_object kService = {
    6, 1, 0x7A1, 47, {2, 2, 1}, 0, {kReqIds, kRespIds, kIndIds}, &kTypes, 0, 0, nullptr};

}  // namespace zarn_test
