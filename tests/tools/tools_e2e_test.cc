// SPDX-License-Identifier: Apache-2.0
// The tools as a user runs them: vesk-sim and vesk-watch as separate processes in a private
// runtime directory, driven through the simulator's commands and read through their output.
// Every wait is for a line of output or for a process to end; the deadlines are only there so
// that a failure ends the test instead of hanging it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// Generous, for sanitizer builds on a loaded two-core machine; only a failure waits this long.
constexpr auto kGuard = std::chrono::seconds(60);
const char* const kWaitMs = "60000";  // the same bound for the simulator's own waits
const std::string kService = "e2e/audio_pd";

int ms_left(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A simulator line without its leading timestamp.
std::string body(const std::string& line) {
  const size_t sp = line.find(' ');
  return sp == std::string::npos ? line : line.substr(sp + 1);
}

// The value of key=value in a simulator line, or "" when it has none.
std::string word_value(const std::string& line, const std::string& key) {
  const std::string needle = " " + key + "=";
  const size_t at = line.find(needle);
  if (at == std::string::npos) return "";
  const size_t from = at + needle.size();
  return line.substr(from, line.find(' ', from) - from);
}

// A member of one of the watcher's flat JSON objects: a string's text or a number's digits.
std::string json_member(const std::string& line, const std::string& key) {
  const std::string needle = "\"" + key + "\":";
  const size_t at = line.find(needle);
  if (at == std::string::npos) return "<missing>";
  size_t from = at + needle.size();
  if (from < line.size() && line[from] == '"') {
    ++from;
    return line.substr(from, line.find('"', from) - from);
  }
  return line.substr(from, line.find_first_of(",}", from) - from);
}

// A program started with its output on a pipe (and, when asked, its input on one).
class Proc {
 public:
  // With merge_stderr, standard error goes to the same pipe as standard output, so that a
  // test can wait for what the program says there.
  Proc(std::string name, const std::vector<std::string>& argv, const std::vector<std::string>& env,
       const std::string& err_path, bool with_stdin, bool merge_stderr = false)
      : name_(std::move(name)), err_path_(err_path) {
    const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    test_child::Options o;
    o.with_stdin = with_stdin;
    o.err_fd = err_fd;
    o.merge_stderr = merge_stderr;
    o.env = &env;
    test_child::Child child;
    if (test_child::spawn(argv, o, &child)) {
      pid_ = child.pid;
      out_fd_ = child.out;
      in_fd_ = child.in;
      fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    }
    close(err_fd);
  }
  ~Proc() {
    if (in_fd_ >= 0) close(in_fd_);
    if (!reaped_) test_child::kill_now(&pid_);
    if (out_fd_ >= 0) close(out_fd_);
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  bool started() const { return pid_ > 0; }
  const std::vector<std::string>& lines() const { return lines_; }

  bool send(const std::string& line) {
    const std::string text = line + "\n";
    return in_fd_ >= 0 &&
           write(in_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // Only to a process it started: kill(-1, sig) would reach every process of this user.
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Closes the reading end of the output pipe, as `| head -1` does once it has its line.
  void close_output() {
    if (out_fd_ >= 0) close(out_fd_);
    out_fd_ = -1;
    eof_ = true;
  }

  // SIGSTOP, returning once the process has stopped; signal(SIGCONT) lets it go on.
  bool stop() {
    int status = 0;
    return pid_ > 0 && ::kill(pid_, SIGSTOP) == 0 && waitpid(pid_, &status, WUNTRACED) == pid_ &&
           WIFSTOPPED(status);
  }

  // Waits until a line at index `from` or later satisfies pred; its index, or -1.
  int wait_line(const std::function<bool(const std::string&)>& pred, size_t from = 0) {
    const auto deadline = Clock::now() + kGuard;
    for (size_t i = from;; ++i) {
      while (i >= lines_.size()) {
        if (!read_more(deadline)) return -1;
      }
      if (pred(lines_[i])) return static_cast<int>(i);
    }
  }
  // Waits for a simulator line whose text after the timestamp starts with prefix.
  int wait_body(const std::string& prefix, size_t from = 0) {
    return wait_line([&](const std::string& l) { return starts_with(body(l), prefix); }, from);
  }

  // Reads the output to its end and reaps the process; the wait status, or -1 on failure.
  int wait_exit() {
    const auto deadline = Clock::now() + kGuard;
    // Once the output has ended the process is gone or about to be. An output closed here
    // says nothing of the process, which is waited for alone.
    if (out_fd_ >= 0) {
      while (read_more(deadline)) {
      }
      if (!eof_) return -1;
    }
    if (pid_ <= 0) return -1;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      const int r = poll(&p, 1, ms_left(deadline));
      close(pidfd);
      if (r != 1) return -1;
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return status;
  }

  // What the process said, for a failure message.
  std::string transcript() const {
    std::ostringstream out;
    out << "--- " << name_ << " output\n";
    for (const std::string& l : lines_) out << l << "\n";
    if (!partial_.empty()) out << partial_ << " (no newline)\n";
    std::ifstream err(err_path_);
    out << "--- " << name_ << " stderr\n" << err.rdbuf();
    return out.str();
  }

 private:
  // Reads what is there, waiting for it until the deadline. false once the output has ended
  // or the deadline has passed with nothing read.
  bool read_more(Clock::time_point deadline) {
    if (eof_) return false;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, ms_left(deadline)) != 1) return false;
    char buf[4096];
    bool got = false;
    for (;;) {
      const ssize_t n = read(out_fd_, buf, sizeof(buf));
      if (n > 0) {
        partial_.append(buf, static_cast<size_t>(n));
        got = true;
      } else if (n == 0) {
        eof_ = true;
        break;
      } else if (errno != EINTR) {
        break;  // EAGAIN: all there is for now
      }
    }
    for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return got;
  }

  std::string name_;
  std::string err_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_fd_ = -1;
  int out_fd_ = -1;
  bool eof_ = false;
  std::string partial_;
  std::vector<std::string> lines_;
};

// The simulator's record of its indications and acknowledgements, from its output lines.
struct AckRecord {
  // (connection, transaction id) of every indication sent, and how often each was
  // acknowledged on the same connection.
  std::map<std::pair<std::string, std::string>, int> acked;
  int indications = 0;
  int stray = 0;
  std::vector<std::string> unmatched;  // acknowledgement lines that name no indication sent

  explicit AckRecord(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      const std::string b = body(line);
      const auto key = std::make_pair(word_value(b, "conn"), word_value(b, "txn"));
      if (starts_with(b, "indication ") && !key.second.empty()) {
        ++indications;
        acked.emplace(key, 0);
      } else if (starts_with(b, "ack ")) {
        if (b.find(" stray") != std::string::npos) ++stray;
        const auto it = acked.find(key);
        if (it == acked.end()) {
          unmatched.push_back(line);
        } else {
          ++it->second;
        }
      }
    }
  }
  // Every indication acknowledged exactly once, on its own connection, and nothing else.
  void expect_each_once(const char* which) const {
    SCOPED_TRACE(which);
    EXPECT_EQ(stray, 0);
    EXPECT_TRUE(unmatched.empty()) << unmatched.front();
    for (const auto& [key, n] : acked) {
      EXPECT_EQ(n, 1) << "indication conn=" << key.first << " txn=" << key.second;
    }
  }
};

class ToolsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // a write to a simulator that is gone fails instead
    char dir[] = "/tmp/vesk-e2e.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    work_ = dir;
    runtime_ = work_ + "/run";
    ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
    for (char** e = environ; *e != nullptr; ++e) {
      if (!starts_with(*e, "ZARN_RUNTIME_DIR=")) env_.emplace_back(*e);
    }
    env_.push_back("ZARN_RUNTIME_DIR=" + runtime_);
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& p : procs_) std::cerr << p->transcript();
    }
    procs_.clear();
    std::error_code ec;
    std::filesystem::remove_all(work_, ec);
  }

  Proc& start(const std::string& name, std::vector<std::string> argv, bool with_stdin) {
    const std::string err = work_ + "/" + std::to_string(procs_.size()) + ".err";
    procs_.push_back(std::make_unique<Proc>(name, argv, env_, err, with_stdin));
    return *procs_.back();
  }
  Proc& start_sim(std::vector<std::string> args = {}) {
    args.insert(args.begin(), VESK_SIM_BIN);
    Proc& p = start("vesk-sim", args, true);
    return p;
  }
  Proc& start_watch(std::vector<std::string> args, bool merge_stderr = false) {
    args.insert(args.begin(), VESK_WATCH_BIN);
    const std::string err = work_ + "/" + std::to_string(procs_.size()) + ".err";
    procs_.push_back(std::make_unique<Proc>("vesk-watch", args, env_, err, false, merge_stderr));
    return *procs_.back();
  }
  // Runs one of the tools to its end; its wait status, or -1.
  int run(const char* bin, std::vector<std::string> args, Proc** out = nullptr) {
    args.insert(args.begin(), bin);
    Proc& p = start(std::filesystem::path(bin).filename(), args, false);
    if (out != nullptr) *out = &p;
    return p.started() ? p.wait_exit() : -1;
  }

  // Sends a command and waits for the simulator to take it up.
  static void command(Proc& sim, const std::string& text) {
    const size_t from = sim.lines().size();
    ASSERT_TRUE(sim.send(text));
    ASSERT_GE(sim.wait_body("command " + text, from), 0) << "the simulator did not take: " << text;
  }
  // Waits until the simulator has printed n ack lines. Its counters (wait-acks, stats) move
  // as an acknowledgement is taken, its event lines follow once they have been printed: a
  // stats line can come before the last ack lines.
  static void wait_ack_lines(Proc& sim, int n) {
    int seen = 0;
    const int at = sim.wait_line([&](const std::string& l) {
      if (starts_with(body(l), "ack ")) ++seen;
      return seen >= n;
    });
    ASSERT_GE(at, 0) << seen << " ack lines of " << n;
  }
  // A simulator wait command; the simulator says whether what it waited for came.
  static void sim_wait(Proc& sim, const std::string& what, const std::string& answer) {
    const size_t from = sim.lines().size();
    ASSERT_NO_FATAL_FAILURE(command(sim, what + " " + kWaitMs));
    const int at = sim.wait_body(answer, from);
    ASSERT_GE(at, 0) << "no answer to " << what;
    EXPECT_TRUE(ends_with(sim.lines()[at], " ok")) << sim.lines()[at];
  }
  static void expect_ready(Proc& sim) {
    ASSERT_TRUE(sim.started());
    ASSERT_GE(sim.wait_body("ready instance=1 "), 0) << "the simulator did not come up";
  }

  std::string work_;
  std::string runtime_;
  std::vector<std::string> env_;
  std::vector<std::unique_ptr<Proc>> procs_;
};

