/* SPDX-License-Identifier: Apache-2.0 */
/* What only the host's stand-in of the framework offers, for test programs on the host: no
 * device library has it, so nothing that ships calls it. */
#ifndef ZARN_HOST_H
#define ZARN_HOST_H

#include <stdint.h>

#include "zarn/zarn_idl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Names the runtime directory that every later connect and service of this process uses, in
 * place of ZARN_RUNTIME_DIR, without touching the environment: other threads may be connecting
 * meanwhile. A null dir goes back to the environment. Returns 0, ZARN_ERR_ARGUMENT for an empty
 * name, or ZARN_ERR_PATH_TOO_LONG for one that leaves no room for a socket's name (the
 * environment is used again then). A connect already waiting keeps the directory it began
 * with. */
ZARN_EXPORT int32_t zarn_host_set_runtime_dir(const char* dir) ZARN_NOTHROW;

/* Looks at an instance's socket once, by the rules every connect follows, waiting at most 100 ms:
 * 0 when a service listens there (the connection is closed at once), else the code a connect
 * fails with (ZARN_ERR_TIMEOUT: no service there). For a tool that tells why a connect failed. */
ZARN_EXPORT int32_t zarn_host_probe_instance(uint32_t service_id, uint32_t major_version,
                                             uint32_t instance_id) ZARN_NOTHROW;

/* What a zarn code means, in a few words for a tool's message; never null. */
ZARN_EXPORT const char *zarn_host_error_text(int32_t code) ZARN_NOTHROW;

#ifdef __cplusplus
}
#endif

#endif /* ZARN_HOST_H */
