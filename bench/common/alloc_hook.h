/* SPDX-License-Identifier: Apache-2.0 */
// Counts heap allocations, by the shared object that asked for them, while a counting scope is
// open. A program that links this replaces malloc, calloc, realloc, the aligned allocators and
// every operator new; it must be linked with its symbols exported (ENABLE_EXPORTS) so that the
// shared libraries' calls land here too. It cannot run under AddressSanitizer, which replaces
// malloc itself.
//
// The caller of an allocation is told by its return address, against the address ranges of
// the loaded objects taken when the scope opens; the hooks themselves never allocate or lock.
#ifndef VESK_BENCH_ALLOC_HOOK_H
#define VESK_BENCH_ALLOC_HOOK_H

#include <stdint.h>

namespace bench {

enum AllocOwner { kOwnerVesk, kOwnerZarnCci, kOwnerZarnEncdec, kOwnerOther, kOwners };

// "libvesk.so", "libzarn_cci.so", ...
const char* owner_name(int owner);

struct AllocCounts {
  uint64_t by_owner[kOwners] = {};
  uint64_t total() const {
    uint64_t n = 0;
    for (uint64_t v : by_owner) n += v;
    return n;
  }
};

// Counts every allocation made on any thread between construction and destruction. Scopes do
// not nest.
class CountAllocations {
 public:
  explicit CountAllocations(AllocCounts* out);
  ~CountAllocations();
  CountAllocations(const CountAllocations&) = delete;
  CountAllocations& operator=(const CountAllocations&) = delete;

 private:
  AllocCounts* out_;
};

}  // namespace bench

#endif  // VESK_BENCH_ALLOC_HOOK_H