constexpr int exited(int code) { return code << 8; }  // the wait status of exit(code)
constexpr int killed_by(int sig) { return sig; }      // the wait status of a death by sig

TEST_F(ToolsE2E, ServiceLifeEveryStateReportedAndAcknowledgedOnce) {
  const std::vector<std::string> sim_args = {"--instance", "1", "--state", kService + "=up"};
  Proc& sim1 = start_sim(sim_args);
  ASSERT_NO_FATAL_FAILURE(expect_ready(sim1));
  ASSERT_NO_FATAL_FAILURE(command(sim1, "restart-delay 20"));

  // A one-shot look first: it registers, prints the current state and leaves again.
  Proc* once = nullptr;
  ASSERT_EQ(run(VESK_WATCH_BIN, {"--once", "--json", kService}, &once), exited(0));
  ASSERT_EQ(once->lines().size(), 1u);
  EXPECT_EQ(json_member(once->lines()[0], "event"), "current");
  EXPECT_EQ(json_member(once->lines()[0], "state"), "UP");
  ASSERT_NO_FATAL_FAILURE(sim_wait(sim1, "wait-listeners " + kService + " 0", "wait-listeners "));

  Proc& watch = start_watch({"--json", "--client", "e2e", "--instance", "1", kService});
  ASSERT_TRUE(watch.started());
  ASSERT_GE(
      watch.wait_line([](const std::string& l) { return json_member(l, "event") == "current"; }),
      0);
  size_t changes = 0;
  auto next_change = [&](const char* state) {
    SCOPED_TRACE(std::string("report ") + std::to_string(changes + 1) + ": " + state);
    const int at =
        watch.wait_line([](const std::string& l) { return json_member(l, "event") == "change"; },
                        static_cast<size_t>(changes) + 1);
    ASSERT_GE(at, 0) << "no report";
    ++changes;
    EXPECT_EQ(json_member(watch.lines()[at], "state"), state) << watch.lines()[at];
  };

  // State changes, each reported and acknowledged before the next.
  const std::pair<const char*, const char*> announced[] = {
      {"down", "DOWN"}, {"up", "UP"}, {"uninit", "UNINIT"}, {"0x12345678", "OTHER"}, {"up", "UP"}};
  for (const auto& [word, shown] : announced) {
    ASSERT_NO_FATAL_FAILURE(command(sim1, "state " + kService + " " + word));
    ASSERT_NO_FATAL_FAILURE(next_change(shown));
    ASSERT_NO_FATAL_FAILURE(sim_wait(sim1, "wait-acks " + std::to_string(changes), "wait-acks n="));
  }

  // A restart accepted: the domain goes down and comes up again. Then two refusals.
  Proc* restart = nullptr;
  ASSERT_EQ(run(VESK_WATCH_BIN, {"--restart", "--json", kService}, &restart), exited(0));
  ASSERT_EQ(restart->lines().size(), 1u);
  EXPECT_EQ(json_member(restart->lines()[0], "result"), "accepted");
  ASSERT_NO_FATAL_FAILURE(next_change("DOWN"));
  ASSERT_NO_FATAL_FAILURE(next_change("UP"));
  ASSERT_NO_FATAL_FAILURE(sim_wait(sim1, "wait-acks 7", "wait-acks n="));
  const std::pair<const char*, const char*> refusals[] = {{"disabled", "error=69(disabled)"},
                                                          {"invalid", "error=9(invalid)"}};
  for (const auto& [policy, error] : refusals) {
    SCOPED_TRACE(policy);
    ASSERT_NO_FATAL_FAILURE(command(sim1, "policy " + kService + " " + policy));
    const size_t from = sim1.lines().size();
    ASSERT_EQ(run(VESK_WATCH_BIN, {"--restart", kService}, &restart), exited(1));
    ASSERT_EQ(restart->lines().size(), 1u);
    EXPECT_TRUE(ends_with(restart->lines()[0], "restart refused")) << restart->lines()[0];
    const int at = sim1.wait_body("restart ", from);
    ASSERT_GE(at, 0);
    EXPECT_TRUE(ends_with(sim1.lines()[at], std::string(" refused ") + error)) << sim1.lines()[at];
    // Quiet: the same answer by the status alone.
    ASSERT_EQ(run(VESK_WATCH_BIN, {"--restart", "-q", kService}, &restart), exited(1));
    EXPECT_TRUE(restart->lines().empty()) << restart->transcript();
  }
  ASSERT_NO_FATAL_FAILURE(command(sim1, "stats"));
  const int stats1 = sim1.wait_body("stats ");
  ASSERT_GE(stats1, 0);
  EXPECT_EQ(body(sim1.lines()[stats1]),
            "stats indications=7 acks=7 stray=0 unacked=0 held=0 coalesced=0 abandoned=0 "
            "listeners=1");

  // The remote side crashes: down is reported. It comes back: the library registers again by
  // itself and up is reported; later changes still arrive and are acknowledged.
  sim1.signal(SIGKILL);
  const int killed = sim1.wait_exit();
  ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;
  ASSERT_NO_FATAL_FAILURE(next_change("DOWN"));
  Proc& sim2 = start_sim(sim_args);
  ASSERT_NO_FATAL_FAILURE(expect_ready(sim2));
  ASSERT_NO_FATAL_FAILURE(sim_wait(sim2, "wait-listeners " + kService + " 1", "wait-listeners "));
  ASSERT_NO_FATAL_FAILURE(next_change("UP"));
  ASSERT_NO_FATAL_FAILURE(command(sim2, "state " + kService + " down"));
  ASSERT_NO_FATAL_FAILURE(next_change("DOWN"));
  ASSERT_NO_FATAL_FAILURE(sim_wait(sim2, "wait-acks 1", "wait-acks n="));

  // A clean end: the watcher deregisters on SIGTERM and dies by it, the simulator closes on
  // quit.
  watch.signal(SIGTERM);
  EXPECT_EQ(watch.wait_exit(), killed_by(SIGTERM));
  ASSERT_GE(sim2.wait_body("deregister "), 0);
  ASSERT_NO_FATAL_FAILURE(command(sim2, "quit"));
  EXPECT_EQ(sim2.wait_exit(), exited(0));
  ASSERT_FALSE(sim2.lines().empty());
  EXPECT_EQ(body(sim2.lines().back()), "exit end status=0");
  const int stats2 = sim2.wait_body("stats ");
  ASSERT_GE(stats2, 0);
  EXPECT_EQ(body(sim2.lines()[stats2]),
            "stats indications=1 acks=1 stray=0 unacked=0 held=0 coalesced=0 abandoned=0 "
            "listeners=0");

  // The watcher's whole account, in order, and the simulators' acknowledgement records.
  std::vector<std::string> seen;
  for (const std::string& l : watch.lines()) {
    EXPECT_EQ(json_member(l, "service"), kService) << l;
    EXPECT_EQ(json_member(l, "instance"), "1") << l;
    EXPECT_EQ(json_member(l, "client"), "e2e") << l;
    // The two forms of the time are the same instant: the microseconds agree.
    const std::string time = json_member(l, "time");
    const std::string us = json_member(l, "time_us");
    ASSERT_GT(us.size(), 6u) << l;
    EXPECT_EQ(time.substr(time.size() - 7, 6), us.substr(us.size() - 6)) << l;
    seen.push_back(json_member(l, "event") + " " + json_member(l, "state") + " " +
                   json_member(l, "value"));
  }
  const std::vector<std::string> expected = {
      "current UP 536870911",     "change DOWN 268435455",  "change UP 536870911",
      "change UNINIT 2147483647", "change OTHER 305419896", "change UP 536870911",
      "change DOWN 268435455",    "change UP 536870911",    "change DOWN 268435455",
      "change UP 536870911",      "change DOWN 268435455",  "stopped DOWN 268435455"};
  EXPECT_EQ(seen, expected);
  const AckRecord first(sim1.lines());
  const AckRecord second(sim2.lines());
  EXPECT_EQ(first.indications, 7);
  EXPECT_EQ(second.indications, 1);
  first.expect_each_once("before the crash");
  second.expect_each_once("after the crash");
}

