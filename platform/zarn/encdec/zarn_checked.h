/* SPDX-License-Identifier: Apache-2.0 */
/* The checked form of a service's definitions: every message read and checked once, when a
 * client is set up for the service, and then encoded and decoded without being checked again.
 * Internal to the framework's libraries: libzarn_encdec.so builds it and libzarn_cci.so keeps
 * one per client; no application sees it.
 *
 * zarn_checked_build reads every message of every kind and checks its definition as
 * zarn_encode and zarn_decode do on each call, and copies what the calls need (fields, the
 * members of referenced types, record sizes, largest sizes, an index from TLV type to field,
 * and for a message of mandatory integers and one text its integers' TLV headers as they go
 * out) into one allocation of its own. Nothing in it points back into the service object, so a
 * definition that changes after the build, or another service at the same address, leaves it
 * as it is: each set-up builds its own. A message whose definition fails the check is kept
 * with its error, which each encode and decode of it returns, as the per-call functions would;
 * the other messages work.
 *
 * Once built the form is only read: any number of threads may use it at the same time, until
 * its owner frees it once nobody uses it any more. Over the service as it was at the build,
 * zarn_checked_find, zarn_checked_encode and zarn_checked_decode give exactly the results,
 * bytes and records of zarn_codec_find, zarn_encode and zarn_decode, and the contract of
 * zarn_codec.h holds for them: the wire bytes given to zarn_checked_decode are the untrusted
 * input. */
#ifndef ZARN_CHECKED_H
#define ZARN_CHECKED_H

#include <stdint.h>

#include "zarn/zarn_codec.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zarn_checked_service zarn_checked_service;

/* One message of a checked form, as zarn_checked_find gives it: what a sender reads before it
 * encodes (the record size its record must have, and the largest size of its TLVs). */
typedef struct zarn_checked_msg {
  uint32_t record_size;
  uint32_t max_wire_len;
} zarn_checked_msg;

/* Builds the checked form of a service and gives it to *out, which the caller owns; *out is
 * written only on success. Returns ZARN_ERR_ARGUMENT for a null pointer and ZARN_ERR_NO_MEMORY
 * when it cannot be allocated; a broken definition does not make it fail (see above). The
 * functions below refuse a null form with ZARN_ERR_ARGUMENT, as the per-call functions refuse
 * a null service object. */
ZARN_EXPORT int32_t zarn_checked_build(const zarn_idl_service_object* service,
                                       zarn_checked_service** out) ZARN_NOTHROW;

/* Frees a checked form; null is allowed. */
ZARN_EXPORT void zarn_checked_free(zarn_checked_service* checked) ZARN_NOTHROW;

/* Finds a message, with the results of zarn_codec_find. *msg_out, written only on success,
 * lives as long as the form. */
ZARN_EXPORT int32_t zarn_checked_find(const zarn_checked_service* checked, uint32_t kind,
                                      uint32_t msg_id,
                                      const zarn_checked_msg** msg_out) ZARN_NOTHROW;

/* Encodes, or with out null sizes, a record, as zarn_encode does. */
ZARN_EXPORT int32_t zarn_checked_encode(const zarn_checked_service* checked, uint32_t kind,
                                        uint32_t msg_id, const void* record, uint32_t record_len,
                                        void* out, uint32_t out_cap,
                                        uint32_t* out_len) ZARN_NOTHROW;

/* Decodes TLVs into a record, as zarn_decode does. */
ZARN_EXPORT int32_t zarn_checked_decode(const zarn_checked_service* checked, uint32_t kind,
                                        uint32_t msg_id, const void* wire, uint32_t wire_len,
                                        void* record, uint32_t record_len) ZARN_NOTHROW;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZARN_CHECKED_H */
