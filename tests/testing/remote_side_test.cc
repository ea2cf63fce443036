// SPDX-License-Identifier: Apache-2.0
// The test kit: a remote side in a process of its own, driven through vesk/testing.h, against
// the real library. Failures that the kit reports are collected rather than failing the test,
// so that the tests can check what the kit says.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vesk/testing.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "recorder.h"

namespace {

using testing_support::StateRecorder;
using vesk::testing::Failure;
using vesk::testing::RemoteSide;
using vesk::testing::What;

// The tests start a RemoteSide, register library handles with it and drive it through verbs such
// as set_state, hang, crash and come_back. Library callbacks store the states they receive in a
// StateRecorder, or block in a Gate, and the tests compare that with the kit's own log, read
// through seen() and count(). The helper options() decides where the kit's failures go: into a
// Failures collector when a test wants to read the messages, else to the gtest handler. Handles
// are freed while their remote side is still alive. One test also watches the remote process from
// outside, through /proc, waitpid and a raw socket.
const std::string kService = "kit/audio_pd";
constexpr uint32_t kInstance = 3;

// Failures the kit reported.
class Failures {
 public:
  // The lambda keeps a bare pointer to this collector, so the collector has to outlive every
  // RemoteSide that was given the handler. The tests declare it first, so it is destroyed last.
  vesk::testing::FailureHandler handler() {
    return [this](const Failure& f) {
      std::lock_guard<std::mutex> lock(mu_);
      all_.push_back(f);
    };
  }
  // Moving the vector out leaves it empty, so each call returns only the failures reported since
  // the previous one. The table tests rely on this to expect exactly one failure per case.
  std::vector<Failure> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(all_);
  }

 private:
  std::mutex mu_;
  std::vector<Failure> all_;
};

// A null failures pointer turns every kit failure into a gtest failure. With serving false the
// remote side starts down and stays so until come_back. The service starts UP, and registering
// alone brings no callback, so recorders count from the first change after registration.
vesk::testing::Options options(Failures* failures, bool serving = true) {
  vesk::testing::Options o;
  o.services = {{kService, SERVREG_STATE_UP}};
  o.instance = kInstance;
  o.serving = serving;
  o.on_failure = failures != nullptr ? failures->handler() : VESK_TESTING_GTEST_FAILURES;
  return o;
}

// The recorder is handed over as the callback's data pointer, so it must live until the handle is
// freed. The instance is the one options() serves; a handle for another instance would not reach
// this remote side.
vesk_handle* alloc(StateRecorder* rec, const std::string& service = kService) {
  return vesk_alloc(service.c_str(), "kit", kInstance, StateRecorder::callback, rec);
}

// The count includes "." and ".." and the descriptor opendir itself holds. These extras are the
// same at every call, so only the difference between two counts means anything.
size_t open_descriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// Any stat error counts as absent, not only a missing path.
bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// A callback that holds its indication (and so its acknowledgement) until released.
struct Gate {
  // Runs on the library's side and blocks there, which keeps the acknowledgement back. The entry
  // is counted and announced before blocking, so wait_entered can see it; cv.wait gives up the
  // mutex meanwhile, so release can take it.
  static void callback(void* data, uint32_t) {
    auto* g = static_cast<Gate*>(data);
    std::unique_lock<std::mutex> lock(g->mu);
    ++g->entered;
    g->cv.notify_all();
    g->cv.wait(lock, [g] { return g->open; });
  }
  // Returns at once if the callback has already been entered, because it checks the counter and
  // not the notification. It has no time limit of its own.
  void wait_entered() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return entered > 0; });
  }
  // The gate is never closed again, so a callback that arrives after this passes straight through.
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
};

