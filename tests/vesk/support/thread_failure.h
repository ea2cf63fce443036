/* SPDX-License-Identifier: Apache-2.0 */
// Makes the next thread creations fail, where the test program may define pthread_create
// itself (not under a sanitizer, whose runtime defines it).
#pragma once

#if defined(VESK_THREAD_FAILURE)
#define VESK_CAN_FAIL_THREADS 1
namespace testing_support {
void fail_thread_creation(bool on);
}
#else
#define VESK_CAN_FAIL_THREADS 0
#endif
