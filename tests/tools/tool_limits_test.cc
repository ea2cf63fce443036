// SPDX-License-Identifier: Apache-2.0
// The tools at the edges of what they take: each refusal of the framework named by both tools,
// input lines over their bound, numbers that look octal, a name too long for a handle, and the
// watcher in a process with room for one connection only, across a restart of the service.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child.h"

extern "C" char** environ;

namespace {

constexpr int kPatienceMs = 30000;  // only a failure waits this long
const std::string kService = "limits/audio_pd";

// A program started with standard output and standard error on one pipe.
class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    test_child::Options o;
    o.with_stdin = false;
    o.merge_stderr = true;
    o.env = &env;
    test_child::Child child;
    if (test_child::spawn(argv, o, &child)) {
      pid_ = child.pid;
      out_ = child.out;
    }
  }
  ~Proc() {
    test_child::kill_now(&pid_);
    if (out_ >= 0) close(out_);
  }
  bool started() const { return pid_ > 0; }
  const std::string& said() const { return said_; }
  // Reads until the output holds text after `from`; false at its end or after the patience.
  bool wait_for(const std::string& text, size_t from = 0) {
    while (said_.find(text, from) == std::string::npos) {
      if (!read_more()) return false;
    }
    return true;
  }
  // Reads the output to its end and reaps the process: its wait status, or -1.
  int wait_exit() {
    while (read_more()) {
    }
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return status;
  }
  void kill_now() { test_child::kill_now(&pid_); }
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

 private:
  bool read_more() {
    pollfd p{out_, POLLIN, 0};
    if (out_ < 0 || poll(&p, 1, kPatienceMs) != 1) return false;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof(buf));
    if (n <= 0) return false;
    said_.append(buf, static_cast<size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  std::string said_;
};

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// The descriptors the watcher holds before it makes a handle: its loop's wake-up pipe and
// signalfd.
constexpr int kWatcherOwn = 3;

// Whether the tools' descriptor budget holds descriptors that are not theirs: an emulator's, or
// those of a sanitizer's runtime (UndefinedBehaviorSanitizer tests memory through a pipe, and
// takes memory it cannot test that way for a fault).
bool budget_shared() {
  const char* e = std::getenv("VESK_TEST_EMULATOR");
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return e != nullptr && *e != '\0';
}

class ToolLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vesk-limits-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    chmod(dir_.c_str(), 0700);
    std::filesystem::remove_all(dir_, ec);
  }
  // This process's environment with the runtime directory given.
  std::vector<std::string> env(const std::string& dir) const {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("ZARN_RUNTIME_DIR=", 0) != 0) out.emplace_back(*e);
    }
    out.push_back("ZARN_RUNTIME_DIR=" + dir);
    return out;
  }
  // The program with at most `fds` descriptors, none open but the standard three.
  static std::vector<std::string> limited(int fds, std::vector<std::string> argv) {
    // Closed before the limit is set: the shell copies a descriptor it closes to one above 9.
    argv.insert(argv.begin(), {"/bin/sh", "-c",
                               "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- && ulimit -n " +
                                   std::to_string(fds) + " && exec \"$@\"",
                               "sh"});
    return argv;
  }
  std::string socket_path(uint32_t instance = 1) const {
    return dir_ + "/zarn-42-1-" + std::to_string(instance);
  }
  std::string dir_;
};

// What each tool says when the framework refuses, and that it says so at once: no refusal is
// waited out as if the service were only missing.
TEST_F(ToolLimits, BothToolsNameEachRefusal) {
  const std::string long_dir = dir_ + "/" + std::string(100, 'd');
  ASSERT_EQ(mkdir(long_dir.c_str(), 0700), 0);
  struct Case {
    const char* why;
    std::string dir;
    mode_t mode;      // of dir
    bool plant_file;  // a regular file where the socket goes
    const char* reason;
  };
  const Case cases[] = {
      {"a directory others may write", dir_, 0777, false, "the runtime directory is not private"},
      {"a regular file at the socket's path", dir_, 0700, true,
       "the instance's socket may not be used"},
      {"a path over the socket address's limit", long_dir, 0700, false,
       "the socket's path is longer than a socket address holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(chmod(c.dir.c_str(), c.mode), 0);
    if (c.plant_file) std::ofstream(c.dir + "/zarn-42-1-1") << "not a socket";
    Proc sim({VESK_SIM_BIN, "--no-stdin"}, env(c.dir));
    ASSERT_TRUE(sim.started());
    EXPECT_EQ(exit_code(sim.wait_exit()), 3);
    EXPECT_NE(sim.said().find(c.reason), std::string::npos) << sim.said();
    Proc watch({VESK_WATCH_BIN, "--once", kService}, env(c.dir));
    ASSERT_TRUE(watch.started());
    EXPECT_EQ(exit_code(watch.wait_exit()), 5);
    EXPECT_NE(watch.said().find("the framework's reason: " + std::string(c.reason)),
              std::string::npos)
        << watch.said();
    if (c.plant_file) unlink((c.dir + "/zarn-42-1-1").c_str());
    ASSERT_EQ(chmod(c.dir.c_str(), 0700), 0);
  }
}

// Refusals the watcher meets alone: a socket it may not open, and no descriptor left for a
// connection.
TEST_F(ToolLimits, WatcherNamesASocketItMayNotOpenAndDescriptorsRunOut) {
  Proc sim({VESK_SIM_BIN, "--stay", "--state", kService + "=up"}, env(dir_));
  ASSERT_TRUE(sim.wait_for("ready instance=1"));
  if (!budget_shared()) {
    Proc starved(limited(3 + kWatcherOwn + 1, {VESK_WATCH_BIN, "--once", kService}), env(dir_));
    EXPECT_EQ(exit_code(starved.wait_exit()), 5);
    EXPECT_NE(
        starved.said().find("the framework's reason: the process has no file descriptor left"),
        std::string::npos)
        << starved.said();
  }
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run the watcher as another user";
  }
  // The directory is root's and private: another user may not even look at the socket.
  Proc other({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
              VESK_WATCH_BIN, "--once", kService},
             env(dir_));
  EXPECT_EQ(exit_code(other.wait_exit()), 5);
  EXPECT_NE(other.said().find("the framework's reason: the instance's socket may not be used"),
            std::string::npos)
      << other.said();
}

