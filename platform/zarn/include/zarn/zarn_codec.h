/* The zarn encoder and decoder (libzarn_encdec.so): one interpreter over the encoded
 * definitions of a service object; no message has code of its own.
 *
 * Trusted input: the service object, its tables and definitions, the record and its size.
 * Untrusted input: the wire bytes given to zarn_decode. The decoder never reads past the wire
 * bytes, never writes past the record, and always leaves texts terminated.
 *
 * The wire form of a message is its TLVs: a one-byte type, a two-byte little-endian length and
 * the value; integers are little-endian. */
#ifndef ZARN_CODEC_H
#define ZARN_CODEC_H

#include <stdint.h>

#include "zarn/zarn_error.h"
#include "zarn/zarn_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Finds the message-id entry of msg_id among the messages of one kind, and its message-table
 * entry. Returns ZARN_ERR_UNKNOWN_MSG when the service has no such message. */
ZARN_EXPORT int32_t zarn_codec_find(const zarn_idl_service_object *service, uint32_t kind,
                                    uint32_t msg_id, const zarn_idl_msg_id_entry **id_out,
                                    const zarn_idl_msg_table_entry **msg_out);

/* Encodes a record into TLVs. record_len must be the record size of the definition. Writes at
 * most out_cap bytes and the encoded length to *out_len. */
ZARN_EXPORT int32_t zarn_encode(const zarn_idl_service_object *service, uint32_t kind,
                                uint32_t msg_id, const void *record, uint32_t record_len,
                                void *out, uint32_t out_cap, uint32_t *out_len);

/* Fills the record with zeros, then decodes TLVs into it. record_len must be the record size
 * of the definition. On failure the record is left zero-filled. */
ZARN_EXPORT int32_t zarn_decode(const zarn_idl_service_object *service, uint32_t kind,
                                uint32_t msg_id, const void *wire, uint32_t wire_len,
                                void *record, uint32_t record_len);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZARN_CODEC_H */
