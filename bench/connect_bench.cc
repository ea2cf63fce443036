// SPDX-License-Identifier: Apache-2.0
// The connect's deadline: how long zarn_client_init_instance with a 300 ms time-out takes to
// give up in each state the service's process can be in, next to a connect to a service that
// is there. The service runs in a child process (this program started again with --serve),
// which is killed, stopped with SIGSTOP, or held inside a request while its backlog of
// connections is full. Each state is measured with one connect and with 16 at once; the figure
// is the slowest return.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "child.h"
#include "servreg_notif_v01.h"
#include "zarn/zarn_client.h"
#include "zarn/zarn_codec.h"
#include "zarn/zarn_service.h"

namespace {

constexpr char kProgram[] = "connect_bench";
constexpr uint32_t kInstance = 13;
constexpr uint32_t kTimeoutMs = 300;
constexpr double kSlackMs = 50;  // what a return may take past the time-out
constexpr int kConcurrent = 16;
zarn_idl_service_object* const kObject = &servreg_notif_zarn_idl_service_object_v01;

// --- The service process -------------------------------------------------------------------

// Any request holds the service thread, said on standard output, until a byte comes on
// standard input.
void on_request(zarn_service*, uint32_t, uint16_t, uint32_t, int32_t, const void*, uint32_t,
                void*) noexcept {
  const char held = 'h';
  if (write(STDOUT_FILENO, &held, 1) != 1) return;
  char c;
  while (read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) {
  }
}

int serve() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  zarn_service* s = nullptr;
  if (zarn_service_open(kObject, kInstance, on_request, nullptr, nullptr, &s) != 0) return 1;
  const char ready = 'r';
  if (write(STDOUT_FILENO, &ready, 1) != 1) return 1;
  for (;;) pause();  // until killed
}