TEST_F(ToolsE2E, WatcherExitStatuses) {
  // A runtime directory that others may write to: the library refuses it at once.
  const std::string open_dir = work_ + "/shared";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 0770), 0);
  struct Case {
    const char* why;
    std::vector<std::string> args;
    bool unsafe_dir;
    int code;
    const char* says;  // a part of what it prints, on either stream
  };
  const Case cases[] = {
      {"help", {"--help"}, false, 0, "Exit status:"},
      {"version", {"-V"}, false, 0, "vesk-watch "},
      {"no service", {}, false, 2, "no SERVICE given"},
      {"a restart of two services", {"--restart", "a", "b"}, false, 2, "takes one SERVICE"},
      {"an empty service", {""}, false, 2, "empty"},
      {"an unknown option", {"--bogus", "a"}, false, 2, "unknown option --bogus"},
      {"an unknown letter after a known one", {"-1x", "a"}, false, 2, "unknown option -x\n"},
      {"a value for an option without one", {"--once=3", "a"}, false, 2, "--once takes no value"},
      {"wait and restart together", {"--wait", "--restart", "a"}, false, 2, "exclude"},
      {"an option without its value", {"a", "--instance"}, false, 2, "needs a value"},
      {"a negative instance", {"--instance", "-1", "a"}, false, 2, "bad instance id"},
      {"an instance past 32 bits", {"-i", "4294967296", "a"}, false, 2, "bad instance id"},
      {"once and restart together", {"--once", "--restart", "a"}, false, 2, "exclude"},
      {"quiet while watching", {"-q", "a"}, false, 2, "--quiet goes with --once or --restart"},
      {"register where no service can be", {"--once", kService}, true, 5, "runtime directory"},
      {"restart where no service can be", {"--restart", kService}, true, 6, "may still happen"},
      // --debug on the host switches the library's lines on for this process: they name the
      // framework's reason, -10 for a directory that is not private.
      {"debug shows the reason", {"--debug", "--once", kService}, true, 5, "-10\n"},
  };
  const std::vector<std::string> private_env = env_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    env_ = private_env;
    if (c.unsafe_dir) env_.back() = "ZARN_RUNTIME_DIR=" + open_dir;
    Proc* p = nullptr;
    EXPECT_EQ(run(VESK_WATCH_BIN, c.args, &p), exited(c.code));
    EXPECT_NE(p->transcript().find(c.says), std::string::npos) << p->transcript();
  }
}