// With room for its one connection and no more, the watcher still hears the service come back:
// the directory watch gives its descriptor up to the connection.
TEST_F(ToolLimits, WatcherWithRoomForOneConnectionRecoversAfterARestart) {
  if (budget_shared())
    GTEST_SKIP() << "descriptors that are not the watcher's count against the limit";
  auto sim = std::make_unique<Proc>(
      std::vector<std::string>{VESK_SIM_BIN, "--stay", "--state", kService + "=up"}, env(dir_));
  ASSERT_TRUE(sim->wait_for("ready instance=1"));
  // The standard three, the watcher's own and the connection's two.
  Proc watch(limited(3 + kWatcherOwn + 2, {VESK_WATCH_BIN, kService}), env(dir_));
  ASSERT_TRUE(watch.wait_for("current")) << watch.said();
  const size_t registered = watch.said().size();
  sim->kill_now();
  ASSERT_TRUE(watch.wait_for("DOWN", registered)) << watch.said();
  const size_t down = watch.said().size();
  sim = std::make_unique<Proc>(
      std::vector<std::string>{VESK_SIM_BIN, "--stay", "--state", kService + "=up"}, env(dir_));
  ASSERT_TRUE(sim->wait_for("ready instance=1"));
  EXPECT_TRUE(watch.wait_for("UP", down)) << "registered again: " << watch.said();
  watch.signal(SIGTERM);
  const int status = watch.wait_exit();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << watch.said();
}

TEST_F(ToolLimits, ScriptLinesHaveABound) {
  const std::string script = dir_ + "/long.script";
  std::ofstream(script) << "state " << kService << " up\n" << std::string(5000, 'x') << "\n";
  struct Case {
    const char* why;
    std::string path;
    std::string said;
  };
  const Case cases[] = {
      {"a line of 5000 bytes", script, script + ":2: the line is longer than 4096 bytes"},
      {"a file without newlines", "/dev/zero", "/dev/zero:1: the line is longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Proc sim({VESK_SIM_BIN, "--no-stdin", "-s", c.path}, env(dir_));
    EXPECT_EQ(exit_code(sim.wait_exit()), 1);
    EXPECT_NE(sim.said().find(c.said), std::string::npos) << sim.said();
  }
}

// A leading zero is a decimal digit like any other: 010 is instance ten in both tools.
TEST_F(ToolLimits, InstanceNumbersAreDecimalUnless0x) {
  Proc sim({VESK_SIM_BIN, "--stay", "-i", "010", "--state", kService + "=up"}, env(dir_));
  ASSERT_TRUE(sim.wait_for("ready instance=10 ")) << sim.said();
  for (const char* number : {"010", "10", "0xa"}) {
    SCOPED_TRACE(number);
    Proc watch({VESK_WATCH_BIN, "--once", "-i", number, kService}, env(dir_));
    EXPECT_EQ(exit_code(watch.wait_exit()), 0) << watch.said();
  }
  Proc bad({VESK_WATCH_BIN, "--once", "-i", "0x", kService}, env(dir_));
  EXPECT_EQ(exit_code(bad.wait_exit()), 2) << bad.said();
}

TEST_F(ToolLimits, WatcherSaysWhenANameIsTooLongForAHandle) {
  Proc watch({VESK_WATCH_BIN, "--once", std::string(64, 'n')}, env(dir_));
  EXPECT_EQ(exit_code(watch.wait_exit()), 7);
  EXPECT_NE(watch.said().find("the service name has 64 characters, a handle holds at most 63"),
            std::string::npos)
      << watch.said();
}

}  // namespace
