/* SPDX-License-Identifier: Apache-2.0 */
/* vesk/follow.h: follow many services from one event loop, through libvesk.
 *
 * A follower turns libvesk's callbacks into one pollable descriptor. Add services by name and
 * instance; each gets a small id. The descriptor becomes readable while events are pending, and
 * vesk_follow_next() takes the next one without blocking. Use it with poll, epoll or any loop
 * that watches descriptors for input:
 *
 *   vesk_follower* f = NULL;
 *   vesk_follow_open(&f);
 *   vesk_follow_add(f, "vendor/audio_pd", 1, &audio_id);
 *   poll on vesk_follow_fd(f) for POLLIN, then
 *   while (vesk_follow_next(f, &ev) == VESK_FOLLOW_OK) { ... ev.id, ev.state, ev.downs ... }
 *
 * Events. A service has at most one pending event, which carries the service's latest state
 * and the number of down reports heard for it so far, read at the moment the event is taken.
 * Changes that come while an event is pending only update it, so a consumer that reads late
 * sees the last state, and an outage that came and went in between shows as a larger downs
 * count. Memory is bounded by the number of services, however fast states change.
 *
 * Nothing the consumer does holds up libvesk: the follower's callbacks only record the state
 * and wake the descriptor, so every announcement is acknowledged to the service at once.
 *
 * A service that cannot be reached when it is added (the remote processor has not started
 * yet) gives one VESK_FOLLOW_UNREACHABLE event; the follower then registers again once a
 * second, on threads of its own, and reports the state once that succeeds. Each service's
 * attempts run on their own thread, so one absent or hung service delays no other. Once
 * registered, libvesk follows every loss and return (a down report, then the state that ends
 * it).
 *
 * Threads. Every function may be called from any thread, from several at once, except that
 * vesk_follow_close() must be the last call on a follower. No function blocks on the network or
 * waits for a callback, except vesk_follow_close(). The follower's own threads are named
 * vesk-follow (its scheduler), vesk-follow-reg (a registration) and vesk-follow-rm (a removal).
 *
 * Errors. A null follower or out-pointer, a null name or a name libvesk refuses, an id that is
 * not followed: each gets its code and changes nothing. */
#ifndef VESK_FOLLOW_H
#define VESK_FOLLOW_H

#include <stdint.h>

#ifdef __cplusplus
#define VESK_FOLLOW_NOTHROW noexcept
extern "C" {
#else
#define VESK_FOLLOW_NOTHROW
#endif

#define VESK_FOLLOW_EXPORT __attribute__((visibility("default")))

typedef int32_t vesk_follow_status;
#define VESK_FOLLOW_OK 0
#define VESK_FOLLOW_EMPTY 1        /* vesk_follow_next: no event is pending */
#define VESK_FOLLOW_INVALID 2      /* a null follower or pointer, or a name libvesk refuses */
#define VESK_FOLLOW_UNKNOWN 3      /* no service with this id is followed */
#define VESK_FOLLOW_EXISTS 4       /* this service and instance are already followed */
#define VESK_FOLLOW_NO_RESOURCES 5 /* memory, a descriptor or a thread could not be had */

/* The kind of an event. */
#define VESK_FOLLOW_UNREACHABLE 0 /* the first registration failed; retried once a second */
#define VESK_FOLLOW_STATE 1       /* state is the service's latest state */

typedef struct vesk_follow_event {
  int32_t id;     /* the id vesk_follow_add gave the service */
  uint32_t kind;  /* VESK_FOLLOW_STATE or VESK_FOLLOW_UNREACHABLE */
  uint32_t state; /* a SERVREG_STATE_ value of vesk.h; SERVREG_STATE_UNINIT while unreachable */
  uint32_t downs; /* down reports heard for the service since it was added */
} vesk_follow_event;

typedef struct vesk_follower vesk_follower;

/* Makes a follower and its descriptor, and starts its scheduler thread. *follower_out is
 * written on VESK_FOLLOW_OK only. */
VESK_FOLLOW_EXPORT vesk_follow_status vesk_follow_open(vesk_follower** follower_out)
    VESK_FOLLOW_NOTHROW;

/* The descriptor to watch for input (an eventfd, non-blocking and close-on-exec; do not read,
 * write or close it). It is readable while an event is pending, and until vesk_follow_next()
 * has returned VESK_FOLLOW_EMPTY. -1 for a null follower. */
VESK_FOLLOW_EXPORT int vesk_follow_fd(const vesk_follower* follower) VESK_FOLLOW_NOTHROW;

/* Follows a service: the names are copied, and registration starts on the follower's thread;
 * the call itself sends nothing. *id_out (a positive number, never reused by this follower) is
 * written on VESK_FOLLOW_OK only. VESK_FOLLOW_INVALID: a null or empty name, or one longer
 * than 63 characters. */
VESK_FOLLOW_EXPORT vesk_follow_status vesk_follow_add(vesk_follower* follower,
                                                      const char* service_name,
                                                      uint32_t instance_id,
                                                      int32_t* id_out) VESK_FOLLOW_NOTHROW;

/* Stops following a service and returns at once: its handle is freed (and so deregistered) on
 * a thread of the follower. No event of the service is returned by vesk_follow_next() once
 * this has returned, and none that was pending is left. */
VESK_FOLLOW_EXPORT vesk_follow_status vesk_follow_remove(vesk_follower* follower,
                                                         int32_t id) VESK_FOLLOW_NOTHROW;

/* Takes the next pending event, oldest service first, without blocking: VESK_FOLLOW_OK and
 * *event_out filled, or VESK_FOLLOW_EMPTY, after which the descriptor is not readable until the
 * next event. Call it until it returns VESK_FOLLOW_EMPTY before waiting again (also with
 * edge-triggered epoll): the descriptor stays readable until then. Rarely, a wake-up finds no
 * event (one written as the last event was taken); VESK_FOLLOW_EMPTY then reads it back. */
VESK_FOLLOW_EXPORT vesk_follow_status
vesk_follow_next(vesk_follower* follower, vesk_follow_event* event_out) VESK_FOLLOW_NOTHROW;

/* Removes every service, waits for the follower's threads and frees it; the pointer and the
 * descriptor must not be used again. It waits for the registration attempts under way and for
 * the deregistration and vesk_free of every handle, all running at the same time, so a process
 * that closes and then exits has deregistered. Bound, at libvesk's time-outs of 5 s for a
 * connect and for an exchange: one attempt of vesk_register (a connect and an exchange)
 * followed by one vesk_deregister (a connect and an exchange), 20 s; 25 s with libvesk's debug
 * switch on, when an attempt makes a second exchange. Against a service that answers it takes
 * about a round trip. */
VESK_FOLLOW_EXPORT vesk_follow_status vesk_follow_close(vesk_follower* follower)
    VESK_FOLLOW_NOTHROW;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VESK_FOLLOW_H */
