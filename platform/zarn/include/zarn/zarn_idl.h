/* SPDX-License-Identifier: Apache-2.0 */
/* Interface definitions as the zarn framework reads them in place.
 *
 * A service object names its message-id tables and a type table; the type table names the
 * encoded definition of every message record. The framework never writes into any of these.
 * Layouts are part of the interface: integers little-endian, pointers 8 bytes. */
#ifndef ZARN_IDL_H
#define ZARN_IDL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZARN_EXPORT __attribute__((visibility("default")))
/* Every zarn function is noexcept in C++: nothing unwinds out of it into a C caller. */
#ifdef __cplusplus
#define ZARN_NOTHROW noexcept
#else
#define ZARN_NOTHROW
#endif

/* Message kinds, in the order of a service object's tables. */
#define ZARN_KIND_REQUEST 0u
#define ZARN_KIND_RESPONSE 1u
#define ZARN_KIND_INDICATION 2u

/* Definition header byte: bit 0x80 ends the definition, bit 0x40 marks an optional TLV whose
 * type follows in the next byte and whose record holds a presence byte ahead of the value;
 * without 0x40 the low bits are the TLV type itself. */
#define ZARN_DESC_LAST 0x80u
#define ZARN_DESC_OPTIONAL 0x40u

/* Element bytes: the kind of a record field. A descriptor is the header byte, the TLV type
 * when the header is optional, the element byte, the offset byte and the element's own bytes.
 * An optional descriptor's header keeps in its low six bits the distance from the presence
 * byte back to the value (the presence byte lies at offset - distance). */
#define ZARN_ELEM_U8 0x00u
#define ZARN_ELEM_U16 0x01u
#define ZARN_ELEM_U32 0x02u
#define ZARN_ELEM_TYPE 0x07u       /* a type of a referenced table; two bytes follow: type, table */
#define ZARN_ELEM_U32_AS_U16 0x12u /* 4 bytes in the record, 2 on the wire; see below */
#define ZARN_ELEM_TEXT 0x56u       /* a terminated text; one byte follows: its maximum length */

typedef struct zarn_idl_msg_id_entry {
  uint16_t msg_id;
  uint16_t msg_index;    /* index in the type table's message table */
  uint16_t max_wire_len; /* largest size of the message's TLVs */
} zarn_idl_msg_id_entry;

typedef struct zarn_idl_msg_table_entry {
  uint32_t record_size;
  uint32_t reserved; /* zero */
  const uint8_t* definition;
} zarn_idl_msg_table_entry;

/* A type of a type table: its record size, its wire size and its encoded definition, which
 * uses the same descriptor format as a message definition.
 *
 * A type travels as the value of one TLV, so its own fields have no TLV header: they are
 * packed in the order of their descriptors, each at its wire width, and together they take
 * exactly wire_size bytes. In a type definition the low bits of a header only number the
 * fields; only integer elements are allowed, and none may be optional.
 *
 * ZARN_ELEM_U32_AS_U16 is a 4-byte record integer carried as 2 little-endian bytes. The
 * encoder refuses a value above 0xFFFF with ZARN_ERR_ARGUMENT rather than cutting it; the
 * decoder widens the 2 bytes, so the upper half of the field is 0. */
typedef struct zarn_idl_type_table_entry {
  uint32_t record_size;
  uint32_t wire_size;
  const uint8_t* definition;
} zarn_idl_type_table_entry;

typedef struct zarn_idl_type_table_object {
  uint16_t type_count;
  uint16_t msg_count;
  uint8_t ref_table_count; /* tables referred to besides this one */
  uint8_t reserved[3];
  const zarn_idl_type_table_entry* types;
  const zarn_idl_msg_table_entry* msgs;
  const struct zarn_idl_type_table_object* const* ref_tables; /* index 0 is this table */
  const void* extra_table;
} zarn_idl_type_table_object;

typedef struct zarn_idl_service_object {
  uint32_t encoding_version;
  uint32_t major_version;
  uint32_t service_id;
  uint32_t max_wire_len;
  uint16_t msg_counts[3]; /* requests, responses, indications */
  uint16_t reserved;
  const zarn_idl_msg_id_entry* msg_id_tables[3];
  const zarn_idl_type_table_object* type_table;
  uint32_t minor_version;
  uint32_t reserved2;
  const struct zarn_idl_service_object* parent;
} zarn_idl_service_object;

/* The framework's common response, type 0 of the common table (libzarn_common_so.so). On the
 * wire it takes 4 bytes: result, then error, each 16-bit little-endian. Its definition is
 * 01 12 00 82 12 04: two ZARN_ELEM_U32_AS_U16 fields at offsets 0 and 4, so a result or error
 * above 0xFFFF cannot be encoded (ZARN_ERR_ARGUMENT). */
typedef struct zarn_common_resp_v01 {
  uint32_t result;
  uint32_t error;
} zarn_common_resp_v01;

ZARN_EXPORT extern const zarn_idl_type_table_object common_zarn_idl_type_table_object_v01;

#ifdef __cplusplus
} /* extern "C" */
static_assert(sizeof(zarn_idl_msg_id_entry) == 6, "msg id entry");
static_assert(sizeof(zarn_idl_msg_table_entry) == 16, "msg table entry");
static_assert(sizeof(zarn_idl_type_table_object) == 40, "type table");
static_assert(sizeof(zarn_idl_service_object) == 72, "service object");
static_assert(__builtin_offsetof(zarn_idl_service_object, msg_id_tables) == 24, "tables");
static_assert(__builtin_offsetof(zarn_idl_service_object, type_table) == 48, "type table");
static_assert(__builtin_offsetof(zarn_idl_service_object, minor_version) == 56, "minor");
static_assert(__builtin_offsetof(zarn_idl_service_object, parent) == 64, "parent");
static_assert(__builtin_offsetof(zarn_idl_type_table_object, types) == 8, "types");
static_assert(__builtin_offsetof(zarn_idl_type_table_object, msgs) == 16, "msgs");
static_assert(__builtin_offsetof(zarn_idl_type_table_object, ref_tables) == 24, "refs");
static_assert(__builtin_offsetof(zarn_idl_type_table_object, extra_table) == 32, "extra");
static_assert(sizeof(zarn_common_resp_v01) == 8, "common response");
#endif

#endif /* ZARN_IDL_H */