TEST_F(ToolsE2E, SimulatorExitStatuses) {
  const std::string good = work_ + "/good.vsk";
  const std::string bad = work_ + "/bad.vsk";
  std::ofstream(good) << "# a script\nstate " << kService << " down\necho done\n";
  std::ofstream(bad) << "echo fine\nstate " << kService << " sideways\n";
  const std::string acks = work_ + "/acks.vsk";
  const std::string listeners = work_ + "/listeners.vsk";
  std::ofstream(acks) << "wait-acks 1 20\necho not reached\n";
  std::ofstream(listeners) << "wait-listeners " << kService << " 1 20\necho not reached\n";
  const std::string socket = runtime_ + "/zarn-42-1-1";
  struct Case {
    const char* why;
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {"help", {"--help"}, 0, "wait-listeners SERVICE N"},
      {"version", {"--version"}, 0, "vesk-sim "},
      {"a script run to its end", {"--script", good, "--no-stdin"}, 0, "echo done"},
      {"an unknown option", {"--bogus"}, 2, "unknown option --bogus"},
      {"an argument", {"extra"}, 2, "unexpected argument extra"},
      {"a bad instance", {"--instance", "x"}, 2, "bad instance id"},
      {"a preset without a state", {"--state", kService}, 2, "--state wants SERVICE=STATE"},
      {"a preset with a bad state", {"--state", kService + "=sideways"}, 2, "--state wants"},
      {"a preset for no service", {"--state", "=up"}, 2, "--state wants"},
      {"a preset no command could name", {"--state", "a b=up"}, 2, "--state wants"},
      {"a script that is not there", {"--script", work_ + "/missing.vsk"}, 1, "cannot read"},
      {"a script with a bad line", {"--script", bad}, 1, "bad.vsk:2: 'sideways'"},
      {"a script that is a directory", {"--script", work_}, 1, "Is a directory"},
      {"a script that cannot be read",
       {"--script", "/proc/self/mem"},
       1,
       "cannot read /proc/self/mem: Input/output error"},
      {"a wait-acks that times out",
       {"--script", acks, "--no-stdin"},
       4,
       "exit wait-acks timeout status=4"},
      {"a wait-listeners that times out",
       {"--script", listeners, "--stay"},
       4,
       "exit wait-listeners timeout status=4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Proc* p = nullptr;
    EXPECT_EQ(run(VESK_SIM_BIN, c.args, &p), exited(c.code));
    EXPECT_NE(p->transcript().find(c.says), std::string::npos) << p->transcript();
    EXPECT_EQ(p->transcript().find("not reached"), std::string::npos) << p->transcript();
    if (c.code == 1) {
      EXPECT_FALSE(std::filesystem::exists(socket)) << "served before the script was checked";
    }
  }

  // The instance is taken by a running simulator: a second one cannot serve it.
  Proc& first = start_sim();
  ASSERT_NO_FATAL_FAILURE(expect_ready(first));
  Proc* second = nullptr;
  EXPECT_EQ(run(VESK_SIM_BIN, {"--no-stdin"}, &second), exited(3));
  EXPECT_NE(second->transcript().find("another process serves it"), std::string::npos);
  // The watcher's text form, not on a terminal: no colours. The service was never set.
  Proc* text = nullptr;
  ASSERT_EQ(run(VESK_WATCH_BIN, {"--once", kService}, &text), exited(4));
  ASSERT_EQ(text->lines().size(), 1u);
  EXPECT_TRUE(ends_with(text->lines()[0], "  " + kService + "  UNINIT 0x7fffffff  current"))
      << text->lines()[0];
  // A bad line on a standard input that is not a terminal ends the simulator as one in a
  // script file does.
  ASSERT_TRUE(first.send("state " + kService + " sideways"));
  ASSERT_GE(first.wait_body("error stdin:1 'sideways' is not up"), 0);
  EXPECT_EQ(first.wait_exit(), exited(1));
  EXPECT_EQ(body(first.lines().back()), "exit error stdin:1 status=1");

  // A closed output ends it too, while it has nothing to say.
  Proc& unread = start_sim({"--stay", "--no-stdin"});
  ASSERT_NO_FATAL_FAILURE(expect_ready(unread));
  unread.close_output();
  EXPECT_EQ(unread.wait_exit(), exited(5));
}

// Typed at a terminal, a bad line is said and skipped, and the simulator goes on.
TEST_F(ToolsE2E, SimulatorSkipsABadLineTypedAtATerminal) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  Proc& sim = start("vesk-sim", {"/bin/sh", "-c", "exec \"$0\" <" + terminal, VESK_SIM_BIN}, false);
  ASSERT_NO_FATAL_FAILURE(expect_ready(sim));
  const std::string typed = "state " + kService + " sideways\necho still here\nquit\n";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  EXPECT_GE(sim.wait_body("error stdin:1 'sideways' is not up"), 0);
  EXPECT_GE(sim.wait_body("echo still here"), 0);
  EXPECT_EQ(sim.wait_exit(), exited(0));
  close(master);
}

