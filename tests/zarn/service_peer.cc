// SPDX-License-Identifier: Apache-2.0
// The test service in a process of its own, for transport tests that stop, kill or starve the
// service's process: zarn_service_peer INSTANCE. It opens the instance and says "ready", then
// reports and obeys lines, one a line, until its standard input ends:
//
//   out: ready | connected ID | disconnected ID | held CONN TXN | busy | exhausted
//   in:  go             let a busy request go on
//        exhaust        take every descriptor the process may still open (under a lowered
//                       limit), so that the service cannot accept a connection
//        drop ID        cut connection ID
//        answer ID TXN VALUE
//
// An echo request with code kHold and text "busy" holds the service thread until "go" comes
// ("busy"); any other kHold request is kept for an answer line ("held CONN TXN").
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>

#include "transport_support.h"

namespace {

std::mutex g_mu;
std::condition_variable g_cv;
bool g_go = false;

void say(const std::string& line) {
  const std::string text = line + "\n";
  std::lock_guard<std::mutex> lock(g_mu);
  if (write(STDOUT_FILENO, text.data(), text.size()) < 0) _exit(5);
}

// Lowers the descriptor limit to what is open now and a few more, then takes those few.
int exhaust() {
  int highest = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) highest = std::max(highest, atoi(e->d_name));
    closedir(d);
  }
  rlimit low{};
  getrlimit(RLIMIT_NOFILE, &low);
  low.rlim_cur = static_cast<rlim_t>(highest) + 8;
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) return -1;
  int taken = 0;
  while (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) ++taken;
  return taken;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  zarn_test::TestService svc(static_cast<uint32_t>(strtoul(argv[1], nullptr, 10)));
  svc.hook = [](zarn_service*, uint32_t conn, uint16_t txn, const zarn_test::EchoReq& req) {
    if (req.code != zarn_test::kHold) return false;
    if (strcmp(req.text, "busy") != 0) {
      say("held " + std::to_string(conn) + " " + std::to_string(txn));
      return true;
    }
    say("busy");
    std::unique_lock<std::mutex> lock(g_mu);
    g_cv.wait(lock, [] { return g_go; });
    return true;
  };
  svc.on_connection = [](uint32_t conn, bool connected) {
    say((connected ? "connected " : "disconnected ") + std::to_string(conn));
  };
  if (svc.open() != ZARN_NO_ERR) return 3;
  say("ready");
  char line[128];
  FILE* in = fdopen(STDIN_FILENO, "r");
  while (in != nullptr && fgets(line, sizeof(line), in) != nullptr) {
    unsigned a = 0, b = 0, c = 0;
    if (strcmp(line, "go\n") == 0) {
      std::lock_guard<std::mutex> lock(g_mu);
      g_go = true;
      g_cv.notify_all();
    } else if (strcmp(line, "exhaust\n") == 0) {
      const int taken = exhaust();
      say(taken > 0 && errno == EMFILE ? "exhausted" : "not exhausted");
    } else if (sscanf(line, "drop %u", &a) == 1) {
      zarn_service_drop_connection(svc.get(), a);
    } else if (sscanf(line, "answer %u %u %u", &a, &b, &c) == 3) {
      svc.answer(a, static_cast<uint16_t>(b), c);
    }
  }
  // Standard input has ended: the test is over, or gone.
  _exit(0);
}