TEST(RemoteSide, EndsCleanlyWhateverItsPhase) {
  const char* phases[] = {"serving", "hung", "down", "never served"};
  // A recognisable value to compare with during and after each remote side. Registration still
  // succeeds with it in place, so the library must learn the runtime directory by a way other than
  // this variable.
  setenv("ZARN_RUNTIME_DIR", "/nonexistent/before", 1);
  {
    // Whatever the library keeps open once it has been used is not the kit's.
    RemoteSide warm_up(options(nullptr));
    StateRecorder rec;
    vesk_handle* h = alloc(&rec);
    ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);
    // Deregistered first: vesk_free would leave that to the library's thread, whose connection
    // could still be open when the descriptors are counted.
    ASSERT_EQ(vesk_deregister(h), VESK_SUCCESS);
    ASSERT_EQ(vesk_free(h), VESK_SUCCESS);
  }
  // The copy into a std::string makes the comparisons below compare text; with the array's const
  // char* they would compare pointers.
  for (const std::string phase : phases) {
    SCOPED_TRACE(phase);
    // Taken before the remote side exists, so whatever its construction opens and its destruction
    // fails to close shows up as a difference.
    const size_t fds = open_descriptors();
    std::string dir;
    {
      RemoteSide remote(options(nullptr, phase != "never served"));
      // Copied out, since the path is checked after the remote side has been destroyed.
      dir = remote.runtime_dir();
      EXPECT_STREQ(std::getenv("ZARN_RUNTIME_DIR"), "/nonexistent/before")
          << "the environment is never changed";
      // A remote side that never served has nobody to answer a registration. In the other phases
      // the handle is gone before the hang or crash, so the library has no recovery running when
      // the descriptors are counted.
      if (phase != "never served") {
        StateRecorder rec;
        vesk_handle* h = alloc(&rec);
        ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);
        ASSERT_EQ(vesk_deregister(h), VESK_SUCCESS);  // see above
        ASSERT_EQ(vesk_free(h), VESK_SUCCESS);
      }
      if (phase == "hung") {
        ASSERT_TRUE(remote.hang());
      } else if (phase == "down") {
        ASSERT_TRUE(remote.crash());
      }
    }
    EXPECT_FALSE(exists(dir)) << "the runtime directory is removed";
    EXPECT_STREQ(std::getenv("ZARN_RUNTIME_DIR"), "/nonexistent/before");
    EXPECT_EQ(open_descriptors(), fds);
  }
  // The tests share one process, so the value would otherwise stay set for those that run later.
  unsetenv("ZARN_RUNTIME_DIR");
}

TEST(RemoteSide, AnnouncesEveryStateAndSeesItAcknowledged) {
  RemoteSide remote(options(nullptr));
  StateRecorder rec[2];
  vesk_handle* h[2] = {alloc(&rec[0]), alloc(&rec[1])};
  for (vesk_handle* handle : h) ASSERT_EQ(vesk_register(handle, nullptr), VESK_SUCCESS);
  // Both handles must be listening before the first change, or one of them could miss it and the
  // exact counts below would not hold.
  ASSERT_TRUE(remote.wait_for_listeners(kService, 2));
  // DOWN appears twice in a row to show that a repeated state is announced again, not merged, and
  // 5 shows that a plain number passes through unchanged. Four states to two listeners make 8
  // indications.
  const std::vector<uint32_t> sent = {SERVREG_STATE_DOWN, SERVREG_STATE_DOWN, 5, SERVREG_STATE_UP};
  for (uint32_t s : sent) ASSERT_TRUE(remote.set_state(kService, s));
  EXPECT_EQ(remote.count(What::kIndication, kService), 2 * sent.size())
      << "each announcement is in seen() once set_state returns";
  // set_state returns once the announcements are logged, but the acknowledgements come back later,
  // so they are awaited before the matched ones are counted.
  EXPECT_TRUE(remote.wait_until_acknowledged());
  for (StateRecorder& r : rec) {
    ASSERT_TRUE(r.wait_for(sent.size()));
    EXPECT_EQ(r.states(), sent);
  }
  // The connection is part of the key because two connections may use the same transaction id. An
  // id reused within one connection would collapse into a single entry and leave fewer than 8.
  std::set<std::pair<uint32_t, uint16_t>> ids;  // per connection
  size_t matched = 0;
  for (const vesk::testing::Seen& s : remote.seen()) {
    if (s.what == What::kIndication) ids.insert({s.conn, s.transaction_id});
    if (s.what == What::kAck && s.matched) ++matched;
  }
  EXPECT_EQ(ids.size(), 2 * sent.size()) << "a fresh transaction id for every indication";
  EXPECT_EQ(matched, 2 * sent.size());
  for (vesk_handle* handle : h) EXPECT_EQ(vesk_free(handle), VESK_SUCCESS);
  // vesk_free leaves the deregistration to the library's thread, so the listeners disappear some
  // time after it returns.
  EXPECT_TRUE(remote.wait_for_listeners(kService, 0));
}