TEST_F(ToolsE2E, OnceTellsTheStateByItsExitStatus) {
  Proc& sim = start_sim({"--state", "e2e/up=up", "--state", "e2e/down=down", "--state",
                         "e2e/uninit=uninit", "--state", "e2e/other=0x12345678"});
  ASSERT_NO_FATAL_FAILURE(expect_ready(sim));
  struct Case {
    const char* why;
    std::string service;
    int code;
    const char* state;
    const char* shown_name;  // the service member of the JSON line
  };
  const Case cases[] = {
      {"up", "e2e/up", 0, "UP", "e2e/up"},
      {"down", "e2e/down", 3, "DOWN", "e2e/down"},
      {"uninit", "e2e/uninit", 4, "UNINIT", "e2e/uninit"},
      {"another state", "e2e/other", 4, "OTHER", "e2e/other"},
      {"a service never set", "e2e/unknown", 4, "UNINIT", "e2e/unknown"},
      {"a name that is not UTF-8", "e2e/\xff\xc3(\xed\xa0\x80x\xc3\xa9", 4, "UNINIT",
       "e2e/\\ufffd\\ufffd(\\ufffd\\ufffd\\ufffdx\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Proc* p = nullptr;
    EXPECT_EQ(run(VESK_WATCH_BIN, {"--once", "--json", c.service}, &p), exited(c.code));
    ASSERT_EQ(p->lines().size(), 1u) << p->transcript();
    EXPECT_EQ(json_member(p->lines()[0], "state"), c.state);
    EXPECT_EQ(json_member(p->lines()[0], "service"), c.shown_name);
    Proc* quiet = nullptr;
    EXPECT_EQ(run(VESK_WATCH_BIN, {"--once", "-q", c.service}, &quiet), exited(c.code));
    EXPECT_TRUE(quiet->lines().empty()) << quiet->transcript();
  }
  // Text lines carry the time in UTC, as the simulator's do.
  Proc* text = nullptr;
  ASSERT_EQ(run(VESK_WATCH_BIN, {"--once", "e2e/up"}, &text), exited(0));
  ASSERT_EQ(text->lines().size(), 1u);
  const std::string& line = text->lines()[0];
  EXPECT_TRUE(ends_with(line, "Z  e2e/up  UP     0x1fffffff  current")) << line;
  EXPECT_EQ(line.find('Z'), sim.lines()[0].find('Z')) << line << "\n" << sim.lines()[0];
  ASSERT_NO_FATAL_FAILURE(command(sim, "quit"));
  EXPECT_EQ(sim.wait_exit(), exited(0));
}

TEST_F(ToolsE2E, WaitRegistersOnceTheServiceCanBeReached) {
  // A runtime directory that others may write to is refused at once, so a watcher with --wait
  // keeps registering again until it is private.
  ASSERT_EQ(chmod(runtime_.c_str(), 0770), 0);
  const auto waiting = [](const std::string& l) {
    return l.find("cannot be reached yet; registering again once a second") != std::string::npos;
  };
  Proc& given_up = start_watch({"--wait", "--once", kService}, true);
  Proc& watch = start_watch({"--wait", "--json", kService}, true);
  ASSERT_GE(given_up.wait_line(waiting), 0);
  ASSERT_GE(watch.wait_line(waiting), 0);

  // A signal ends the wait, by the signal: nothing was registered.
  given_up.signal(SIGINT);
  EXPECT_EQ(given_up.wait_exit(), killed_by(SIGINT));

  ASSERT_EQ(chmod(runtime_.c_str(), 0700), 0);
  Proc& sim = start_sim({"--state", kService + "=up"});
  ASSERT_NO_FATAL_FAILURE(expect_ready(sim));
  const int at =
      watch.wait_line([](const std::string& l) { return json_member(l, "event") == "current"; });
  ASSERT_GE(at, 0);
  EXPECT_EQ(json_member(watch.lines()[at], "state"), "UP");
  watch.signal(SIGTERM);
  EXPECT_EQ(watch.wait_exit(), killed_by(SIGTERM));
  ASSERT_GE(sim.wait_body("deregister "), 0);
  ASSERT_NO_FATAL_FAILURE(command(sim, "quit"));
  EXPECT_EQ(sim.wait_exit(), exited(0));
}

// SIGINT and SIGTERM: the watcher deregisters, prints its last state, then dies by the signal,
// so that a shell stops a loop around it.
TEST_F(ToolsE2E, ASignalEndsTheWatcherByItAfterItDeregisters) {
  Proc& sim = start_sim({"--state", kService + "=up"});
  ASSERT_NO_FATAL_FAILURE(expect_ready(sim));
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const size_t from = sim.lines().size();
    Proc& watch = start_watch({kService});
    ASSERT_GE(watch.wait_line([](const std::string& l) { return ends_with(l, "  current"); }), 0);
    watch.signal(sig);
    EXPECT_EQ(watch.wait_exit(), killed_by(sig));
    ASSERT_FALSE(watch.lines().empty());
    EXPECT_TRUE(ends_with(watch.lines().back(), "  UP     0x1fffffff  stopped"))
        << watch.lines().back();
    EXPECT_GE(sim.wait_body("deregister ", from), 0) << "no deregistration";
  }
  ASSERT_NO_FATAL_FAILURE(command(sim, "quit"));
  EXPECT_EQ(sim.wait_exit(), exited(0));
}

