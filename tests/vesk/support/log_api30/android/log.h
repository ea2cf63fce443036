/* SPDX-License-Identifier: Apache-2.0 */
// The logger hook of liblog as released with API level 30 (Android 11), declared here so that
// a host build can type-check the device's form of the log capture: Debian's liblog has an
// earlier form of the same hook and no NDK is installed. Only what the capture uses is here;
// nothing is linked against it.
#ifndef VESK_TEST_LOG_API30_ANDROID_LOG_H
#define VESK_TEST_LOG_API30_ANDROID_LOG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct __android_log_message {
  size_t struct_size;  // sizeof(__android_log_message), for versioning
  int32_t buffer_id;   // a log_id_t, or -1 for the default buffer
  int32_t priority;    // an android_LogPriority
  const char* tag;
  const char* file;  // may be null
  uint32_t line;     // meaningless when file is null
  const char* message;
};

typedef void (*__android_logger_function)(const struct __android_log_message* log_message);

void __android_log_set_logger(__android_logger_function logger);

#ifdef __cplusplus
}
#endif

#endif  // VESK_TEST_LOG_API30_ANDROID_LOG_H
