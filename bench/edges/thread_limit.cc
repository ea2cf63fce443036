// SPDX-License-Identifier: Apache-2.0
// A manual run: 200 handles lose their service under a per-user thread limit a little above
// the user's threads, and must all come back by themselves once the service does. The limit
// does not hold for root, so run it as another user, for example:
//
//   useradd -M vesk-limit
//   su -s /bin/sh vesk-limit -c 'build-bench/bench/thread_limit 12'
//
// The argument is how many threads above the user's count (taken once every handle is
// registered) the limit allows. The notifier service runs in this process; the limit is lifted
// by a few threads while it starts again, and lowered once it serves. Prints the user's thread
// count and limit, how many handles came back UP within 30 s, and when the last did.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "notifier_service.h"
#include "vesk.h"

namespace {

constexpr uint32_t kInstance = 24;
constexpr int kHandles = 200;
const char kService[] = "bench/root_pd/limit";

struct Handle {
  std::atomic<uint32_t> last{0};
  std::atomic<int64_t> up_ns{0};
  static void callback(void* data, uint32_t state) {
    auto* self = static_cast<Handle*>(data);
    if (state == SERVREG_STATE_UP) self->up_ns = bench::now_ns();
    self->last = state;
  }
};

// The threads of every process of this user.
long user_threads() {
  long n = 0;
  DIR* d = opendir("/proc");
  if (d == nullptr) return -1;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    FILE* f = fopen((std::string("/proc/") + e->d_name + "/status").c_str(), "r");
    if (f == nullptr) continue;
    char line[256];
    long threads = 0;
    unsigned long uid = ~0ul;
    while (fgets(line, sizeof(line), f) != nullptr) {
      if (strncmp(line, "Uid:", 4) == 0) uid = strtoul(line + 4, nullptr, 10);
      if (strncmp(line, "Threads:", 8) == 0) threads = atol(line + 8);
    }
    fclose(f);
    if (uid == getuid()) n += threads;
  }
  closedir(d);
  return n;
}

void set_thread_limit(rlim_t n) {
  rlimit rl;
  getrlimit(RLIMIT_NPROC, &rl);
  rl.rlim_cur = n;
  setrlimit(RLIMIT_NPROC, &rl);
}

int count(const std::vector<Handle>& hs, uint32_t state) {
  int n = 0;
  for (const Handle& h : hs) n += h.last == state ? 1 : 0;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const long extra = argc > 1 ? atol(argv[1]) : 12;
  if (getuid() == 0) {
    fprintf(stderr, "thread_limit: the thread limit does not hold for root; run as another user\n");
    return 2;
  }
  unsetenv("VESK_PROPERTY_FILE");
  bench::RuntimeDir runtime;
  auto service = vesk_sim::NotifierService::open(kInstance, nullptr);
  if (!runtime.ok() || service == nullptr) return 1;
  service->set_state(kService, SERVREG_STATE_UP);
  std::vector<Handle> hs(kHandles);
  std::vector<vesk_handle*> handles;
  for (Handle& h : hs) {
    handles.push_back(vesk_alloc(kService, "limit", kInstance, Handle::callback, &h));
    if (handles.back() == nullptr || vesk_register(handles.back(), nullptr) != VESK_SUCCESS) {
      return 1;
    }
  }
  const long before = user_threads();
  const rlim_t limit = static_cast<rlim_t>(before + extra);
  set_thread_limit(limit);
  printf("the user's threads %ld, limit %ld\n", before, static_cast<long>(limit));

  service->crash();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count(hs, SERVREG_STATE_DOWN) < kHandles && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  printf("%d of %d heard down\n", count(hs, SERVREG_STATE_DOWN), kHandles);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the outage
  set_thread_limit(limit + 8);                           // room for the service's own threads
  if (service->reopen() != 0) return 1;
  const int64_t back = bench::now_ns();
  set_thread_limit(limit);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count(hs, SERVREG_STATE_UP) < kHandles && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int64_t last = 0;
  for (const Handle& h : hs) last = std::max<int64_t>(last, h.up_ns.load());
  printf("%d of %d up; the last %.1f ms after the service was back\n", count(hs, SERVREG_STATE_UP),
         kHandles, static_cast<double>(last - back) / 1e6);
  for (vesk_handle* h : handles) vesk_free(h);
  return count(hs, SERVREG_STATE_UP) == kHandles ? 0 : 1;
}
