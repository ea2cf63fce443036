/* SPDX-License-Identifier: Apache-2.0 */
/* The zarn encoder and decoder (libzarn_encdec.so): one interpreter over the encoded
 * definitions of a service object; no message has code of its own. Every function may be
 * called from any thread at any time: nothing is kept between calls and nothing is allocated,
 * so each call checks the definition it reads again. The framework's own client library reads
 * each definition once instead, into a checked form (zarn_checked.h, internal to the framework's
 * libraries), which keeps this contract too.
 *
 * Trusted input: the service object, its tables and definitions, the record and its size.
 * These come from the program itself; a broken definition (a field outside its record, a
 * type reference to a table or type that does not exist, a definition of more than 64
 * fields) is still refused with ZARN_ERR_ARGUMENT rather than followed.
 * Untrusted input: the wire bytes given to zarn_decode. The decoder never reads past the wire
 * bytes, never writes past the record, and always leaves texts terminated. Any bytes that do
 * not decode by the definition give ZARN_ERR_MALFORMED, and then the record is all zero.
 *
 * The wire form of a message is its TLVs: a one-byte type, a two-byte little-endian length and
 * the value; integers are little-endian. The encoder writes one TLV per field, in the order of
 * the definition. A text travels as its characters without the terminator.
 *
 * How the decoder treats TLVs, whatever their order:
 *  - a TLV type that the definition does not name is skipped, so that a newer peer may add
 *    fields; only its header and length are checked;
 *  - a TLV type that comes twice is malformed: the message is rejected, never half-applied;
 *  - a mandatory TLV that is missing makes the message malformed; a missing optional TLV
 *    leaves its presence byte and its value 0;
 *  - an integer or a type whose length is not its wire width, and a text longer than its
 *    maximum or holding a NUL byte, are malformed (a NUL would silently cut the text). */
#ifndef ZARN_CODEC_H
#define ZARN_CODEC_H

#include <stdint.h>

#include "zarn/zarn_error.h"
#include "zarn/zarn_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Finds the message-id entry of msg_id among the messages of one kind, and its message-table
 * entry. Returns ZARN_ERR_UNKNOWN_MSG when the service has no such message, ZARN_ERR_ARGUMENT
 * for a null pointer, a kind above 2 or a msg_index outside the message table. Either out
 * pointer may be null; they are written only on success. */
ZARN_EXPORT int32_t zarn_codec_find(const zarn_idl_service_object* service, uint32_t kind,
                                    uint32_t msg_id, const zarn_idl_msg_id_entry** id_out,
                                    const zarn_idl_msg_table_entry** msg_out) ZARN_NOTHROW;

/* Encodes a record into TLVs. record_len must be the record size of the definition. Writes at
 * most out_cap bytes and the encoded length to *out_len.
 *
 * An optional field whose presence byte is 0 is left out. A text not terminated within its
 * field, or a value that its wire width cannot carry, gives ZARN_ERR_ARGUMENT; an encoding
 * longer than the message's max_wire_len or than out_cap gives ZARN_ERR_TOO_LONG. The record
 * is checked whole before the first byte is written, so on failure out and *out_len are
 * untouched. With out null (and any out_cap) only the length is computed, by the same path. */
ZARN_EXPORT int32_t zarn_encode(const zarn_idl_service_object* service, uint32_t kind,
                                uint32_t msg_id, const void* record, uint32_t record_len, void* out,
                                uint32_t out_cap, uint32_t* out_len) ZARN_NOTHROW;

/* Fills the record with zeros, then decodes TLVs into it. record_len must be the record size
 * of the definition (else ZARN_ERR_ARGUMENT). On failure of any kind the record_len bytes of
 * the record are left zero-filled. wire may be null only when wire_len is 0. */
ZARN_EXPORT int32_t zarn_decode(const zarn_idl_service_object* service, uint32_t kind,
                                uint32_t msg_id, const void* wire, uint32_t wire_len, void* record,
                                uint32_t record_len) ZARN_NOTHROW;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZARN_CODEC_H */