TEST(RemoteSide, CrashIsALossAndComeBackKeepsTheStates) {
  RemoteSide remote(options(nullptr));
  StateRecorder rec;
  vesk_handle* h = alloc(&rec);
  ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);
  // With no delay the remote side answers a restart by going down and up at once, which gives the
  // recorder its states 1 and 2.
  ASSERT_TRUE(remote.accept_restarts(kService, std::chrono::milliseconds(0)));
  ASSERT_EQ(vesk_restart_pd(h), VESK_SUCCESS);
  ASSERT_TRUE(rec.wait_for(2));  // down, then up again by the remote side itself
  ASSERT_TRUE(remote.set_state(kService, 0x1234));
  ASSERT_TRUE(remote.crash());
  EXPECT_FALSE(remote.serving());
  // State 3 is the 0x1234 set before the crash, and state 4 is the DOWN that the library reports
  // for the lost connection.
  ASSERT_TRUE(rec.wait_for(4));
  EXPECT_EQ(rec.states().back(), SERVREG_STATE_DOWN) << "the loss is reported";
  EXPECT_EQ(remote.listeners(kService), 0u);
  // The DOWN heard above came from the library. The kit's stored state is untouched by the crash
  // and is what come_back would serve.
  EXPECT_EQ(remote.state(kService), 0x1234u);

  ASSERT_TRUE(remote.set_state(kService, SERVREG_STATE_UP)) << "stored while down";
  ASSERT_TRUE(remote.come_back());
  // State 5 is the stored UP, which reaches the callback through the library's own new
  // registration; the test never registers the handle again.
  ASSERT_TRUE(rec.wait_for(5));
  EXPECT_EQ(rec.states().back(), SERVREG_STATE_UP) << "registered again by the library";
  // The first registration and the one made during recovery, so the log has entries from both
  // lives before its two ends are compared.
  ASSERT_TRUE(remote.wait_for(What::kRegister, kService, 2));
  const std::vector<vesk::testing::Seen> seen = remote.seen();
  EXPECT_EQ(seen.front().life, 1u);
  EXPECT_EQ(seen.back().life, 2u);
  EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
}

TEST(RemoteSide, HangTakesRequestsAndAnswersThemAtResume) {
  RemoteSide remote(options(nullptr));
  StateRecorder rec;
  vesk_handle* h = alloc(&rec);
  ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);
  ASSERT_TRUE(remote.hang());
  EXPECT_TRUE(remote.hung());
  EXPECT_EQ(remote.listeners(kService), 1u) << "what it had when it hung";
  // The call succeeds although the process is stopped: the change is kept and announced only after
  // resume.
  ASSERT_TRUE(remote.set_state(kService, SERVREG_STATE_DOWN));
  StateRecorder late;
  vesk_handle* waiting = alloc(&late);
  EXPECT_EQ(vesk_register(waiting, nullptr), VESK_FRAMEWORK_ERROR) << "no answer in time";
  EXPECT_TRUE(rec.states().empty()) << "nothing announced while hung";
  ASSERT_TRUE(remote.resume());
  ASSERT_TRUE(rec.wait_for(1));
  EXPECT_EQ(rec.states(), std::vector<uint32_t>{SERVREG_STATE_DOWN});
  EXPECT_TRUE(remote.wait_until_acknowledged());
  EXPECT_EQ(vesk_register(waiting, nullptr), VESK_SUCCESS);
  // One from the first handle, the one that timed out but stayed in the socket until resume, and
  // the retry on the same handle.
  EXPECT_EQ(remote.count(What::kRegister, kService), 3u) << "the one that timed out as well";
  EXPECT_EQ(vesk_free(waiting), VESK_SUCCESS);
  EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
}

