// SPDX-License-Identifier: Apache-2.0
#include "alloc_hook.h"

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <link.h>
#include <stddef.h>
#include <string.h>

#include <atomic>
#include <new>

// The C library's own allocator, under the names that stay reachable once malloc is replaced.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t align, size_t size);
void __libc_free(void* p);
}

namespace bench {
namespace {

// Half-open: lo belongs to the segment, hi does not. A zeroed slot has lo equal to hi and so
// matches no address, which lets the lookup scan all the slots without a count of those in use.
struct Range {
  uintptr_t lo = 0, hi = 0;
};

constexpr int kMaxRanges = 8;  // loadable segments of one object
// One row for each named library, indexed by its AllocOwner value. kOwnerOther has no row because
// it is what remains when no range matches, so it must stay the last value before kOwners.
Range g_ranges[kOwners - 1][kMaxRanges];
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_counts[kOwners];

// In the order of AllocOwner: owner_of_path returns the index of the matching name as the owner.
const char* const kNames[kOwners] = {"libvesk.so", "libzarn_cci.so", "libzarn_encdec.so", "other"};

int owner_of_path(const char* path) {
  const char* base = strrchr(path, '/');
  base = base != nullptr ? base + 1 : path;
  for (int i = 0; i < kOwnerOther; ++i) {
    const size_t n = strlen(kNames[i]);
    if (strncmp(base, kNames[i], n) == 0) return i;  // libvesk.so, libvesk.so.0, ...
  }
  return kOwnerOther;
}

// Called by dl_iterate_phdr for each loaded object; returning 0 keeps the walk going. Segment
// addresses are relative to the load address, so a p_vaddr of 0x1000 with p_memsz 0x500 covers
// dlpi_addr + 0x1000 up to dlpi_addr + 0x1500. Segments past kMaxRanges are dropped, and calls
// from them would count as other.
int collect(dl_phdr_info* info, size_t, void*) {
  const int owner = owner_of_path(info->dlpi_name != nullptr ? info->dlpi_name : "");
  if (owner == kOwnerOther) return 0;
  int slot = 0;
  for (int i = 0; i < info->dlpi_phnum && slot < kMaxRanges; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    g_ranges[owner][slot].lo = info->dlpi_addr + ph.p_vaddr;
    g_ranges[owner][slot].hi = info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
    ++slot;
  }
  return 0;
}

// Runs inside malloc itself, so it must not do anything that allocates, or it would call itself
// without end. It reads a flag and fixed arrays and adds to an atomic.
inline void count(void* caller) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  const uintptr_t at = reinterpret_cast<uintptr_t>(caller);
  int owner = kOwnerOther;
  for (int o = 0; o < kOwnerOther && owner == kOwnerOther; ++o) {
    for (const Range& r : g_ranges[o]) {
      if (at >= r.lo && at < r.hi) owner = o;
    }
  }
  g_counts[owner].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

const char* owner_name(int owner) { return owner >= 0 && owner < kOwners ? kNames[owner] : "?"; }

// The ranges are filled and the counters cleared before the flag goes up, so the setup is not
// counted. The ranges are a snapshot: a library loaded later has none and counts as other.
CountAllocations::CountAllocations(AllocCounts* out) : out_(out) {
  memset(g_ranges, 0, sizeof(g_ranges));
  dl_iterate_phdr(collect, nullptr);
  for (auto& c : g_counts) c.store(0);
  g_counting.store(true);
}

// Counting stops before the totals are copied. They reach *out only here, replacing what it held,
// so the caller must keep it alive and read it after the scope has closed.
CountAllocations::~CountAllocations() {
  g_counting.store(false);
  for (int i = 0; i < kOwners; ++i) out_->by_owner[i] = g_counts[i].load();
}

}  // namespace bench

// A macro because level 0 means the function it is expanded in: it has to stand in the replaced
// function itself, and helpers get the address as an argument.
#define CALLER __builtin_return_address(0)

extern "C" {
void* malloc(size_t size) {
  bench::count(CALLER);
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  bench::count(CALLER);
  return __libc_calloc(n, size);
}
// Each call counts as one allocation, even one that shrinks the block or leaves it in place.
void* realloc(void* p, size_t size) {
  bench::count(CALLER);
  return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }
void* memalign(size_t align, size_t size) {
  bench::count(CALLER);
  return __libc_memalign(align, size);
}
void* aligned_alloc(size_t align, size_t size) {
  bench::count(CALLER);
  return __libc_memalign(align, size);
}
// Errors are returned and leave *out alone. The alignment must be a power of two no smaller than a
// pointer: 24 & 23 is 16, so 24 is refused, while 16 & 15 is 0.
int posix_memalign(void** out, size_t align, size_t size) {
  bench::count(CALLER);
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(align, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace {
// Calls __libc_malloc, not malloc, which would count the same allocation a second time. A size of
// 0 becomes 1 because operator new must not return null.
void* new_impl(size_t size, void* caller) {
  bench::count(caller);
  void* p = __libc_malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* new_aligned(size_t size, std::align_val_t align, void* caller) {
  bench::count(caller);
  void* p = __libc_memalign(static_cast<size_t>(align), size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(size_t size) { return new_impl(size, CALLER); }
void* operator new[](size_t size) { return new_impl(size, CALLER); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  bench::count(CALLER);
  return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  bench::count(CALLER);
  return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new(size_t size, std::align_val_t align) { return new_aligned(size, align, CALLER); }
void* operator new[](size_t size, std::align_val_t align) {
  return new_aligned(size, align, CALLER);
}
// Every form of new above takes its block from the C library, aligned or not, so one free serves
// all the forms of delete.
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t) noexcept { __libc_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { __libc_free(p); }
