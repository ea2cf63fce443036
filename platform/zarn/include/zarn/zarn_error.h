/* SPDX-License-Identifier: Apache-2.0 */
/* Result codes of every zarn operation: 0 for success, a negative code otherwise. */
#ifndef ZARN_ERROR_H
#define ZARN_ERROR_H

#define ZARN_NO_ERR 0
#define ZARN_ERR_ARGUMENT (-1)     /* a null pointer, a wrong size, an unknown kind */
#define ZARN_ERR_MALFORMED (-2)    /* message bytes that do not decode by the definition */
#define ZARN_ERR_UNKNOWN_MSG (-3)  /* a message id the definition lacks for that kind */
#define ZARN_ERR_TOO_LONG (-4)     /* a message larger than its max_wire_len or the buffer */
#define ZARN_ERR_TIMEOUT (-5)      /* no service instance, or no answer, within the time-out */
#define ZARN_ERR_SERVICE_LOST (-6) /* the connection to the service was lost */
#define ZARN_ERR_RELEASED (-7)     /* the client is being released */
#define ZARN_ERR_NO_MEMORY (-8)
#define ZARN_ERR_TRANSPORT (-9)      /* a socket call failed */
#define ZARN_ERR_UNSAFE (-10)        /* runtime directory not private, or a peer of another user */
#define ZARN_ERR_BUSY (-11)          /* service side: the connection's send queue is full */
#define ZARN_ERR_NO_CONNECTION (-12) /* service side: no such connection */
#define ZARN_ERR_IN_USE (-13)        /* service side: another process serves that instance */
#define ZARN_ERR_CALLBACK_THREAD (-14) /* strict mode: not allowed on a callback thread */
#define ZARN_ERR_NO_DESCRIPTORS (-15)  /* the process has no file descriptor left */
/* The instance's socket may not be used: not a socket, owned by another user, writable by
 * others, or not open to this process (EACCES). */
#define ZARN_ERR_SOCKET_REFUSED (-16)
#define ZARN_ERR_PATH_TOO_LONG (-17) /* the instance's socket path does not fit a socket address \
                                      */

#endif /* ZARN_ERROR_H */
