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

#ifdef __cplusplus
}
#endif

#endif /* ZARN_HOST_H */
