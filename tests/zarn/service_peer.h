/* SPDX-License-Identifier: Apache-2.0 */
// The test's end of zarn_service_peer (service_peer.cc): the test service in a process of its
// own, which a test can stop, continue, kill or starve of descriptors while the test process
// stays as it is. The process has a group of its own, so that only the test continues it once
// stopped (see test_child::Options::own_group).
#ifndef ZARN_TESTS_SERVICE_PEER_H
#define ZARN_TESTS_SERVICE_PEER_H

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "child.h"
#include "transport_support.h"

namespace zarn_test {

class ServicePeer {
 public:
  // Starts the peer for the instance in the runtime directory of this process; ready() says
  // whether it serves.
  explicit ServicePeer(uint32_t instance) {
    test_child::Options o;
    o.own_group = true;
    test_child::Child child;
    if (!test_child::spawn({ZARN_SERVICE_PEER_BIN, std::to_string(instance)}, o, &child)) return;
    pid_ = child.pid;
    to_ = child.in;
    from_ = child.out;
    ready_ = pid_ > 0 && wait_line("ready");
  }
  ~ServicePeer() {
    kill_now();
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
  }
  ServicePeer(const ServicePeer&) = delete;
  ServicePeer& operator=(const ServicePeer&) = delete;

  bool ready() const { return ready_; }

  bool send(const std::string& line) {
    const std::string text = line + "\n";
    return write(to_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // Waits for the next line that is `line`, skipping others; false when the peer ends first or
  // the patience runs out.
  bool wait_line(const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
        const std::string got = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (got == line) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      char chunk[256];
      const ssize_t n = read(from_, chunk, sizeof(chunk));
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // SIGSTOP, returning once the peer has stopped. Both only with a peer: kill(-1, ...) would
  // signal every process of this user.
  bool stop() {
    if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return false;
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid_, &status, WUNTRACED)) < 0 && errno == EINTR) {
    }
    return r == pid_ && WIFSTOPPED(status);
  }
  bool resume() { return pid_ > 0 && ::kill(pid_, SIGCONT) == 0; }
  // Whether the peer has been continued since the last look (or since it started).
  bool continued() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid_, &status, WCONTINUED | WNOHANG)) < 0 && errno == EINTR) {
    }
    return r == pid_ && WIFCONTINUED(status);
  }
  // SIGKILL, returning once the peer is gone; its socket stays behind.
  void kill_now() { test_child::kill_now(&pid_); }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  bool ready_ = false;
  std::string buf_;
};

}  // namespace zarn_test

#endif  // ZARN_TESTS_SERVICE_PEER_H
