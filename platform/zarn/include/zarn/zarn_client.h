/* The zarn client library (libzarn_cci.so): connects a client to a service instance, exchanges
 * messages encoded by the service's definition and calls back on a reader thread of its own.
 *
 * A service instance is found by (service id, major version, instance id) as a Unix socket in
 * the runtime directory named by ZARN_RUNTIME_DIR, or /tmp/zarn-<uid> when that is unset. */
#ifndef ZARN_CLIENT_H
#define ZARN_CLIENT_H

#include <stdint.h>

#include "zarn/zarn_error.h"
#include "zarn/zarn_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zarn_client *zarn_client_type;
typedef void *zarn_txn_handle;
typedef struct {
  uint8_t reserved[32];
} zarn_client_os_params;

typedef void (*zarn_client_ind_cb)(zarn_client_type client, uint32_t msg_id, const void *ind,
                                   uint32_t ind_len, void *ind_cb_data);
typedef void (*zarn_client_error_cb)(zarn_client_type client, int32_t error, void *err_cb_data);
typedef void (*zarn_client_async_cb)(zarn_client_type client, uint32_t msg_id, void *response,
                                     uint32_t response_len, void *resp_cb_data,
                                     int32_t transport_error);

ZARN_EXPORT int32_t zarn_client_init_instance(zarn_idl_service_object *service,
                                              uint32_t instance_id, zarn_client_ind_cb ind_cb,
                                              void *ind_cb_data, zarn_client_os_params *os_params,
                                              uint32_t timeout_ms, zarn_client_type *client_out);
ZARN_EXPORT int32_t zarn_client_register_error_cb(zarn_client_type client,
                                                  zarn_client_error_cb cb, void *data);
ZARN_EXPORT int32_t zarn_client_send_msg_sync(zarn_client_type client, uint32_t msg_id,
                                              void *request, uint32_t request_len,
                                              void *response, uint32_t response_len,
                                              uint32_t timeout_ms);
ZARN_EXPORT int32_t zarn_client_send_msg_async(zarn_client_type client, uint32_t msg_id,
                                               void *request, uint32_t request_len,
                                               void *response, uint32_t response_len,
                                               zarn_client_async_cb resp_cb, void *resp_cb_data,
                                               zarn_txn_handle *txn_out);
ZARN_EXPORT int32_t zarn_client_message_decode(zarn_client_type client, uint32_t kind,
                                               uint32_t msg_id, const void *encoded,
                                               uint32_t encoded_len, void *record,
                                               uint32_t record_len);
ZARN_EXPORT int32_t zarn_client_release(zarn_client_type client);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZARN_CLIENT_H */
