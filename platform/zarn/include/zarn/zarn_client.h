/* SPDX-License-Identifier: Apache-2.0 */
/* The zarn client library (libzarn_cci.so): connects a client to a service instance, exchanges
 * messages encoded by the service's definition and calls back on a reader thread of its own.
 *
 * A service instance is found by (service id, major version, instance id) as a Unix socket in
 * the runtime directory named by ZARN_RUNTIME_DIR, or /tmp/zarn-<euid> when that is unset. The
 * directory must be owned by the effective uid or by root and writable by nobody else; the
 * socket, and the process that serves it, must belong to the effective uid or to root, and the
 * socket must be writable by nobody else (the service makes it 0600). Anything else is refused
 * with ZARN_ERR_UNSAFE.
 *
 * Threads. Each client has one reader thread, and every callback of a client (indication,
 * error, asynchronous response) runs on it, one at a time, in the order in which the service
 * sent the messages. Every function may be called from any thread, including from inside any
 * callback of any client: a synchronous send made while the reader thread is busy (in a
 * callback, perhaps waiting for the caller) reads the socket itself until its answer arrives,
 * and keeps whatever else arrives meanwhile for the reader thread to deliver afterwards.
 *
 * Strict mode (ZARN_STRICT=1 in the environment, read once per process) keeps only what any
 * framework must do and refuses what this one allows beyond it: zarn_client_release called on
 * the client's own callback thread, and zarn_client_send_msg_sync called on any client's
 * callback thread, fail at once with ZARN_ERR_CALLBACK_THREAD and do nothing. Everything else,
 * among it a release from another thread waiting for the client's callbacks in progress, is
 * the same in both modes.
 *
 * Time-outs are in milliseconds; 0 means no time-out. */
#ifndef ZARN_CLIENT_H
#define ZARN_CLIENT_H

#include <stdint.h>

#include "zarn/zarn_error.h"
#include "zarn/zarn_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zarn_client* zarn_client_type;
typedef void* zarn_txn_handle;
typedef struct {
  uint8_t reserved[32];
} zarn_client_os_params;

typedef void (*zarn_client_ind_cb)(zarn_client_type client, uint32_t msg_id, const void* ind,
                                   uint32_t ind_len, void* ind_cb_data);
typedef void (*zarn_client_error_cb)(zarn_client_type client, int32_t error, void* err_cb_data);
typedef void (*zarn_client_async_cb)(zarn_client_type client, uint32_t msg_id, void* response,
                                     uint32_t response_len, void* resp_cb_data,
                                     int32_t transport_error);

/* Connects to instance instance_id of the service. The whole call returns within timeout_ms
 * whatever state the service is in: it waits for the instance's socket to appear (and for a
 * stale socket, left by an instance that is gone, to be replaced) and, while the service's
 * backlog of connections is full (a stopped or busy service), for room in it; it returns
 * ZARN_ERR_TIMEOUT when the time runs out first. A connection the service has not accepted
 * yet is a connection all the same: a stopped service with room in its backlog is connected
 * to at once, and the first request then waits for its answer within its own time-out.
 *
 * While there is no socket to connect to, the call sleeps until the runtime directory changes
 * (through one inotify instance for the whole process, shared by every call that waits, made
 * at the first wait and kept), not on a timer; where inotify cannot be had, it looks again
 * every 100 ms at most.
 *
 * ind_cb may be null; os_params is not used and may be null. On success *client_out gets the
 * client, whose indications may reach ind_cb from then on, possibly before this function has
 * returned. */
ZARN_EXPORT int32_t zarn_client_init_instance(zarn_idl_service_object* service,
                                              uint32_t instance_id, zarn_client_ind_cb ind_cb,
                                              void* ind_cb_data, zarn_client_os_params* os_params,
                                              uint32_t timeout_ms,
                                              zarn_client_type* client_out) ZARN_NOTHROW;

/* Installs (or with cb null removes) the callback that runs, once, on the reader thread when
 * the service is lost: after every pending send has failed. It comes even without memory: an
 * indication that the client has no memory to keep counts as a loss of the service. */
ZARN_EXPORT int32_t zarn_client_register_error_cb(zarn_client_type client, zarn_client_error_cb cb,
                                                  void* data) ZARN_NOTHROW;

/* Sends a request and blocks until its answer has been decoded into response (0, or the
 * decoder's error), until timeout_ms (ZARN_ERR_TIMEOUT; an answer after that is dropped), until
 * the service is lost (ZARN_ERR_SERVICE_LOST) or until the client is released from another
 * thread (ZARN_ERR_RELEASED). response_len must be the record size of the response and
 * request_len that of the request, else ZARN_ERR_ARGUMENT and nothing is sent. */
ZARN_EXPORT int32_t zarn_client_send_msg_sync(zarn_client_type client, uint32_t msg_id,
                                              void* request, uint32_t request_len, void* response,
                                              uint32_t response_len,
                                              uint32_t timeout_ms) ZARN_NOTHROW;

/* Sends a request without waiting for its answer; the request is encoded before this returns,
 * so request may be a local of the caller. It never waits for room in the socket either: a
 * request that finds none waits, in order, in the client's queue of at most 256 frames, which
 * the reader thread sends as the service reads; a request that finds that queue full fails with
 * ZARN_ERR_SERVICE_LOST, and the connection counts as lost. On 0, *txn_out (when txn_out is not
 * null) gets an opaque non-null value. The answer is later decoded into response and resp_cb (when
 * not null) runs on the reader thread with transport_error 0, or with the decoder's error and
 * response untouched. When the service is lost first, resp_cb runs once with
 * ZARN_ERR_SERVICE_LOST, before the error callback. A released client drops the answer.
 *
 * The decoded answer is written into response byte by byte with relaxed atomic stores, so one
 * response buffer may be shared by transactions in flight on several clients at once: what it
 * holds is then some mix of their answers, but writing it is not a data race. A caller that
 * reads the buffer must itself make sure no other answer is landing in it. */
ZARN_EXPORT int32_t zarn_client_send_msg_async(zarn_client_type client, uint32_t msg_id,
                                               void* request, uint32_t request_len, void* response,
                                               uint32_t response_len, zarn_client_async_cb resp_cb,
                                               void* resp_cb_data,
                                               zarn_txn_handle* txn_out) ZARN_NOTHROW;

/* Decodes the bytes of a message of the given kind (for an indication, what ind_cb was given)
 * with the client's service definition. */
ZARN_EXPORT int32_t zarn_client_message_decode(zarn_client_type client, uint32_t kind,
                                               uint32_t msg_id, const void* encoded,
                                               uint32_t encoded_len, void* record,
                                               uint32_t record_len) ZARN_NOTHROW;

/* Disconnects and frees the client. Once it returns no callback of the client is running or
 * will run, the error callback will not run for it, sync senders on other threads have failed
 * with ZARN_ERR_RELEASED and pending asynchronous answers are dropped. It joins the reader
 * thread, so it must not be called from a thread that the client's callbacks wait for.
 *
 * Called from inside one of the client's own callbacks it does not wait: it returns at once,
 * the client may still send until that callback returns, and it is torn down then; no further
 * callback runs. The client must not be used again after the call (or after that callback). */
ZARN_EXPORT int32_t zarn_client_release(zarn_client_type client) ZARN_NOTHROW;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZARN_CLIENT_H */
