// SPDX-License-Identifier: Apache-2.0
// vesk-watch with several services, against the test kit's remote side: --once answers by the
// worst state, the watch prints one line per event naming its service and ends on SIGTERM
// having deregistered every service, and the options that take one service refuse several.
#include <gtest/gtest.h>
#include <poll.h>
#include <vesk/testing.h>

#include <string>
#include <vector>

#include "child.h"

namespace {

using vesk::testing::Options;
using vesk::testing::RemoteSide;

constexpr uint32_t kInstance = 1;
const char kA[] = "watch/a_pd";
const char kB[] = "watch/b_pd";

// The watcher, started with the kit's directory in its environment.
class Watcher {
 public:
  // The child gets a copy of this process's environment plus one added entry, and no stdin. A
  // failed spawn is recorded with EXPECT because gtest's fatal ASSERT macros return from the
  // function and cannot be used in a constructor.
  Watcher(const RemoteSide& remote, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VESK_WATCH_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    for (char** e = environ; *e != nullptr; ++e) env_.emplace_back(*e);
    env_.push_back("ZARN_RUNTIME_DIR=" + remote.runtime_dir());
    test_child::Options o;
    o.with_stdin = false;
    o.env = &env_;
    EXPECT_TRUE(test_child::spawn(argv, o, &child_));
  }
  // Covers tests that leave early, for instance through a failed ASSERT, so that the child does
  // not outlive its test.
  ~Watcher() {
    test_child::kill_now(&child_.pid);
    if (child_.out >= 0) close(child_.out);
  }
  // The next line of its output; empty at its end. The limit is reached only on failure.
  std::string line() {
    // Buffered text is served before the pipe is read again: if one read brings "x\ny\n", this
    // call returns "x" and the next returns "y" without polling.
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      pollfd p{child_.out, POLLIN, 0};
      char chunk[512];
      ssize_t n = -1;
      if (poll(&p, 1, 30000) == 1) n = read(child_.out, chunk, sizeof(chunk));
      // End of output, a read error and 30 seconds of silence all give the empty string. Text
      // still lacking its newline stays in buf_ and is not returned.
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Waits for it to end: its exit status, or 128 + the signal that ended it.
  int wait() {
    int status = 0;
    while (waitpid(child_.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The process has been reaped and the system may reuse its number, so the destructor must not
    // be left holding it.
    child_.pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Call this only before wait(): afterwards the pid is -1, which kill() takes as every process it
  // may signal.
  void signal(int sig) { kill(child_.pid, sig); }

 private:
  std::vector<std::string> env_;
  test_child::Child child_;
  std::string buf_;
};

Options serving(uint32_t a, uint32_t b) {
  Options o;
  o.services = {{kA, a}, {kB, b}};
  o.instance = kInstance;
  o.on_failure = VESK_TESTING_GTEST_FAILURES;
  return o;
}

bool has(const std::string& line, const std::string& what) {
  return line.find(what) != std::string::npos;
}

TEST(WatchMany, OnceAnswersByTheWorstState) {
  struct Case {
    const char* why;
    uint32_t a, b;
    int status;
  };
  // The status is not ordered by size: down (3) outranks uninit (4), as the last row shows by
  // expecting 3 when both are present.
  const Case cases[] = {
      {"both up", SERVREG_STATE_UP, SERVREG_STATE_UP, 0},
      {"one down", SERVREG_STATE_UP, SERVREG_STATE_DOWN, 3},
      {"one uninit", SERVREG_STATE_UNINIT, SERVREG_STATE_UP, 4},
      {"down is worse than uninit", SERVREG_STATE_DOWN, SERVREG_STATE_UNINIT, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case has its own remote side. The watcher is declared after it and so is destroyed
    // first.
    RemoteSide remote(serving(c.a, c.b));
    Watcher w(remote, {"--once", "--json", kA, kB});
    // A braced list is evaluated left to right, so these are the first two lines in order, and the
    // third read must find the end.
    std::vector<std::string> lines = {w.line(), w.line()};
    EXPECT_EQ(w.line(), "") << "one line per service";
    EXPECT_EQ(w.wait(), c.status);
    for (const char* service : {kA, kB}) {
      // The two services may answer in either order. A sum of 0 means the service is missing, 2
      // that both lines name it.
      const int n = has(lines[0], service) + has(lines[1], service);
      EXPECT_EQ(n, 1) << service << ": " << lines[0] << " / " << lines[1];
    }
    for (const std::string& l : lines) {
      EXPECT_TRUE(has(l, "\"event\":\"current\"") && has(l, "\"downs\":0")) << l;
    }
    EXPECT_EQ(remote.listeners(kA) + remote.listeners(kB), 0u) << "deregistered before the end";
  }
}

TEST(WatchMany, LinesNameTheirServiceAndSigtermDeregistersAll) {
  RemoteSide remote(serving(SERVREG_STATE_UP, SERVREG_STATE_UP));
  Watcher w(remote, {kA, kB});
  const std::string first = w.line(), second = w.line();
  EXPECT_TRUE(has(first + second, kA) && has(first + second, kB)) << first << " / " << second;
  // Both opening lines have been read by now, so the next line can only come from a later event.
  ASSERT_TRUE(remote.set_state(kB, SERVREG_STATE_DOWN));
  const std::string change = w.line();
  EXPECT_TRUE(has(change, kB) && has(change, "DOWN") && has(change, "change")) << change;
  w.signal(SIGTERM);
  std::string rest;
  // Reads up to the end of output before reaping the child, keeping what it printed after the
  // signal.
  for (std::string l = w.line(); !l.empty(); l = w.line()) rest += l + "\n";
  // This is 143 for SIGTERM (15); wait() gives the same number for death by the signal and for a
  // plain exit with 143.
  EXPECT_EQ(w.wait(), 128 + SIGTERM);
  EXPECT_TRUE(has(rest, "stopped")) << rest;
  EXPECT_EQ(remote.listeners(kA), 0u);
  EXPECT_EQ(remote.listeners(kB), 0u);
  EXPECT_EQ(remote.count(vesk::testing::What::kDeregister), 2u);
}

TEST(WatchMany, OptionsOfOneServiceRefuseSeveral) {
  RemoteSide remote(serving(SERVREG_STATE_UP, SERVREG_STATE_UP));
  // The last case names one service twice, which is refused like the others.
  const std::vector<std::vector<std::string>> cases = {
      {"--restart", kA, kB}, {"--client", "me", kA, kB}, {kA, kA}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    Watcher w(remote, args);
    EXPECT_EQ(w.wait(), 2);
  }
  // The remote side is shared by all the cases, so a zero here shows that each refusal came before
  // any registration.
  EXPECT_EQ(remote.count(vesk::testing::What::kRegister), 0u);
}

}  // namespace
