/* SPDX-License-Identifier: Apache-2.0 */
/* The public header compiles as C, and every exported function is callable from C. Runs
 * against the framework double, which answers every request with success. */
#include <stdio.h>
#include <string.h>

#include "servreg_notif_v01.h"
#include "vesk.h"

/* Takes one handle through its life from C: allocate, register, restart, deregister, free, and
   then tries the null-handle paths. CHECK counts a failed expression here and carries on, so one
   run reports them all, and main turns the count into the exit status. */
static int failures = 0;
#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

static void on_state(void* cb_data, uint32_t state) {
  (void)cb_data;
  (void)state;
}

int main(void) {
  CHECK(vesk_enabled() == 1);
  CHECK(servreg_notif_get_service_object_internal_v01(1, 3, 6) ==
        &servreg_notif_zarn_idl_service_object_v01);
  vesk_handle* h = vesk_alloc("svc", "c-client", 1, on_state, NULL);
  CHECK(h != NULL);
  uint32_t state = 0;
  CHECK(vesk_register(h, &state) == VESK_SUCCESS);
  CHECK(state == SERVREG_STATE_UNINIT);
  CHECK(vesk_restart_pd(h) == VESK_SUCCESS);
  CHECK(vesk_deregister(h) == VESK_SUCCESS);
  CHECK(vesk_free(h) == VESK_SUCCESS);
  CHECK(vesk_free(NULL) == VESK_INVALID_HANDLE);
  CHECK(vesk_restart_pd(NULL) == VESK_INVALID_HANDLE);
  /* The two callbacks are not checked for a result: what counts is that they come back at all from
     null arguments. */
  vesk_clnt_ind_cb(NULL, 0x22, NULL, 0, NULL);
  root_pd_crash_handler(NULL, 0, NULL);
  CHECK(root_pd_crash_cleanup(NULL) == NULL);
  /* The program counts as one test: three failed checks still print 0 passed, 1 failed. */
  printf("%d passed, %d failed\n", failures == 0 ? 1 : 0, failures == 0 ? 0 : 1);
  return failures == 0 ? 0 : 1;
}
