// SPDX-License-Identifier: Apache-2.0
// The framework's common type table. Services refer to its types through their ref_tables
// lists; it has no messages of its own.
#include <cstddef>

#include "zarn/zarn_idl.h"

namespace zarn {
namespace {

// zarn_common_resp_v01: result (record offset 0) and error (record offset 4), each a 4-byte
// record integer that travels as 2 little-endian bytes, result first.
constexpr uint8_t kCommonRespDefinition[] = {
    0x01,  // field 1
    ZARN_ELEM_U32_AS_U16,
    0x00,                   // result at 0
    ZARN_DESC_LAST | 0x02,  // last, field 2
    ZARN_ELEM_U32_AS_U16,
    0x04,  // error at 4
};

constexpr zarn_idl_type_table_entry kCommonTypes[] = {
    {sizeof(zarn_common_resp_v01), 4, kCommonRespDefinition},
};

// Index 0 of a ref_tables list is always the table itself.
const zarn_idl_type_table_object* const kCommonRefTables[] = {
    &common_zarn_idl_type_table_object_v01};

}  // namespace
}  // namespace zarn

extern "C" ZARN_EXPORT const zarn_idl_type_table_object common_zarn_idl_type_table_object_v01 = {
    /*type_count=*/1,
    /*msg_count=*/0,
    /*ref_table_count=*/0,
    /*reserved=*/{0, 0, 0},
    /*types=*/zarn::kCommonTypes,
    /*msgs=*/nullptr,
    /*ref_tables=*/zarn::kCommonRefTables,
    /*extra_table=*/nullptr,
};

static_assert(offsetof(zarn_common_resp_v01, result) == 0, "result at 0");
static_assert(offsetof(zarn_common_resp_v01, error) == 4, "error at 4");
