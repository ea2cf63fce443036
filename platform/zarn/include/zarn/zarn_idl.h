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

/* Message kinds, in the order of a service object's tables. */
#define ZARN_KIND_REQUEST 0u
#define ZARN_KIND_RESPONSE 1u
#define ZARN_KIND_INDICATION 2u

/* Definition header byte: bit 0x80 ends the definition, bit 0x40 marks an optional TLV whose
 * type follows in the next byte and whose record holds a presence byte ahead of the value;
 * without 0x40 the low bits are the TLV type itself. */
#define ZARN_DESC_LAST 0x80u
#define ZARN_DESC_OPTIONAL 0x40u

/* Element bytes: the kind of a record field. */
#define ZARN_ELEM_U8 0x00u
#define ZARN_ELEM_U16 0x01u
#define ZARN_ELEM_U32 0x02u
#define ZARN_ELEM_TYPE 0x07u /* a type of a referenced table; two bytes follow: type, table */
#define ZARN_ELEM_TEXT 0x56u /* a terminated text; one byte follows: its maximum length */

typedef struct zarn_idl_msg_id_entry {
  uint16_t msg_id;
  uint16_t msg_index;    /* index in the type table's message table */
  uint16_t max_wire_len; /* largest size of the message's TLVs */
} zarn_idl_msg_id_entry;

typedef struct zarn_idl_msg_table_entry {
  uint32_t record_size;
  uint32_t reserved; /* zero */
  const uint8_t *definition;
} zarn_idl_msg_table_entry;

/* A type of a type table: its record size, its wire size and its encoded definition, which
 * uses the same descriptor format as a message definition. */
typedef struct zarn_idl_type_table_entry {
  uint32_t record_size;
  uint32_t wire_size;
  const uint8_t *definition;
} zarn_idl_type_table_entry;

typedef struct zarn_idl_type_table_object {
  uint16_t type_count;
  uint16_t msg_count;
  uint8_t ref_table_count; /* tables referred to besides this one */
  uint8_t reserved[3];
  const zarn_idl_type_table_entry *types;
  const zarn_idl_msg_table_entry *msgs;
  const struct zarn_idl_type_table_object *const *ref_tables; /* index 0 is this table */
  const void *extra_table;
} zarn_idl_type_table_object;

typedef struct zarn_idl_service_object {
  uint32_t encoding_version;
  uint32_t major_version;
  uint32_t service_id;
  uint32_t max_wire_len;
  uint16_t msg_counts[3]; /* requests, responses, indications */
  uint16_t reserved;
  const zarn_idl_msg_id_entry *msg_id_tables[3];
  const zarn_idl_type_table_object *type_table;
  uint32_t minor_version;
  uint32_t reserved2;
  const struct zarn_idl_service_object *parent;
} zarn_idl_service_object;

/* The framework's common response, type 0 of the common table. On the wire it takes 4 bytes:
 * result, then error, each 16-bit little-endian. */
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