// A closed output ends the watcher at once, also on a quiet service; a change that arrives as
// it closes is acknowledged all the same.
TEST_F(ToolsE2E, AClosedOutputEndsTheWatcherAndTheChangeInHandIsAcknowledged) {
  Proc& sim = start_sim({"--state", kService + "=up"});
  ASSERT_NO_FATAL_FAILURE(expect_ready(sim));
  const auto current = [](const std::string& l) { return json_member(l, "event") == "current"; };

  // A quiet service: nothing more is printed, the closed pipe alone ends it.
  Proc& quiet = start_watch({"--json", kService});
  ASSERT_GE(quiet.wait_line(current), 0);
  quiet.close_output();  // as `vesk-watch --json SERVICE | head -1` does
  EXPECT_EQ(quiet.wait_exit(), exited(8));
  ASSERT_GE(sim.wait_body("deregister "), 0);

  // No standard output at all from the start: nothing the watcher prints reaches the socket
  // that would otherwise take descriptor 1; it registers, finds its output closed and ends.
  Proc& none = start("vesk-watch",
                     {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-", VESK_WATCH_BIN, kService}, false);
  EXPECT_EQ(none.wait_exit(), exited(8));
  ASSERT_NO_FATAL_FAILURE(sim_wait(sim, "wait-listeners " + kService + " 0", "wait-listeners "));

  // A change the watcher has taken and acknowledged, left unread in its output: the closed
  // output then ends it, and the deregistration leaves nothing unacknowledged. (Which of the
  // two a watcher continued after both happened meets first is a race: a change still unread
  // in its socket when it deregisters is not in hand.)
  Proc& watch = start_watch({"--json", kService});
  ASSERT_GE(watch.wait_line(current), 0);
  const size_t from = sim.lines().size();
  ASSERT_NO_FATAL_FAILURE(command(sim, "state " + kService + " down"));
  ASSERT_NO_FATAL_FAILURE(sim_wait(sim, "wait-acks 1", "wait-acks n="));
  watch.close_output();
  EXPECT_EQ(watch.wait_exit(), exited(8));
  ASSERT_GE(sim.wait_body("deregister ", from), 0);
  ASSERT_NO_FATAL_FAILURE(command(sim, "stats"));
  const int stats = sim.wait_body("stats ", from);
  ASSERT_GE(stats, 0);
  EXPECT_EQ(
      body(sim.lines()[stats]),
      "stats indications=1 acks=1 stray=0 unacked=0 held=0 coalesced=0 abandoned=0 listeners=0");
  ASSERT_NO_FATAL_FAILURE(command(sim, "quit"));
  EXPECT_EQ(sim.wait_exit(), exited(0));
  for (const std::string& l : sim.lines()) {
    EXPECT_EQ(body(l).rfind("malformed ", 0), std::string::npos) << l;
  }
}

// A regular file and /dev/null never report a hang-up: the watcher keeps following the service
// until a signal.
TEST_F(ToolsE2E, AFileOrDevNullOutputKeepsTheWatcherGoing) {
  Proc& sim = start_sim({"--state", kService + "=up"});
  ASSERT_NO_FATAL_FAILURE(expect_ready(sim));
  const std::string file = work_ + "/watch.txt";
  int changes = 0;
  for (const std::string& out : {file, std::string("/dev/null")}) {
    SCOPED_TRACE(out);
    // The shell execs the watcher with its output redirected: the process is the watcher.
    Proc& watch =
        start("vesk-watch",
              {"/bin/sh", "-c", "exec \"$0\" \"$@\" >" + out, VESK_WATCH_BIN, kService}, false);
    ASSERT_TRUE(watch.started());
    ASSERT_NO_FATAL_FAILURE(sim_wait(sim, "wait-listeners " + kService + " 1", "wait-listeners "));
    for (const char* state : {"down", "up"}) {
      ASSERT_NO_FATAL_FAILURE(command(sim, "state " + kService + " " + state));
      ++changes;
      ASSERT_NO_FATAL_FAILURE(
          sim_wait(sim, "wait-acks " + std::to_string(changes), "wait-acks n="));
    }
    // Still there after both changes: nothing ended it.
    ASSERT_NO_FATAL_FAILURE(sim_wait(sim, "wait-listeners " + kService + " 1", "wait-listeners "));
    watch.signal(SIGTERM);
    EXPECT_EQ(watch.wait_exit(), killed_by(SIGTERM));
    ASSERT_NO_FATAL_FAILURE(sim_wait(sim, "wait-listeners " + kService + " 0", "wait-listeners "));
  }
  std::ifstream in(file);
  std::vector<std::string> events;
  for (std::string l; std::getline(in, l);) events.push_back(l.substr(l.rfind(' ') + 1));
  EXPECT_EQ(events, (std::vector<std::string>{"current", "change", "change", "stopped"}));
  ASSERT_NO_FATAL_FAILURE(command(sim, "quit"));
  EXPECT_EQ(sim.wait_exit(), exited(0));
}

// A name with a line break and a terminal escape, printed by both tools in both forms: escaped
// by the rule of each form, never raw.
TEST_F(ToolsE2E, BothToolsPrintNamesEscapedInBothForms) {
  const std::string name = "e2e\x1b[2J\nx";
  struct Form {
    const char* why;
    bool json;
    const char* watch_shows;
    const char* sim_shows;
  };
  const Form forms[] = {
      {"text", false, "  e2e\\x1b[2J\\x0ax  UNINIT ", " service=e2e\\x1b[2J\\x0ax "},
      {"json", true, "\"service\":\"e2e\\u001b[2J\\u000ax\"",
       "\"service\":\"e2e\\u001b[2J\\u000ax\""},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.why);
    Proc& sim = start_sim(f.json ? std::vector<std::string>{"--json"} : std::vector<std::string>{});
    ASSERT_TRUE(sim.started());
    ASSERT_GE(sim.wait_line([](const std::string& l) {
      return l.find(" ready ") != std::string::npos || json_member(l, "event") == "ready";
    }),
              0);
    Proc* watch = nullptr;
    const std::vector<std::string> args = f.json
                                              ? std::vector<std::string>{"--once", "--json", name}
                                              : std::vector<std::string>{"--once", name};
    EXPECT_EQ(run(VESK_WATCH_BIN, args, &watch), exited(4));
    ASSERT_EQ(watch->lines().size(), 1u) << watch->transcript();
    EXPECT_NE(watch->lines()[0].find(f.watch_shows), std::string::npos) << watch->lines()[0];
    const int at = sim.wait_line([](const std::string& l) {
      return body(l).rfind("register ", 0) == 0 || json_member(l, "event") == "register";
    });
    ASSERT_GE(at, 0);
    const std::string& reg = sim.lines()[at];
    EXPECT_NE(reg.find(f.sim_shows), std::string::npos) << reg;
    if (f.json) {
      // The simulator's JSON lines have the watcher's members for the same facts.
      EXPECT_EQ(json_member(reg, "instance"), "1") << reg;
      EXPECT_EQ(json_member(reg, "state"), "UNINIT") << reg;
      EXPECT_EQ(json_member(reg, "value"), "2147483647") << reg;
      EXPECT_NE(json_member(reg, "time_us"), "<missing>") << reg;
    }
    ASSERT_TRUE(sim.send("quit"));
    EXPECT_EQ(sim.wait_exit(), exited(0));
    for (const Proc* p : {&sim, watch}) {
      for (const std::string& l : p->lines()) {
        EXPECT_EQ(l.find('\x1b'), std::string::npos) << "a raw escape in: " << l;
      }
    }
  }
}

// A watcher stopped while the service changes a thousand times: past what it may leave
// unacknowledged, the changes are held for it, each newer one replacing the one held. Once it
// goes on, it reports what was sent, in order, ends on the last state, and every indication
// is acknowledged.
TEST_F(ToolsE2E, AStoppedWatcherEndsOnTheLastState) {
  constexpr int kChanges = 1000;
  Proc& sim = start_sim({"--state", kService + "=up"});
  ASSERT_NO_FATAL_FAILURE(expect_ready(sim));
  Proc& watch = start_watch({"--json", kService});
  ASSERT_TRUE(watch.started());
  ASSERT_GE(
      watch.wait_line([](const std::string& l) { return json_member(l, "event") == "current"; }),
      0);
  ASSERT_TRUE(watch.stop());
  std::string script;
  for (int v = 1; v <= kChanges; ++v)
    script += "state " + kService + " " + std::to_string(v) + "\n";
  script.pop_back();
  ASSERT_TRUE(sim.send(script));
  ASSERT_GE(sim.wait_body("command state " + kService + " " + std::to_string(kChanges)), 0);
  watch.signal(SIGCONT);
  ASSERT_NO_FATAL_FAILURE(sim_wait(sim, "wait-acks " + std::to_string(kChanges), "wait-acks n="));
  const int last = watch.wait_line(
      [&](const std::string& l) { return json_member(l, "value") == std::to_string(kChanges); });
  ASSERT_GE(last, 0) << "the watcher was left on an old state";
  long before = 0;
  for (size_t i = 1; i <= static_cast<size_t>(last); ++i) {
    const long value = std::stol(json_member(watch.lines()[i], "value"));
    ASSERT_GT(value, before) << watch.lines()[i];
    before = value;
  }
  ASSERT_NO_FATAL_FAILURE(command(sim, "stats"));
  const int stats = sim.wait_body("stats ");
  ASSERT_GE(stats, 0);
  const std::string line = sim.lines()[stats];
  EXPECT_EQ(word_value(line, "unacked"), "0") << line;
  EXPECT_EQ(word_value(line, "held"), "0") << line;
  EXPECT_NE(word_value(line, "coalesced"), "0") << line;
  const int acks = std::stoi(word_value(line, "acks"));
  EXPECT_EQ(acks + std::stoi(word_value(line, "coalesced")), kChanges) << line;
  ASSERT_NO_FATAL_FAILURE(wait_ack_lines(sim, acks + std::stoi(word_value(line, "stray"))));
  AckRecord(sim.lines()).expect_each_once("after the stop");
  watch.signal(SIGTERM);
  EXPECT_EQ(watch.wait_exit(), killed_by(SIGTERM));
}

// A service name with control characters, as a request may carry it, reaches the simulator's
// output escaped.
TEST_F(ToolsE2E, SimulatorLogsNamesFromRequestsEscaped) {
  Proc& sim = start_sim();
  ASSERT_NO_FATAL_FAILURE(expect_ready(sim));
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/zarn-42-1-1", runtime_.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  const std::string name = "e2e\x1b[2J\nx y";
  // A register request: enable 1 and the name.
  std::vector<uint8_t> payload = {0x01, 0x01, 0x00, 0x01, 0x02, static_cast<uint8_t>(name.size()),
                                  0x00};
  payload.insert(payload.end(), name.begin(), name.end());
  std::vector<uint8_t> f = {
      0x00, 0x00, 0x01, 0x00, 0x20, 0x00, static_cast<uint8_t>(payload.size()), 0x00};
  f.insert(f.end(), payload.begin(), payload.end());
  ASSERT_EQ(send(fd, f.data(), f.size(), MSG_NOSIGNAL), static_cast<ssize_t>(f.size()));
  const int at = sim.wait_body("register ");
  ASSERT_GE(at, 0);
  EXPECT_NE(sim.lines()[at].find(" service=e2e\\x1b[2J\\x0ax\\x20y "), std::string::npos)
      << sim.lines()[at];
  ASSERT_NO_FATAL_FAILURE(command(sim, "listeners"));
  ASSERT_GE(sim.wait_body("listeners count=1"), 0);
  close(fd);
  ASSERT_NO_FATAL_FAILURE(command(sim, "quit"));
  EXPECT_EQ(sim.wait_exit(), exited(0));
  for (const std::string& l : sim.lines()) {
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << "a raw escape in: " << l;
  }
}

}  // namespace
