/* libvesk: follow the state of a service in a protection domain of a remote processor.
 *
 * A handle names one service (its name and instance) and one client. Registering the handle
 * makes it a listener of the notifier service: the answer gives the current state, and every
 * later change reaches the handle's callback on a thread of the framework. When the remote
 * side is lost, the callback hears SERVREG_STATE_DOWN, the library registers again once a
 * second until that succeeds, and the callback hears SERVREG_STATE_UP when the service is up.
 *
 * vesk_free() may be called from inside the callback. Once it returns, the callback is not
 * called again for that handle; when it is called on another thread it first waits for a
 * callback that is running. */
#ifndef VESK_H
#define VESK_H

#include <stdint.h>

#ifdef __cplusplus
#define VESK_NOTHROW noexcept
extern "C" {
#else
#define VESK_NOTHROW
#endif

#define VESK_EXPORT __attribute__((visibility("default")))

typedef int32_t vesk_status;
#define VESK_SUCCESS 0
#define VESK_FAILURE 1         /* the service refused the request */
#define VESK_INVALID_HANDLE 2  /* null, or not a handle from vesk_alloc */
#define VESK_FRAMEWORK_ERROR 4 /* connecting or sending failed; 3 is unused */

/* Service states. Other values can arrive and are passed on unchanged. */
#define SERVREG_STATE_DOWN 0x0FFFFFFFu
#define SERVREG_STATE_UP 0x1FFFFFFFu
#define SERVREG_STATE_UNINIT 0x7FFFFFFFu /* also: the service reported no state */

typedef struct vesk_handle vesk_handle;

/* Called with the handle's cb_data and a service state, on a framework or recovery thread. */
typedef void (*vesk_state_cb)(void* cb_data, uint32_t state);

/* Always 1: the notifier is available. */
VESK_EXPORT int32_t vesk_enabled(void) VESK_NOTHROW;

/* Creates a handle; the names are copied (service name: at most 63 characters kept, client
 * name: 31). Nothing is sent. Returns null for a null name or callback. Reads the property
 * "persist.vendor.tarrow_debug": "true" switches on the debug log lines of this handle. */
VESK_EXPORT vesk_handle* vesk_alloc(const char* service_name, const char* client_name,
                                    uint32_t instance_id, vesk_state_cb state_cb,
                                    void* cb_data) VESK_NOTHROW;

/* Deregisters a registered handle, then releases it. The pointer must not be used again. */
VESK_EXPORT vesk_status vesk_free(vesk_handle* handle) VESK_NOTHROW;

/* Registers the handle as a listener; on VESK_SUCCESS the service's current state is written
 * to *state_out (when state_out is not null). Registering again refreshes the state. */
VESK_EXPORT vesk_status vesk_register(vesk_handle* handle, uint32_t* state_out) VESK_NOTHROW;

/* Ends the listener registration and disconnects; VESK_SUCCESS when not registered. */
VESK_EXPORT vesk_status vesk_deregister(vesk_handle* handle) VESK_NOTHROW;

/* Asks the service to restart the protection domain of the handle's service. VESK_SUCCESS:
 * accepted; VESK_FAILURE: refused; VESK_FRAMEWORK_ERROR: the request did not reach it, or it
 * was sent but no answer came within the time-out, so the restart may still happen (a caller
 * that asks again may restart the domain twice). */
VESK_EXPORT vesk_status vesk_restart_pd(vesk_handle* handle) VESK_NOTHROW;

/* Callbacks that the framework calls, and the recovery thread's start routine. They are
 * exported because the framework reaches them by address; callers never call them. */
struct zarn_client;
VESK_EXPORT void vesk_clnt_ind_cb(struct zarn_client* client, uint32_t msg_id, const void* ind,
                                  uint32_t ind_len, void* ind_cb_data) VESK_NOTHROW;
VESK_EXPORT void root_pd_crash_handler(struct zarn_client* client, int32_t error,
                                       void* handle) VESK_NOTHROW;
VESK_EXPORT void* root_pd_crash_cleanup(void* handle) VESK_NOTHROW;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VESK_H */
