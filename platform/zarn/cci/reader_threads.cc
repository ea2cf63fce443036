// SPDX-License-Identifier: Apache-2.0
// The clients' reader threads and the pool of stacks they run on (see reader_threads.h).
#include "reader_threads.h"

#include <stddef.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>

#include "vesk_sync.h"

namespace zarn {

// One mapping: a guard page at its low end, then the stack.
struct ThreadStack {
  ThreadStack* next = nullptr;
  void* base = nullptr;  // the mapping, guard page included
  size_t size = 0;       // of the mapping
  size_t guard = 0;
  pthread_t ended{};  // set by leave_reader
};

namespace {

// Free stacks kept beyond this many are unmapped: enough for every client of a process with
// a thousand handles reconnecting at once.
constexpr size_t kMaxFree = 2048;

struct Pool {
  vesk_sync::Mutex mu;
  ThreadStack* free VESK_GUARDED_BY(mu) = nullptr;
  size_t free_count VESK_GUARDED_BY(mu) = 0;
  ThreadStack* ended VESK_GUARDED_BY(mu) = nullptr;  // threads that left, not joined yet
};

// Never destroyed: a reader thread may still end while the process exits. Null only when
// there was no memory for it.
Pool* pool() noexcept {
  static Pool* const p = new (std::nothrow) Pool;
  return p;
}

size_t page_size() noexcept {
  const long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<size_t>(p) : 4096;
}

// The size a thread of this process gets by default, so that a callback has as much room as
// on any other thread.
size_t stack_size() noexcept {
  static const size_t size = [] {
    size_t s = 0;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
      pthread_attr_getstacksize(&attr, &s);
      pthread_attr_destroy(&attr);
    }
    const size_t page = page_size();
    if (s < 256 * 1024) s = 256 * 1024;
    return (s + page - 1) / page * page;
  }();
  return size;
}

ThreadStack* map_stack() noexcept {
  ThreadStack* s = new (std::nothrow) ThreadStack;
  if (s == nullptr) return nullptr;
  s->guard = page_size();
  s->size = stack_size() + s->guard;
  void* base = mmap(nullptr, s->size, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED || mprotect(base, s->guard, PROT_NONE) != 0) {
    if (base != MAP_FAILED) munmap(base, s->size);
    delete s;
    return nullptr;
  }
  s->base = base;
  return s;
}

void unmap_stack(ThreadStack* s) noexcept {
  munmap(s->base, s->size);
  delete s;
}

// Takes a stack whose thread has been joined: its pages go back to the system, its mapping
// into the pool (or away, when the pool is full).
void give_back(ThreadStack* s) noexcept {
  madvise(static_cast<char*>(s->base) + s->guard, s->size - s->guard, MADV_DONTNEED);
  Pool& p = *pool();
  {
    vesk_sync::MutexLock lock(p.mu);
    if (p.free_count < kMaxFree) {
      s->next = p.free;
      p.free = s;
      ++p.free_count;
      return;
    }
  }
  unmap_stack(s);
}

// Joins the threads that left since the last look and gives their stacks back.
void reap() noexcept {
  Pool& p = *pool();
  ThreadStack* s = nullptr;
  {
    vesk_sync::MutexLock lock(p.mu);
    s = p.ended;
    p.ended = nullptr;
  }
  while (s != nullptr) {
    ThreadStack* next = s->next;
    pthread_join(s->ended, nullptr);
    give_back(s);
    s = next;
  }
}

ThreadStack* take_stack() noexcept {
  Pool& p = *pool();
  {
    vesk_sync::MutexLock lock(p.mu);
    if (p.free != nullptr) {
      ThreadStack* s = p.free;
      p.free = s->next;
      --p.free_count;
      s->next = nullptr;
      return s;
    }
  }
  return map_stack();
}

}  // namespace

bool start_reader(ReaderThread* t, void* (*fn)(void*), void* arg) noexcept {
  if (pool() == nullptr) return false;
  reap();
  ThreadStack* s = take_stack();
  if (s == nullptr) return false;
  pthread_attr_t attr;
  bool ok = pthread_attr_init(&attr) == 0;
  if (ok) {
    ok = pthread_attr_setstack(&attr, static_cast<char*>(s->base) + s->guard, s->size - s->guard) ==
             0 &&
         pthread_create(&t->thread, &attr, fn, arg) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!ok) {
    give_back(s);
    return false;
  }
  t->stack = s;
  return true;
}

void join_reader(ReaderThread* t) noexcept {
  pthread_join(t->thread, nullptr);
  give_back(t->stack);
  t->stack = nullptr;
  reap();
}

void leave_reader(ReaderThread* t) noexcept {
  ThreadStack* s = t->stack;
  s->ended = t->thread;
  Pool& p = *pool();
  vesk_sync::MutexLock lock(p.mu);
  s->next = p.ended;
  p.ended = s;
}

}  // namespace zarn
