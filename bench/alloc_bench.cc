// SPDX-License-Identifier: Apache-2.0
// Allocations: heap allocations per delivered indication in the steady state, counted by the
// shared object that made them (libvesk.so itself, the framework's client, its codec), with
// malloc and operator new replaced in this program. The notifier service runs in another
// process, so nothing it allocates is counted. The synchronous register exchange is counted
// the same way, for comparison.
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <string>

#include "alloc_hook.h"
#include "bench_common.h"
#include "peer.h"
#include "vesk.h"

namespace {

std::atomic<uint64_t> g_seen{0};

void on_state(void*, uint32_t) { g_seen.fetch_add(1, std::memory_order_relaxed); }

bool pump(bench::Peer* peer, uint32_t count) {
  const uint64_t before = g_seen.load();
  bench::Request req;
  req.cmd = bench::Cmd::kPump;
  req.count = count;
  req.window = 64;
  bench::Reply r;
  return peer->call(req, &r) && r.status == 0 && r.value == count &&
         g_seen.load() - before == count;
}

void add_rows(bench::Table* table, const std::string& what, const bench::AllocCounts& c,
              double per) {
  for (int o = 0; o < bench::kOwners; ++o) {
    const std::string figure = "heap allocations per " + what + ", by " + bench::owner_name(o);
    const double v = static_cast<double>(c.by_owner[o]) / per;
    if (o == bench::kOwnerVesk && what == "indication") {
      table->absolute(figure, v, "allocs", bench::Op::kAtMost, 0);
    } else {
      table->info(figure, v, "allocs");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options opt = bench::parse_options(&argc, argv);
  bench::Table table("alloc_bench");
  unsetenv("VESK_PROPERTY_FILE");  // debug off
  bench::RuntimeDir dir;
  bench::Peer notifier;
  if (!dir.ok() || !notifier.start(bench::PeerKind::kNotifier)) {
    fprintf(stderr, "alloc_bench: cannot start the notifier service\n");
    return 1;
  }
  vesk_handle* h = vesk_alloc(bench::kHandleName, "bench", bench::kInstance, on_state, nullptr);
  uint32_t state = 0;
  if (h == nullptr || vesk_register(h, &state) != VESK_SUCCESS) {
    fprintf(stderr, "alloc_bench: cannot register\n");
    return 1;
  }
  // The hook must see the library's own allocations, or its zero below would mean nothing:
  // vesk_alloc takes the handle from the heap.
  bench::AllocCounts calibration;
  {
    bench::CountAllocations scope(&calibration);
    vesk_free(vesk_alloc(bench::kHandleName, "bench", bench::kInstance, on_state, nullptr));
  }
  if (calibration.by_owner[bench::kOwnerVesk] == 0) {
    fprintf(stderr, "alloc_bench: the hook did not see vesk_alloc's allocation\n");
    return 1;
  }
  table.info("heap allocations by vesk_alloc (the hook sees the library)",
             static_cast<double>(calibration.by_owner[bench::kOwnerVesk]), "allocs");

  const uint32_t count = opt.quick ? 500 : 20000;
  bool ok = pump(&notifier, 1000);  // the steady state: every lazy first-time cost paid
  bench::AllocCounts ind;
  {
    bench::CountAllocations scope(&ind);
    ok = ok && pump(&notifier, count);
  }
  if (ok) {
    add_rows(&table, "indication", ind, count);
  } else {
    table.failed("heap allocations per indication, by libvesk.so", "indications were lost", true);
  }

  const int registers = opt.quick ? 100 : 2000;
  bench::AllocCounts reg;
  {
    bench::CountAllocations scope(&reg);
    for (int i = 0; i < registers && ok; ++i) ok = vesk_register(h, &state) == VESK_SUCCESS;
  }
  if (ok) add_rows(&table, "register exchange", reg, registers);

  vesk_free(h);
  notifier.stop();
  return table.write(opt.out) ? 0 : 1;
}
