/* The service side of zarn (part of libzarn_cci.so): serves one service instance to any number
 * of client connections. Used by the simulator and by tests; a device has its own.
 *
 * A frame on the socket is an 8-byte header and the message's TLVs: kind (u8), flags (u8, 0),
 * transaction id (u16), message id (u16), payload length (u16), all little-endian. */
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
 * request, else the decoder's error (the record is then zero-filled). Runs on the service's
 * thread; every send function may be called from inside it. */
typedef void (*zarn_service_req_cb)(zarn_service *service, uint32_t conn_id, uint16_t txn_id,
                                    uint32_t msg_id, int32_t decode_status, const void *record,
                                    uint32_t record_len, void *data);
/* A connection was accepted (connected 1) or has gone (connected 0). */
typedef void (*zarn_service_conn_cb)(zarn_service *service, uint32_t conn_id, int connected,
                                     void *data);

ZARN_EXPORT int32_t zarn_service_open(const zarn_idl_service_object *service_object,
                                      uint32_t instance_id, zarn_service_req_cb req_cb,
                                      zarn_service_conn_cb conn_cb, void *data,
                                      zarn_service **service_out);
ZARN_EXPORT int32_t zarn_service_send_resp(zarn_service *service, uint32_t conn_id,
                                           uint16_t txn_id, uint32_t msg_id, const void *record,
                                           uint32_t record_len);
ZARN_EXPORT int32_t zarn_service_send_ind(zarn_service *service, uint32_t conn_id,
                                          uint32_t msg_id, const void *record,
                                          uint32_t record_len);
/* Sends a whole frame as given, header included, without any check: for hostile tests. */
ZARN_EXPORT int32_t zarn_service_send_raw(zarn_service *service, uint32_t conn_id,
                                          const void *frame, uint32_t frame_len);
ZARN_EXPORT int32_t zarn_service_list_connections(zarn_service *service, uint32_t *ids,
                                                  uint32_t cap, uint32_t *count_out);
ZARN_EXPORT int32_t zarn_service_drop_connection(zarn_service *service, uint32_t conn_id);
/* Closes the instance at once, as a crash of the remote side would: every connection is cut
 * and the socket removed. No callback runs after it returns. */
ZARN_EXPORT int32_t zarn_service_close(zarn_service *service);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZARN_SERVICE_H */
