/* SPDX-License-Identifier: Apache-2.0 */
/* libvesk: follow the state of a service in a protection domain of a remote processor.
 *
 * A handle names one service (its name and instance) and one client. Registering the handle
 * makes it a listener of the notifier service: the answer gives the current state, and every
 * later change reaches the handle's callback. When the remote side is lost, the callback hears
 * SERVREG_STATE_DOWN, the library registers again until that succeeds, at most once a second
 * (also for a service that keeps failing: the first attempt after a loss comes a second after
 * the handle's last registration, a vesk_register() of the caller's included), and the
 * callback hears the state that ends the down: the one the new registration answers
 * (SERVREG_STATE_UNINIT when its answer carries none; nothing more when it says DOWN). A
 * vesk_register() of the caller's that answers during an outage ends it the same way, through
 * the callback, after the down.
 *
 * Callbacks. They run on a thread of the framework or of the library, never on the caller's.
 * The callbacks of one handle never run at the same time, and they report what the library
 * learned in the order it learned it, so the last state heard is the last state known. Every
 * change the service announces is heard, repeats included; the one report that is left out
 * is the recovery's up when the service announced a newer state on the new connection first.
 * Each loss of a registered handle's connection is heard as one down before the next up. An
 * announcement is acknowledged to the service once the callback has returned, also when it
 * arrives while vesk_free() or vesk_deregister() runs (the callback is then not called).
 *
 * Inside a callback, vesk_free() and vesk_deregister() of its own handle work and wait for
 * nothing: what they leave to do (the deregistration, without the debug state query, and the
 * release of the connection) is done by the library's thread. Elsewhere, and for any other
 * handle, both wait for a callback of that handle running on another thread: do not hold,
 * around them, a lock that the callback takes, and do not let the callbacks of two handles free
 * or deregister each other, as each would wait for the other to return (a deadlock). A callback
 * may free its own handle, and another handle whose callback is not running.
 * vesk_register() and vesk_restart_pd() need a synchronous exchange
 * with the service; a framework that does not allow one on its callback threads makes them
 * return VESK_FRAMEWORK_ERROR there, leaving the handle as it was.
 *
 * Time. Every connect and every exchange has a time-out of 5 s. vesk_register() and
 * vesk_restart_pd() take at most a connect and an exchange (two exchanges with debugging on),
 * and vesk_register() may first wait for the recovery's attempt in progress. vesk_deregister()
 * sends its deregistration on the handle's own connection (one exchange; two with debugging
 * on). After a loss nothing is left registered: it ends the recovery with no exchange and
 * returns VESK_SUCCESS at once, also during the recovery's connect; while the recovery's
 * register exchange is in flight it waits for that (at most an exchange time-out) and for the
 * deregistration of what it registered (one more). vesk_free() of a registered handle sends
 * the deregistration (and, with debugging on, the state query) before it returns, on a
 * healthy connection: at most one exchange time-out (two with debugging on), after a
 * vesk_register() or vesk_deregister() running on another thread; after a loss it sends
 * nothing and returns at once.
 *
 * A service that does not exist yet (a daemon that starts before the remote processor) makes
 * vesk_register() fail with VESK_FRAMEWORK_ERROR; call it again once a second until it
 * succeeds. Once registered, the library itself follows every loss and return.
 *
 * What the library needs of the framework: connecting a client, its error callback, the
 * synchronous and asynchronous sends, decoding, and a release that disconnects the client and,
 * when called on another thread than the client's callback thread, returns only once that
 * client's callbacks in progress have returned. Nothing else: it releases no client on that
 * client's callback thread, and makes no synchronous exchange on a framework callback thread
 * for vesk_free() or vesk_deregister().
 *
 * Unloading. After vesk_free() returns, a thread of the library may go on only when the
 * recovery's attempt was in flight: for what its connect has left (up to a connect time-out),
 * or for what its register exchange has left plus one exchange (the deregistration of what it
 * registered); and after vesk_free() inside a callback, for one exchange (the deregistration).
 * Do not unload the library (dlclose) before then. A retry thread ("vesk-retry") exists only
 * while some handle's thread could not be started. Process exit is safe at any time. */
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

/* Called with the handle's cb_data and a service state, on a framework or library thread; see
 * the top of this file for what may be called from inside it. */
typedef void (*vesk_state_cb)(void* cb_data, uint32_t state);

/* Always 1: the notifier is available. */
VESK_EXPORT int32_t vesk_enabled(void) VESK_NOTHROW;

/* Creates a handle; the names are copied. Nothing is sent. Returns null for a null name or
 * callback, and for a service name longer than 63 characters (it would name another service);
 * a client name, used only in log lines, is cut to 31. Reads the property
 * "persist.vendor.tarrow_debug": "true" switches on the debug log lines of this handle. */
VESK_EXPORT vesk_handle* vesk_alloc(const char* service_name, const char* client_name,
                                    uint32_t instance_id, vesk_state_cb state_cb,
                                    void* cb_data) VESK_NOTHROW;

/* Releases the handle; the pointer must not be used again. A registered handle is deregistered
 * before the call returns (inside a callback: by the library's thread); see "Time" above. Once
 * it returns, the callback is not called again for the handle. */
VESK_EXPORT vesk_status vesk_free(vesk_handle* handle) VESK_NOTHROW;

/* Registers the handle as a listener; on VESK_SUCCESS the service's current state is written
 * to *state_out (when state_out is not null). Registering again refreshes the state. An answer
 * counts as success whatever it says: a refusal by the service is not told apart. */
VESK_EXPORT vesk_status vesk_register(vesk_handle* handle, uint32_t* state_out) VESK_NOTHROW;

/* Ends the listener registration and disconnects; VESK_SUCCESS when not registered. Once it
 * returns, the callback hears nothing more (it waits for a callback running on another
 * thread) until the handle is registered again. After a loss nothing is registered: no
 * exchange, VESK_SUCCESS. VESK_FRAMEWORK_ERROR: the deregistration did not go out or was not
 * answered; the handle is disconnected all the same. */
VESK_EXPORT vesk_status vesk_deregister(vesk_handle* handle) VESK_NOTHROW;

/* Asks the service to restart the protection domain of the handle's service. VESK_SUCCESS:
 * accepted; VESK_FAILURE: refused; VESK_FRAMEWORK_ERROR: the request did not reach it, or it
 * was sent but no answer came within the time-out, so the restart may still happen (a caller
 * that asks again may restart the domain twice). */
VESK_EXPORT vesk_status vesk_restart_pd(vesk_handle* handle) VESK_NOTHROW;

/* Callbacks that the framework calls, and the recovery thread's start routine. They stay
 * exported, as they always have been, so that programs built against them still link; a
 * caller has no need to call them. */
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
