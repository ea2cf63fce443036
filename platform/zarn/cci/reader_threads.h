/* SPDX-License-Identifier: Apache-2.0 */
// Starting and ending the clients' reader threads on stacks that the process keeps for them.
// A thread's stack is mapped (with its guard page) only when none is free; once its thread has
// been joined, the stack goes back to the pool, its pages returned to the system but its
// mapping kept. So many clients made at once (every handle of a process reconnecting after
// the service came back) do not all map and protect a stack under the process's one lock on
// its memory map, nor pay the flush that unmapping one costs on every core.
#ifndef ZARN_CCI_READER_THREADS_H
#define ZARN_CCI_READER_THREADS_H

#include <pthread.h>

namespace zarn {

struct ThreadStack;

// A thread running on a stack of the pool.
struct ReaderThread {
  pthread_t thread{};
  ThreadStack* stack = nullptr;
};

// Starts fn(arg) on a stack of the pool. False when no thread (or no stack) could be had.
bool start_reader(ReaderThread* t, void* (*fn)(void*), void* arg) noexcept;

// Waits for the thread to end and gives its stack back.
void join_reader(ReaderThread* t) noexcept;

// Called by the thread itself as its last act, when nobody will join it: the next start or
// join in the process joins it and gives its stack back.
void leave_reader(ReaderThread* t) noexcept;

}  // namespace zarn

#endif  // ZARN_CCI_READER_THREADS_H
