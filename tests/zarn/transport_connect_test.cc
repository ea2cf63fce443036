// SPDX-License-Identifier: Apache-2.0
// Connecting against a service in another process, in every state that process can be in: a
// connect returns within its time-out whatever the service does, leaves nothing blocked behind
// it, and waits for a missing or stale socket without a descriptor of its own.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "service_peer.h"
#include "transport_support.h"

namespace zarn_test {
namespace {

constexpr uint32_t kInstance = 9;
constexpr uint32_t kShortMs = 200;

// Connections that fill the service's backlog: taken by the kernel, never accepted.
class Backlog {
 public:
  explicit Backlog(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    for (;;) {
      const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        full_ = errno == EAGAIN;
        close(fd);
        return;
      }
      fds_.push_back(fd);
    }
  }
  ~Backlog() {
    for (int fd : fds_) close(fd);
  }
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;
  bool full() const { return full_ && !fds_.empty(); }

 private:
  std::vector<int> fds_;
  bool full_ = false;
};

size_t entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}
size_t threads() { return entries("/proc/self/task"); }
// The thread count once it has come down to `want` (a thread that has been joined can still be
// listed for a moment, as under emulation), or what it is after the patience ran out.
size_t threads_settled(size_t want) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  size_t n = threads();
  while (n > want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling a condition
    n = threads();
  }
  return n;
}
size_t inotify_instances() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char target[64] = {};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
          strcmp(target, "anon_inode:inotify") == 0) {
        ++n;
      }
    }
    closedir(d);
  }
  return n;
}

class Connect : public TransportTest {
 protected:
  std::string socket_path() const { return TestService(kInstance).path(dir_); }

  // Several connects at once, each with the short time-out: their results.
  std::vector<int32_t> connect_all(size_t n) {
    std::vector<int32_t> results(n, ZARN_NO_ERR);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < n; ++i) {
      callers.emplace_back([&, i] {
        Recorder rec;
        zarn_client_type client = nullptr;
        results[i] = connect(rec, &client, kShortMs, kInstance);
        if (results[i] == ZARN_NO_ERR) zarn_client_release(client);
      });
    }
    for (std::thread& t : callers) t.join();
    return results;
  }

  // The service is back to normal: a new client connects and is answered.
  void expect_served() {
    Recorder rec;
    zarn_client_type client = nullptr;
    ASSERT_EQ(connect(rec, &client, kLongMs, kInstance), ZARN_NO_ERR);
    EXPECT_EQ(exchange(client, "7"), 8u);
    zarn_client_release(client);
  }
};