// A process's state letter from /proc (R, S, T, ...), or '?'.
char state_of(pid_t pid) {
  // The process may be gone by now, in which case the open fails and the caller gets '?'.
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return '?';
  char state = '?';
  // pid (comm) state: comm is a program name without blanks or parentheses here.
  if (std::fscanf(f, "%*d %*s %c", &state) != 1) state = '?';
  std::fclose(f);
  return state;
}

// The children of this process, from /proc: the remote side's process among them.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    FILE* f = std::fopen(("/proc/" + std::string(e->d_name) + "/stat").c_str(), "r");
    if (f == nullptr) continue;
    int pid = 0, ppid = 0;
    char state = 0;
    // All three fields must parse and the parent must be this process. That drops entries that are
    // not processes: "." leads to /proc/stat, which does not begin with a number, and "self" is
    // this process, whose parent is another.
    if (std::fscanf(f, "%d %*s %c %d", &pid, &state, &ppid) == 3 && ppid == getpid()) {
      out.push_back(pid);
    }
    std::fclose(f);
  }
  closedir(d);
  return out;
}

// A register request for kService on a connection of its own, written straight to the
// service's socket, so that it is there before anything else happens; -1 when it cannot be.
int send_raw_register(const std::string& dir) {
  // A SOCK_SEQPACKET socket keeps message boundaries, so the single send below arrives as one
  // request. On success the caller owns the descriptor and closes it.
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/zarn-42-1-%u", dir.c_str(), kInstance);
  // Enable 1 and the name, after the header: request, transaction 1, message 0x20, length.
  std::vector<uint8_t> payload = {
      0x01, 0x01, 0x00, 0x01, 0x02, static_cast<uint8_t>(kService.size()), 0x00};
  payload.insert(payload.end(), kService.begin(), kService.end());
  std::vector<uint8_t> f = {
      0x00, 0x00, 0x01, 0x00, 0x20, 0x00, static_cast<uint8_t>(payload.size()), 0x00};
  // For the 12-character service name the payload is 7 + 12 = 19 bytes, and with the 8-byte header
  // 27 bytes are sent.
  f.insert(f.end(), payload.begin(), payload.end());
  // The kernel completes the connect and queues the message even while the serving process is
  // stopped. MSG_NOSIGNAL turns a closed peer into an error return where SIGPIPE would end the
  // test program.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      send(fd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// A SIGCONT from another program ends no hang: the process stops again, nothing is answered
// meanwhile, what the test asked while hung waits for resume, and the kit's own resume works.
TEST(RemoteSide, HangOutlastsAContinueFromElsewhere) {
  RemoteSide remote(options(nullptr));
  StateRecorder rec;
  vesk_handle* h = alloc(&rec);
  ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);
  ASSERT_TRUE(remote.hang());
  // Two kinds of work are left pending before the stray signal, a change asked through the kit and
  // a request in the socket, so that either would show if the process ran on.
  ASSERT_TRUE(remote.set_state(kService, SERVREG_STATE_DOWN));
  const int raw = send_raw_register(remote.runtime_dir());
  ASSERT_GE(raw, 0) << std::strerror(errno);
  const std::vector<pid_t> kids = children();
  // With exactly one child, it must be the remote side's process, and the signal below cannot hit
  // another.
  ASSERT_EQ(kids.size(), 1u);
  const pid_t kid = kids[0];
  ASSERT_EQ(kill(kid, SIGCONT), 0);  // as a stray signal from another program would
  // Its next stop, as this process (its parent) is told of it; the bound only ends a failure.
  std::promise<int> stop;
  std::future<int> stopped = stop.get_future();
  // waitpid has no time limit, so it blocks on a thread of its own while the test waits on the
  // future with a bound. WUNTRACED makes it return for a stop as well as for an exit.
  std::thread waiter([&stop, kid] {
    int status = 0;
    stop.set_value(waitpid(kid, &status, WUNTRACED) == kid ? status : -1);
  });
  if (stopped.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "not stopped again after 30 s; its state in /proc: " << state_of(kid);
    // Killing the child makes waitpid return, so the join below cannot block for ever. The status
    // is then a termination, and the WIFSTOPPED assertion ends the test.
    kill(kid, SIGKILL);
  }
  waiter.join();
  const int status = stopped.get();
  ASSERT_TRUE(status != -1 && WIFSTOPPED(status)) << "wait status " << status;
  EXPECT_TRUE(remote.hung());
  pollfd answer{raw, POLLIN, 0};
  // A zero timeout asks without waiting. That is enough because the process is known to be stopped
  // again, so no answer can still be on its way.
  EXPECT_EQ(poll(&answer, 1, 0), 0) << "the request waiting in its socket was answered";
  EXPECT_TRUE(rec.states().empty()) << "the change set while hung waited for resume";
  ASSERT_TRUE(remote.resume()) << "and the kit's own resume still works";
  EXPECT_EQ(poll(&answer, 1, 30000), 1) << "the waiting request is answered after resume";
  close(raw);
  ASSERT_TRUE(rec.wait_for(1));
  EXPECT_EQ(rec.states(), std::vector<uint32_t>{SERVREG_STATE_DOWN});
  EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
}

