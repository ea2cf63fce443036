// SPDX-License-Identifier: Apache-2.0
#include "thread_failure.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>

namespace {
std::atomic<bool> g_fail{false};
}

namespace testing_support {
void fail_thread_creation(bool on) { g_fail.store(on); }
}  // namespace testing_support

// Bears the C library's name and signature, so callers that resolve pthread_create to the test
// program arrive here.
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                                     const pthread_attr_t* attr,
                                                                     void* (*start)(void*),
                                                                     void* arg) {
  if (g_fail.load()) return EAGAIN;
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // RTLD_NEXT searches only the objects after this one; a default lookup could find this very
  // function and recurse. The static makes it one lookup.
  static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  return real(thread, attr, start, arg);
}