// Each state of the service's process, with what brings it back. The connects give up at their
// time-out, and afterwards nothing of theirs is left waiting: the threads are as before, no
// inotify instance but the process's one is there, and once the service is back a connect
// goes through at once.
TEST_F(Connect, ReturnsWithinItsTimeOutInEveryServiceState) {
  enum class State { kAbsent, kStale, kStoppedFull, kBusyFull };
  struct Case {
    const char* why;
    State state;
  };
  const Case cases[] = {
      {"no socket at all", State::kAbsent},
      {"a socket left by a killed service", State::kStale},
      {"a stopped service whose backlog is full", State::kStoppedFull},
      {"a service whose thread is held and whose backlog is full", State::kBusyFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const size_t before = threads();
    std::unique_ptr<ServicePeer> peer;
    std::unique_ptr<Backlog> backlog;
    std::unique_ptr<RawClient> holder;
    if (c.state != State::kAbsent) {
      peer = std::make_unique<ServicePeer>(kInstance);
      ASSERT_TRUE(peer->ready());
    }
    switch (c.state) {
      case State::kAbsent:
        break;
      case State::kStale:
        peer->kill_now();
        break;
      case State::kStoppedFull:
        ASSERT_TRUE(peer->stop());
        backlog = std::make_unique<Backlog>(socket_path());
        break;
      case State::kBusyFull: {
        holder = std::make_unique<RawClient>(socket_path());
        ASSERT_TRUE(holder->connected());
        const std::vector<uint8_t> busy = {0x01, 0x01, 0x00, kHold, 0x02, 0x04,
                                           0x00, 'b',  'u',  's',   'y'};
        ASSERT_TRUE(holder->send(frame(0, 1, kEcho, busy)));
        ASSERT_TRUE(peer->wait_line("busy"));
        backlog = std::make_unique<Backlog>(socket_path());
        break;
      }
    }
    if (backlog != nullptr) {
      ASSERT_TRUE(backlog->full());
    }

    for (int32_t rc : connect_all(4)) EXPECT_EQ(rc, ZARN_ERR_TIMEOUT);
    EXPECT_EQ(threads_settled(before), before) << "a connect left a thread behind";
    EXPECT_LE(inotify_instances(), 1u);

    switch (c.state) {
      case State::kAbsent:
      case State::kStale:
        peer = std::make_unique<ServicePeer>(kInstance);
        ASSERT_TRUE(peer->ready());
        break;
      case State::kStoppedFull:
        ASSERT_TRUE(peer->resume());
        break;
      case State::kBusyFull:
        ASSERT_TRUE(peer->send("go"));
        break;
    }
    ASSERT_NO_FATAL_FAILURE(expect_served());
    peer->kill_now();
    backlog.reset();
    unlink(socket_path().c_str());
  }
}

// A stopped service with room in its backlog takes the connection (the kernel does), so the
// connect succeeds at once; the first request then gives up at its own time-out.
TEST_F(Connect, AStoppedServiceWithRoomInItsBacklogTimesOutTheFirstRequest) {
  ServicePeer peer(kInstance);
  ASSERT_TRUE(peer.ready());
  ASSERT_TRUE(peer.stop());
  Recorder rec;
  zarn_client_type client = nullptr;
  ASSERT_EQ(connect(rec, &client, kShortMs, kInstance), ZARN_NO_ERR);
  EchoReq req = echo(kAnswer, "1");
  EchoResp resp{};
  EXPECT_EQ(
      zarn_client_send_msg_sync(client, kEcho, &req, sizeof(req), &resp, sizeof(resp), kShortMs),
      ZARN_ERR_TIMEOUT);
  ASSERT_TRUE(peer.resume());
  EXPECT_EQ(exchange(client, "2"), 3u) << "the connection was not served once the service went on";
  zarn_client_release(client);
}

// A service that a test stopped goes on only when the test continues it, whatever reaches the
// test's own process group: a shell continues whole groups, and when the shell that started the
// test run ends first, the run's orphaned group gets SIGCONT (a stopped process in it SIGHUP as
// well, which ends it). A stopped service that went on would answer where a test counts on its
// silence.
TEST_F(Connect, AStoppedServiceIsContinuedOnlyByItsTest) {
  // This program takes a group of its own first, so that the signal reaches nothing beside it.
  if (getpgrp() != getpid()) {
    ASSERT_EQ(setpgid(0, 0), 0);
  }
  ServicePeer peer(kInstance);
  ASSERT_TRUE(peer.ready());
  ASSERT_TRUE(peer.stop());
  ASSERT_EQ(kill(0, SIGCONT), 0);
  EXPECT_FALSE(peer.continued()) << "continued with the test's process group";
  ASSERT_TRUE(peer.resume());
  EXPECT_TRUE(peer.continued());
  Recorder rec;
  zarn_client_type client = nullptr;
  ASSERT_EQ(connect(rec, &client, kLongMs, kInstance), ZARN_NO_ERR);
  EXPECT_EQ(exchange(client, "4"), 5u);
  zarn_client_release(client);
}

// A killed service leaves its socket behind; a connect that is waiting when the service comes
// back finds the new socket in its place.
TEST_F(Connect, WaitsForAStaleSocketToBeReplaced) {
  auto first = std::make_unique<ServicePeer>(kInstance);
  ASSERT_TRUE(first->ready());
  first->kill_now();
  struct stat st {};
  ASSERT_EQ(lstat(socket_path().c_str(), &st), 0) << "the killed service took its socket along";

  Recorder rec;
  zarn_client_type client = nullptr;
  int32_t rc = ZARN_ERR_TRANSPORT;
  std::thread waiter([&] { rc = connect(rec, &client, kLongMs, kInstance); });
  ServicePeer second(kInstance);
  ASSERT_TRUE(second.ready());
  waiter.join();
  ASSERT_EQ(rc, ZARN_NO_ERR);
  EXPECT_EQ(exchange(client, "4"), 5u);
  zarn_client_release(client);
}

// Connects waiting for an absent service share one inotify instance, the process's only one.
TEST_F(Connect, WaitingConnectsShareOneInotifyInstance) {
  constexpr size_t kWaiters = 16;
  std::vector<std::thread> waiters;
  std::atomic<size_t> connected{0};
  for (size_t i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      Recorder rec;
      zarn_client_type client = nullptr;
      if (connect(rec, &client, kLongMs, kInstance) == ZARN_NO_ERR) {
        ++connected;
        zarn_client_release(client);
      }
    });
  }
  // The instance appears with the first waiter; however many wait, it stays the only one.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  size_t most = 0;
  for (size_t seen = 0; seen < 200 && std::chrono::steady_clock::now() < deadline;) {
    const size_t n = inotify_instances();
    most = std::max(most, n);
    seen += n > 0;
    std::this_thread::yield();
  }
  EXPECT_EQ(most, 1u);
  TestService svc(kInstance);
  ASSERT_EQ(svc.open(), ZARN_NO_ERR);
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(connected.load(), kWaiters);
  EXPECT_EQ(inotify_instances(), 1u);
}

// A connect to an absent service gives up at its time-out, which counts in milliseconds, also
// while the runtime directory keeps changing under it (every change wakes it). The time-out is
// so short that one read in seconds, or a wait that starts again at every change, ends far
// beyond the bound; the changes stop on their own well after that bound.
TEST_F(Connect, GivesUpAtItsTimeOutAlsoInADirectoryThatKeepsChanging) {
  constexpr uint32_t kTinyMs = 5;
  constexpr auto kBound = std::chrono::seconds(2);
  for (const bool churn : {false, true}) {
    SCOPED_TRACE(churn ? "the directory keeps changing" : "a quiet directory");
    std::atomic<bool> stop{false};
    std::atomic<bool> churning{false};
    std::thread changer;
    if (churn) {
      changer = std::thread([&] {
        const std::string file = dir_ + "/churn";
        const auto until = std::chrono::steady_clock::now() + 2 * kBound;
        while (!stop && std::chrono::steady_clock::now() < until) {
          const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
          if (fd >= 0) close(fd);
          unlink(file.c_str());
          churning = true;
        }
      });
      while (!churning) std::this_thread::yield();
    }
    Recorder rec;
    zarn_client_type client = nullptr;
    const auto start = std::chrono::steady_clock::now();
    const int32_t rc = connect(rec, &client, kTinyMs, kInstance);
    const auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    if (changer.joinable()) changer.join();
    EXPECT_EQ(rc, ZARN_ERR_TIMEOUT);
    EXPECT_GE(took, std::chrono::milliseconds(kTinyMs - 1))
        << "its deadline counts whole milliseconds";
    EXPECT_LT(took, kBound) << std::chrono::duration<double>(took).count() << " s";
  }
}

}  // namespace
}  // namespace zarn_test