TEST(RemoteSide, ProgramsTheTestStartsFindItGivenItsDirectory) {
  RemoteSide remote(options(nullptr));
  // The assignment in front of the command sets the variable for that one program only; the test's
  // own environment stays as it is.
  const std::string command = "ZARN_RUNTIME_DIR=" + remote.runtime_dir() + " " +
                              std::string(VESK_WATCH_BIN) + " --once --instance " +
                              std::to_string(kInstance) + " " + kService;
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof(buf), p) != nullptr) out += buf;
  // The output has been read to its end first, so the program cannot block on a full pipe while
  // pclose waits for it. Zero means a normal exit with code 0.
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_NE(out.find("UP"), std::string::npos) << out;
  EXPECT_EQ(remote.count(What::kRegister, kService), 1u);
}

TEST(RemoteSide, WaitsFailWithWhatTheySaw) {
  Failures failures;
  vesk::testing::Options o = options(&failures);
  // Each of the three waits has to run out, so the limit is short, and its value appears in the
  // expected messages as "after 200 ms".
  o.wait_limit = std::chrono::milliseconds(200);  // reached by every case here
  RemoteSide remote(o);
  Gate gate;
  vesk_handle* h = vesk_alloc(kService.c_str(), "kit", kInstance, Gate::callback, &gate);
  ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);
  ASSERT_TRUE(remote.set_state(kService, SERVREG_STATE_DOWN));
  // From here on the DOWN indication sits in the callback unacknowledged, which the last case
  // needs in order to find exactly one.
  gate.wait_entered();

  struct Case {
    const char* why;
    bool (*wait)(RemoteSide&);
    std::string message;
  };
  // The figures follow from the setup: one handle is registered where two are wanted, no restart
  // was asked for, and one indication is held in the gate.
  const Case cases[] = {
      {"listeners", [](RemoteSide& r) { return r.wait_for_listeners(kService, 2); },
       "wait_for_listeners(\"kit/audio_pd\", 2): the service has 1 after 200 ms"},
      {"events", [](RemoteSide& r) { return r.wait_for(What::kRestart, kService, 1); },
       "wait_for(restart for \"kit/audio_pd\", 1): 0 seen after 200 ms"},
      {"acknowledgements", [](RemoteSide& r) { return r.wait_until_acknowledged(); },
       "wait_until_acknowledged: 1 indications unacknowledged after 200 ms; the oldest: "
       "\"kit/audio_pd\" on connection 1 (transaction 1, DOWN)"},
  };
  // Whom the remote side serves, for a test whose handle waits on another instance.
  const std::string served =
      "; it serves instance " + std::to_string(kInstance) + " only, in " + remote.runtime_dir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(c.wait(remote));
    const std::vector<Failure> got = failures.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, "vesk::testing: " + c.message + served);
    EXPECT_STREQ(got[0].file, __FILE__) << "the caller's place";
  }

  // The gate opens before the handle is freed, so the callback can return while both the handle
  // and the gate still exist.
  gate.release();
  EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
}