class Remote {
 public:
  ~Remote() { kill_now(); }
  bool start() {
    kill_now();
    test_child::Child child;
    if (!test_child::spawn({"/proc/self/exe", "--serve"}, {}, &child)) return false;
    pid_ = child.pid;
    to_ = child.in;
    from_ = child.out;
    return said('r');
  }
  // Waits for the service to say c: 'r' when it serves, 'h' when it holds a request.
  bool said(char c) {
    char got = 0;
    pollfd p{from_, POLLIN, 0};
    return poll(&p, 1, 10000) == 1 && read(from_, &got, 1) == 1 && got == c;
  }
  // Both only with a process: kill(-1, ...) would signal every process of this user.
  bool stop() {
    int status = 0;
    return pid_ > 0 && kill(pid_, SIGSTOP) == 0 && waitpid(pid_, &status, WUNTRACED) == pid_ &&
           WIFSTOPPED(status);
  }
  void resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }
  void release() {
    const char go[kConcurrent + 2] = {};
    if (write(to_, go, sizeof(go)) < 0) return;
  }
  void kill_now() {
    if (pid_ <= 0) return;
    test_child::kill_now(&pid_);
    close(to_);
    close(from_);
    to_ = from_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// --- The client's side ---------------------------------------------------------------------

std::string socket_path() {
  char buf[sizeof(sockaddr_un::sun_path)];
  snprintf(buf, sizeof(buf), "%s/zarn-%x-%u-%u", getenv("ZARN_RUNTIME_DIR"),
           static_cast<unsigned>(kObject->service_id),
           static_cast<unsigned>(kObject->major_version), static_cast<unsigned>(kInstance));
  return buf;
}

int raw_connect(bool nonblocking) {
  const int fd =
      socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket_path().c_str());
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

// Connections that fill the backlog of a service that does not accept; false if it did not fill.
bool fill_backlog(std::vector<int>* fds) {
  for (;;) {
    const int fd = raw_connect(true);
    if (fd < 0) return errno == EAGAIN && !fds->empty();
    fds->push_back(fd);
  }
}

struct Outcome {
  double slowest_ms = 0;
  int32_t result = 0;  // of the slowest
  bool same = true;    // every connect had that result
};

// n connects at once with the time-out; the slowest return.
Outcome connect_all(int n, uint32_t timeout_ms) {
  std::vector<double> ms(n);
  std::vector<int32_t> rc(n);
  std::vector<std::thread> callers;
  for (int i = 0; i < n; ++i) {
    callers.emplace_back([&, i] {
      zarn_client_type c = nullptr;
      const int64_t t0 = bench::now_ns();
      rc[i] =
          zarn_client_init_instance(kObject, kInstance, nullptr, nullptr, nullptr, timeout_ms, &c);
      ms[i] = static_cast<double>(bench::now_ns() - t0) / 1e6;
      if (rc[i] == ZARN_NO_ERR) zarn_client_release(c);
    });
  }
  for (std::thread& t : callers) t.join();
  Outcome o;
  const size_t slowest = std::max_element(ms.begin(), ms.end()) - ms.begin();
  o.slowest_ms = ms[slowest];
  o.result = rc[slowest];
  for (int32_t r : rc) o.same = o.same && r == o.result;
  return o;
}

enum class State { kAbsent, kStale, kStoppedFull, kBusyFull };

struct Case {
  State state;
  const char* what;
};

// Puts the service in the case's state; what undoes it afterwards is done by the caller.
bool enter(const Case& c, Remote& remote, std::vector<int>* held) {
  switch (c.state) {
    case State::kAbsent:
      unlink(socket_path().c_str());
      return true;
    case State::kStale:
      if (!remote.start()) return false;
      remote.kill_now();
      return true;
    case State::kStoppedFull:
      return remote.start() && remote.stop() && fill_backlog(held);
    case State::kBusyFull: {
      if (!remote.start()) return false;
      const int fd = raw_connect(false);
      if (fd < 0) return false;
      held->push_back(fd);
      // A register request, which the service holds its thread for.
      servreg_notif_register_req_v01 req{};
      req.enable = 1;
      snprintf(req.service_name, sizeof(req.service_name), "bench/busy");
      uint8_t frame[128];
      uint32_t payload = 0;
      if (zarn_encode(kObject, ZARN_KIND_REQUEST, SERVREG_NOTIF_REGISTER_MSG_V01, &req, sizeof(req),
                      frame + ZARN_FRAME_HEADER_LEN, sizeof(frame) - ZARN_FRAME_HEADER_LEN,
                      &payload) != 0) {
        return false;
      }
      const uint8_t header[ZARN_FRAME_HEADER_LEN] = {ZARN_KIND_REQUEST,
                                                     0,
                                                     1,
                                                     0,
                                                     SERVREG_NOTIF_REGISTER_MSG_V01,
                                                     0,
                                                     static_cast<uint8_t>(payload),
                                                     0};
      memcpy(frame, header, sizeof(header));
      if (send(fd, frame, ZARN_FRAME_HEADER_LEN + payload, MSG_NOSIGNAL) < 0) return false;
      return remote.said('h') && fill_backlog(held);
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--serve") == 0) return serve();
  const bench::Options opts = bench::parse_options(&argc, argv);
  signal(SIGPIPE, SIG_IGN);
  bench::RuntimeDir runtime;
  bench::Table table(kProgram);
  if (!runtime.ok()) {
    fprintf(stderr, "%s: no runtime directory\n", kProgram);
    return 1;
  }
  const int rounds = opts.quick ? 1 : 5;
  bool ok = true;

  // The baseline: a service that is there and accepts.
  {
    Remote remote;
    double most = 0;
    if (!remote.start()) {
      table.failed("connect to a service that accepts", "the service did not start", false);
      ok = false;
    } else {
      for (int r = 0; r < rounds; ++r) most = std::max(most, connect_all(1, kTimeoutMs).slowest_ms);
      table.info("connect to a service that accepts, slowest", most, "ms");
    }
  }

  const Case cases[] = {
      {State::kAbsent, "no socket"},
      {State::kStale, "the socket of a killed service"},
      {State::kStoppedFull, "a stopped service, backlog full"},
      {State::kBusyFull, "a service whose thread is held, backlog full"},
  };
  const std::string limit = "300 ms time-out";
  for (const Case& c : cases) {
    for (const int n : {1, kConcurrent}) {
      const std::string figure = "connect with a " + limit + ", " + c.what + ", " +
                                 std::to_string(n) + (n == 1 ? " caller" : " callers at once") +
                                 ": slowest return";
      Outcome worst;
      std::string failure;
      for (int r = 0; r < rounds && failure.empty(); ++r) {
        Remote remote;
        std::vector<int> held;
        if (!enter(c, remote, &held)) {
          failure = "the service could not be put in that state";
        } else {
          const Outcome o = connect_all(n, kTimeoutMs);
          if (!o.same || o.result != ZARN_ERR_TIMEOUT) {
            failure = "a connect returned " + std::to_string(o.result) + " instead of a time-out";
          }
          if (o.slowest_ms >= worst.slowest_ms) worst = o;
        }
        remote.release();
        remote.resume();
        for (int fd : held) close(fd);
      }
      if (!failure.empty()) {
        table.failed(figure, failure, true);
        ok = false;
        continue;
      }
      table.absolute(figure, worst.slowest_ms, "ms", bench::Op::kAtMost, kTimeoutMs + kSlackMs);
    }
  }

  // A stopped service with room in its backlog: the kernel takes the connection at once, and
  // the first request gives up at its own time-out.
  {
    Remote remote;
    double connect_ms = 0;
    double request_ms = 0;
    int32_t request_rc = 0;
    if (remote.start() && remote.stop()) {
      zarn_client_type client = nullptr;
      const int64_t t0 = bench::now_ns();
      const int32_t rc = zarn_client_init_instance(kObject, kInstance, nullptr, nullptr, nullptr,
                                                   kTimeoutMs, &client);
      const int64_t t1 = bench::now_ns();
      if (rc == ZARN_NO_ERR) {
        servreg_notif_register_req_v01 req{};
        req.enable = 1;
        snprintf(req.service_name, sizeof(req.service_name), "bench/stopped");
        servreg_notif_register_resp_v01 resp{};
        request_rc = zarn_client_send_msg_sync(client, SERVREG_NOTIF_REGISTER_MSG_V01, &req,
                                               sizeof(req), &resp, sizeof(resp), kTimeoutMs);
        request_ms = static_cast<double>(bench::now_ns() - t1) / 1e6;
        zarn_client_release(client);
      }
      connect_ms = static_cast<double>(t1 - t0) / 1e6;
      remote.resume();
      if (rc != ZARN_NO_ERR || request_rc != ZARN_ERR_TIMEOUT) {
        table.failed("first request to a stopped service with room in its backlog",
                     "connect " + std::to_string(rc) + ", request " + std::to_string(request_rc),
                     true);
        ok = false;
      } else {
        table.info("connect to a stopped service with room in its backlog", connect_ms, "ms");
        table.absolute("first request (" + limit +
                           ") to a stopped service with room in its "
                           "backlog: return",
                       request_ms, "ms", bench::Op::kAtMost, kTimeoutMs + kSlackMs);
      }
    } else {
      table.failed("first request to a stopped service with room in its backlog",
                   "the service could not be stopped", true);
      ok = false;
    }
  }
  return table.write(opts.out) && ok ? 0 : 1;
}
