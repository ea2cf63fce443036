// SPDX-License-Identifier: Apache-2.0
// The handle at its edges.
//
// vesk_free of a healthy registered handle sends its deregistration on the caller's thread and
// then releases the client: the program defines zarn_client_release itself (it reaches the
// framework's through the dynamic linker), so that the call splits into its exchange (from the
// call to the release) and the release. Each handle registers again on its client first, the
// round trip the exchange is compared with.
//
// A peer that answers every registration and closes the connection at once: the handles'
// connections (one per registration) and reports in 10 s, which pacing keeps to one
// registration a second.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "notifier_service.h"
#include "servreg_notif_v01.h"
#include "vesk.h"
#include "zarn/zarn_client.h"
#include "zarn/zarn_service.h"

namespace {

constexpr char kProgram[] = "edges_bench";
constexpr uint32_t kInstance = 23;
const char kService[] = "bench/root_pd/edges";

std::atomic<int64_t> g_release_begin{0};
std::atomic<int64_t> g_release_end{0};

void nothing(void*, uint32_t) {}

// The peer that drops each registration once it has answered it.
struct Dropper {
  std::atomic<int> registrations{0};
  zarn_service* service = nullptr;
  static void on_request(zarn_service* s, uint32_t conn, uint16_t txn, uint32_t msg_id,
                         int32_t status, const void* record, uint32_t, void* data) noexcept {
    if (msg_id != SERVREG_NOTIF_REGISTER_MSG_V01 || status != 0) return;
    if (static_cast<const servreg_notif_register_req_v01*>(record)->enable == 0) return;
    ++static_cast<Dropper*>(data)->registrations;
    servreg_notif_register_resp_v01 resp{};
    resp.curr_state_valid = 1;
    resp.curr_state = SERVREG_STATE_UP;
    (void)zarn_service_send_resp(s, conn, txn, SERVREG_NOTIF_REGISTER_MSG_V01, &resp, sizeof(resp));
    (void)zarn_service_drop_connection(s, conn);
  }
};

struct Reports {
  std::atomic<int> n{0};
  static void callback(void* data, uint32_t) { ++static_cast<Reports*>(data)->n; }
};

}  // namespace

extern "C" int32_t zarn_client_release(zarn_client_type client) noexcept {
  using Release = int32_t (*)(zarn_client_type);
  static const Release real = reinterpret_cast<Release>(dlsym(RTLD_NEXT, "zarn_client_release"));
  g_release_begin = bench::now_ns();
  const int32_t rc = real(client);
  g_release_end = bench::now_ns();
  return rc;
}

int main(int argc, char** argv) {
  const bench::Options opts = bench::parse_options(&argc, argv);
  unsetenv("VESK_PROPERTY_FILE");  // debug lines off
  bench::RuntimeDir runtime;
  if (!runtime.ok()) return 1;
  bench::Table table(kProgram);
  bool ok = true;

  {
    auto service = vesk_sim::NotifierService::open(kInstance, nullptr);
    if (service == nullptr) return 1;
    service->set_state(kService, SERVREG_STATE_UP);
    const int handles = opts.quick ? 20 : 1000;
    std::vector<double> reg_us, exchange_us, release_us;
    for (int i = 0; i < handles; ++i) {
      vesk_handle* h = vesk_alloc(kService, "bench", kInstance, nothing, nullptr);
      if (h == nullptr || vesk_register(h, nullptr) != VESK_SUCCESS) return 1;
      int64_t t0 = bench::now_ns();
      if (vesk_register(h, nullptr) != VESK_SUCCESS) return 1;
      reg_us.push_back(static_cast<double>(bench::now_ns() - t0) / 1000.0);
      t0 = bench::now_ns();
      (void)vesk_free(h);
      exchange_us.push_back(static_cast<double>(g_release_begin.load() - t0) / 1000.0);
      release_us.push_back(static_cast<double>(g_release_end.load() - g_release_begin.load()) /
                           1000.0);
    }
    const std::string n = std::to_string(handles);
    const double reg = bench::median(reg_us);
    table.info("vesk_register again on its client (one register round trip), median of " + n,
               reg / 1000.0, "ms");
    table.ratio("vesk_free of a healthy handle: its deregistration exchange, median of " + n,
                bench::median(exchange_us) / 1000.0, "ms", "register round trip", reg / 1000.0,
                bench::Op::kAtMost, 1.3);
    table.info("vesk_free of a healthy handle: the release of its client, median of " + n,
               bench::median(release_us) / 1000.0, "ms");
    table.info("vesk_free of a healthy handle: the release of its client, p99 of " + n,
               bench::quantile(release_us, 0.99) / 1000.0, "ms");
  }

  {
    Dropper dropper;
    if (zarn_service_open(&servreg_notif_zarn_idl_service_object_v01, kInstance,
                          &Dropper::on_request, nullptr, &dropper, &dropper.service) != 0) {
      return 1;
    }
    const int handles = opts.quick ? 2 : 10;
    const auto window = std::chrono::seconds(opts.quick ? 3 : 10);
    std::vector<Reports> reports(handles);
    std::vector<vesk_handle*> hs;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < handles; ++i) {
      vesk_handle* h = vesk_alloc(kService, "storm", kInstance, Reports::callback, &reports[i]);
      if (h == nullptr || vesk_register(h, nullptr) != VESK_SUCCESS) ok = false;
      hs.push_back(h);
    }
    const int64_t cpu0 = bench::cpu_ns(0);
    std::this_thread::sleep_until(start + window);
    const int regs = dropper.registrations.load();
    int heard = 0;
    for (const Reports& r : reports) heard += r.n.load();
    const int64_t cpu = bench::cpu_ns(0) - cpu0;
    for (vesk_handle* h : hs) (void)vesk_free(h);
    (void)zarn_service_close(dropper.service);
    const double secs = std::chrono::duration<double>(window).count();
    const double per = 10.0 / secs / handles;  // per handle and 10 s
    table.absolute("a peer that drops each registration: connections per handle in 10 s (" +
                       std::to_string(handles) + " handles)",
                   regs * per, "connections", bench::Op::kAtMost, 12);
    table.absolute("a peer that drops each registration: reports per handle in 10 s", heard * per,
                   "reports", bench::Op::kAtMost, 24);
    table.info("a peer that drops each registration: CPU of this process per handle in 10 s",
               static_cast<double>(cpu) / 1e6 * per, "ms");
  }
  return table.write(opts.out) && ok ? 0 : 1;
}
