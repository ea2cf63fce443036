/* SPDX-License-Identifier: Apache-2.0 */
/* The service side of zarn (part of libzarn_cci.so): serves one service instance to any number
 * of client connections. Used by the simulator and by tests; a device has its own.
 *
 * A frame on the socket is an 8-byte header and the message's TLVs: kind (u8), flags (u8, 0),
 * transaction id (u16), message id (u16), payload length (u16), all little-endian.
 *
 * The instance is the socket <dir>/zarn-<service id hex>-<major>-<instance> in the runtime
 * directory (ZARN_RUNTIME_DIR, else /tmp/zarn-<euid>), which zarn_service_open creates with
 * mode 0700 when it is missing. A directory or socket owned by another user than the effective
 * one or root, or a group- or world-writable directory, is refused with ZARN_ERR_UNSAFE; a
 * client whose uid is neither is disconnected as soon as it connects, unannounced.
 *
 * Threads. Each open instance has one service thread, and every callback runs on it, one at a
 * time. Every function may be called from any thread, and every send function, the list and
 * the drop also from inside a callback. No call on an instance may overlap or follow its
 * zarn_service_close made on another thread. Sends never wait for a client: a frame that the
 * client's socket cannot take at once is queued for the connection (up to a bound, then
 * ZARN_ERR_BUSY) and written, in order, when the client reads. Answers have twice the bound of
 * indications and raw frames, so a flood of indications cannot crowd out the answers.
 *
 * Nothing from a client is trusted: a frame that is not a well-formed request of the
 * definition (wrong kind, flags, length field, unknown message, payload longer than its
 * max_wire_len) is dropped; a request whose TLVs do not decode reaches req_cb with its
 * decode status. Connection ids start at 1 and are never reused within an instance. */
#ifndef ZARN_SERVICE_H
#define ZARN_SERVICE_H

#include <stdint.h>

#include "zarn/zarn_error.h"
#include "zarn/zarn_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZARN_FRAME_HEADER_LEN 8u

typedef struct zarn_service zarn_service;

/* A request arrived on a connection. decode_status is 0 when the record holds the decoded
 * request, else the decoder's error (the record is then zero-filled). The record is valid only
 * during the call. Runs on the service's thread; every send function may be called from
 * inside it. */
typedef void (*zarn_service_req_cb)(zarn_service* service, uint32_t conn_id, uint16_t txn_id,
                                    uint32_t msg_id, int32_t decode_status, const void* record,
                                    uint32_t record_len, void* data);
/* A connection was accepted (connected 1) or has gone (connected 0): closed by the client,
 * failed, or dropped by zarn_service_drop_connection. Connections cut by zarn_service_close
 * are not reported. */
typedef void (*zarn_service_conn_cb)(zarn_service* service, uint32_t conn_id, int connected,
                                     void* data);

/* Binds the instance's socket (removing a stale socket of our own left by an instance that is
 * gone; ZARN_ERR_IN_USE when one still serves it) and starts the service thread. Either
 * callback may be null. */
ZARN_EXPORT int32_t zarn_service_open(const zarn_idl_service_object* service_object,
                                      uint32_t instance_id, zarn_service_req_cb req_cb,
                                      zarn_service_conn_cb conn_cb, void* data,
                                      zarn_service** service_out) ZARN_NOTHROW;
/* Encode a response (to txn_id) or an indication by the definition and send it. Errors: the
 * encoder's, ZARN_ERR_NO_CONNECTION for an unknown or gone connection, ZARN_ERR_BUSY when its
 * queue is full. */
ZARN_EXPORT int32_t zarn_service_send_resp(zarn_service* service, uint32_t conn_id, uint16_t txn_id,
                                           uint32_t msg_id, const void* record,
                                           uint32_t record_len) ZARN_NOTHROW;
ZARN_EXPORT int32_t zarn_service_send_ind(zarn_service* service, uint32_t conn_id, uint32_t msg_id,
                                          const void* record, uint32_t record_len) ZARN_NOTHROW;
/* Sends a whole frame as given, header included, without any check: for hostile tests. */
ZARN_EXPORT int32_t zarn_service_send_raw(zarn_service* service, uint32_t conn_id,
                                          const void* frame, uint32_t frame_len) ZARN_NOTHROW;
/* Writes up to cap connection ids, oldest first, and their total number to *count_out. */
ZARN_EXPORT int32_t zarn_service_list_connections(zarn_service* service, uint32_t* ids,
                                                  uint32_t cap, uint32_t* count_out) ZARN_NOTHROW;
/* Cuts one connection at once (its client sees the service lost); conn_cb reports it gone. */
ZARN_EXPORT int32_t zarn_service_drop_connection(zarn_service* service,
                                                 uint32_t conn_id) ZARN_NOTHROW;
/* Closes the instance at once, as a crash of the remote side would: every connection is cut
 * and the socket removed. From another thread it joins the service thread, so no callback runs
 * after it returns. From inside a callback it returns at once, the connections are cut and the
 * socket removed all the same, sends fail from then on, and the instance is freed when that
 * callback returns; no further callback runs. */
ZARN_EXPORT int32_t zarn_service_close(zarn_service* service) ZARN_NOTHROW;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZARN_SERVICE_H */
