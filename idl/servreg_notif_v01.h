/* SPDX-License-Identifier: Apache-2.0 */
/* The notifier service (servreg_notif, service id 0x42, interface version 1.3): its message
 * ids and records, and the service object from which the framework encodes and decodes them. */
#ifndef SERVREG_NOTIF_V01_H
#define SERVREG_NOTIF_V01_H

#include <stdint.h>

#include "zarn/zarn_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SERVREG_NOTIF_SERVICE_ID_V01 0x42u
#define SERVREG_NOTIF_REGISTER_MSG_V01 0x20u
#define SERVREG_NOTIF_QUERY_STATE_MSG_V01 0x21u
#define SERVREG_NOTIF_STATE_CHANGE_IND_V01 0x22u
#define SERVREG_NOTIF_STATE_ACK_MSG_V01 0x23u
#define SERVREG_NOTIF_RESTART_PD_MSG_V01 0x24u

#define SERVREG_NOTIF_NAME_LENGTH_V01 64 /* characters of a service name in a message */

/* The service states that curr_state carries; other values are carried as they are. */
#define SERVREG_NOTIF_STATE_DOWN_V01 0x0FFFFFFFu
#define SERVREG_NOTIF_STATE_UP_V01 0x1FFFFFFFu
#define SERVREG_NOTIF_STATE_UNINIT_V01 0x7FFFFFFFu

/* The common response of an answer: result 1 is a refusal, every other value success; error
 * is the reason for a refused restart. */
#define SERVREG_NOTIF_RESULT_REFUSED_V01 1u
#define SERVREG_NOTIF_ERROR_INVALID_HANDLE_V01 9u /* the restart names no known domain */
#define SERVREG_NOTIF_ERROR_DISABLED_V01 69u      /* restarts are switched off */

typedef struct {
  uint8_t enable; /* 1 register, 0 deregister */
  char service_name[SERVREG_NOTIF_NAME_LENGTH_V01 + 1];
} servreg_notif_register_req_v01;

typedef struct {
  zarn_common_resp_v01 resp;
  uint8_t curr_state_valid; /* non-zero when curr_state arrived */
  uint32_t curr_state;
} servreg_notif_register_resp_v01;

typedef struct {
  char service_name[SERVREG_NOTIF_NAME_LENGTH_V01 + 1];
} servreg_notif_query_state_req_v01;

typedef struct {
  zarn_common_resp_v01 resp;
  uint8_t curr_state_valid;
  uint32_t curr_state;
} servreg_notif_query_state_resp_v01;

typedef struct {
  uint32_t curr_state;
  char service_name[SERVREG_NOTIF_NAME_LENGTH_V01 + 1];
  uint16_t transaction_id;
} servreg_notif_state_change_ind_v01;

typedef struct {
  char service_name[SERVREG_NOTIF_NAME_LENGTH_V01 + 1];
  uint16_t transaction_id;
} servreg_notif_state_ack_req_v01;

typedef struct {
  zarn_common_resp_v01 resp;
} servreg_notif_state_ack_resp_v01;

typedef struct {
  char service_name[SERVREG_NOTIF_NAME_LENGTH_V01 + 1];
} servreg_notif_restart_pd_req_v01;

typedef struct {
  zarn_common_resp_v01 resp;
} servreg_notif_restart_pd_resp_v01;

/* The service object. The library hands its address to the framework; it never changes. */
__attribute__((visibility(
    "default"))) extern zarn_idl_service_object servreg_notif_zarn_idl_service_object_v01;

/* Returns the service object for exactly (1, 3, 6), else null. */
__attribute__((visibility("default"))) zarn_idl_service_object*
servreg_notif_get_service_object_internal_v01(int32_t major_version, int32_t minor_version,
                                              int32_t encoding_version)
#ifdef __cplusplus
    noexcept
#endif
    ;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* SERVREG_NOTIF_V01_H */