TEST(RemoteSide, VerbsOutOfTurnAreRefused) {
  Failures failures;
  RemoteSide remote(options(&failures, false));
  struct Case {
    const char* why;
    bool (*verb)(RemoteSide&);
    bool ok;
    std::string message;  // of the failure, when there is one
  };
  // The rows share one remote side and must stay in this order, since each starts in the phase the
  // previous one left: down, serving after come_back, hung after hang, and down again after the
  // crash.
  const Case cases[] = {
      {"crash while down", [](RemoteSide& r) { return r.crash(); }, false,
       "crash: the remote side is not serving"},
      {"hang while down", [](RemoteSide& r) { return r.hang(); }, false,
       "hang: the remote side is down"},
      {"resume while down", [](RemoteSide& r) { return r.resume(); }, false,
       "resume: the remote side is not hung"},
      {"first come back", [](RemoteSide& r) { return r.come_back(); }, true, ""},
      {"come back while serving", [](RemoteSide& r) { return r.come_back(); }, false,
       "come_back: the remote side is serving already"},
      {"hang", [](RemoteSide& r) { return r.hang(); }, true, ""},
      {"hang twice", [](RemoteSide& r) { return r.hang(); }, false,
       "hang: the remote side is hung already"},
      {"crash while hung", [](RemoteSide& r) { return r.crash(); }, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.verb(remote), c.ok);
    const std::vector<Failure> got = failures.take();
    if (c.ok) {
      // The message is only evaluated when the check fails, so front() is not called on an empty
      // vector.
      EXPECT_TRUE(got.empty()) << got.front().message;
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].message, "vesk::testing: " + c.message);
    }
  }
  Failures second_failures;
  // The first remote side is down by now but still in scope, and that alone is enough to refuse a
  // second.
  RemoteSide second(options(&second_failures));
  EXPECT_FALSE(second.set_state(kService, SERVREG_STATE_DOWN));
  const std::vector<Failure> got = second_failures.take();
  // The constructor and the refused set_state together report one failure, not one each.
  ASSERT_EQ(got.size(), 1u) << "one at a time in a process";
  EXPECT_NE(got[0].message.find("another RemoteSide is alive"), std::string::npos);
}

TEST(RemoteSide, ServesSeveralTestThreadsAtOnce) {
  RemoteSide remote(options(nullptr));
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&remote, t] {
      // A service for each thread, such as kit/audio_pd/0, keeps the counts and listeners of the
      // threads apart. These names are not in options(), so they are served without being listed
      // there.
      const std::string service = kService + "/" + std::to_string(t);
      StateRecorder rec;
      vesk_handle* h = alloc(&rec, service);
      // A failed ASSERT inside the lambda leaves only this thread's function; the other threads
      // and the joins go on.
      ASSERT_EQ(vesk_register(h, nullptr), VESK_SUCCESS);
      EXPECT_TRUE(remote.wait_for_listeners(service, 1));
      for (uint32_t s = 1; s <= 20; ++s) EXPECT_TRUE(remote.set_state(service, s));
      EXPECT_TRUE(rec.wait_for(20));
      EXPECT_TRUE(remote.wait_until_acknowledged());
      EXPECT_EQ(remote.count(What::kIndication, service), 20u);
      EXPECT_EQ(vesk_free(h), VESK_SUCCESS);
      EXPECT_TRUE(remote.wait_for_listeners(service, 0));
    });
  }
  for (std::thread& t : threads) t.join();
  // Each thread has waited for its acknowledgements before ending, so the total is complete here:
  // 20 states for 4 threads make 80.
  EXPECT_EQ(remote.count(What::kAck), 20u * kThreads);
}

}  // namespace
