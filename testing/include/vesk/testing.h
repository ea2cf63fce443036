/* SPDX-License-Identifier: Apache-2.0 */
/* vesk/testing.h: the remote side of libvesk, scripted from a test on the host.
 *
 * A RemoteSide plays the remote processor for the test's process: it makes a private runtime
 * directory, points libvesk in this process at it (through the host stand-in of the framework,
 * not the environment, which it never changes), and runs the notifier service in a process of
 * its own, serving one instance (Options::instance) with the named services in the states given.
 * A program that the test starts finds the remote side when it is given
 * ZARN_RUNTIME_DIR=runtime_dir() in its environment. The test then drives it: announces state
 * changes, sets the restart policy, crashes the remote side (its process killed, every connection
 * lost) and brings it back, hangs it (the process stopped: connections and requests are taken but
 * never answered) and resumes it, and reads what the service saw. Destroying it ends the process
 * and removes the directory, also when the test has failed.
 *
 * Waits. Every wait is woken by what the remote side does and ends at the first moment its
 * condition holds; the wait limit (Options::wait_limit) is only reached when the test fails.
 *
 * Failures. A verb that cannot do what it says, and a wait that reaches its limit, return false
 * and report a Failure, with the caller's file and line and a message that says what was
 * expected and what was seen, to Options::on_failure (by default, a line on standard error), on
 * the thread that called the verb. With GoogleTest, VESK_TESTING_GTEST_FAILURES makes each one a
 * failure of the running test, reported once: stop the test at a failed verb with
 * VESK_TESTING_ASSERT(remote.crash()), not ASSERT_TRUE, which would report it a second time. A
 * wait's failure names the instance the remote side serves and its directory.
 *
 * Threads. Every method may be called from any thread, from several at once, except the
 * constructor and the destructor; the lifecycle verbs (crash, come_back, hang, resume) run one
 * at a time. Every connect that libvesk begins while the RemoteSide lives goes to it, also that
 * of a handle allocated before; once it is destroyed, connects go where the environment says
 * again, and one still under way fails (its directory is gone), so it never reaches a later
 * RemoteSide. One RemoteSide lives in a process at a time.
 *
 * The remote side's program is found next to this library (vesk/vesk-testing-remote). When the
 * environment names an emulator in VESK_TEST_EMULATOR (a cross build's tests), the program is
 * started through it. */
#ifndef VESK_TESTING_H
#define VESK_TESTING_H

#include <vesk.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#define VESK_TESTING_EXPORT __attribute__((visibility("default")))

/* The Options::on_failure of a GoogleTest test: each failure is a non-fatal failure of the
 * running test at the caller's line. Include <gtest/gtest.h> where it is used. */
#define VESK_TESTING_GTEST_FAILURES \
  [](const ::vesk::testing::Failure& f) { ADD_FAILURE_AT(f.file, f.line) << f.message; }

/* Returns from the running test (or any function returning void) when the verb fails, as
 * ASSERT_TRUE does, but adds no report of its own: with VESK_TESTING_GTEST_FAILURES the kit has
 * reported the failure already. */
#define VESK_TESTING_ASSERT(verb) \
  switch (0)                      \
  case 0:                         \
  default:                        \
    if (verb) {                   \
    } else                        \
      return

namespace vesk {
namespace testing {

/* The caller's place in its source, filled in by default at each call. */
struct Where {
  Where(const char* file_in = __builtin_FILE(), int line_in = __builtin_LINE())
      : file(file_in), line(line_in) {}
  const char* file;
  int line;
};

struct Failure {
  const char* file;
  int line;
  std::string message;
};
using FailureHandler = std::function<void(const Failure&)>;

/* The reasons a remote side gives when it refuses a restart, by their numbers on the wire. */
enum class Refusal : uint32_t { kInvalid = 9, kDisabled = 69 };

struct Options {
  /* The services and their states when the remote side first serves. A service that is not
   * named is served too, in SERVREG_STATE_UNINIT. */
  std::vector<std::pair<std::string, uint32_t>> services;
  /* The one instance of the notifier service that the remote side serves (vesk_alloc's
   * instance): a handle of any other instance does not reach it. */
  uint32_t instance = 1;
  /* false: the remote side is absent until come_back(), as a remote processor that boots after
   * the client; registering then fails with VESK_FRAMEWORK_ERROR. */
  bool serving = true;
  /* How long any wait or answer may take before the test fails (at most a day). */
  std::chrono::milliseconds wait_limit{30000};
  FailureHandler on_failure;
};

/* What the service saw or did, in the order it happened. */
enum class What {
  kConnected,    /* a client connected */
  kDisconnected, /* a client closed its connection (not reported for those a crash cut) */
  kRegister,     /* a register request, enable 1, answered with the state */
  kDeregister,   /* a register request, enable 0 */
  kQueryState,   /* a query-state request, answered with the state */
  kAck,          /* an acknowledgement; matched tells whether it acknowledged an indication */
  kRestart,      /* a restart request: result 0 accepted, else refused with error 69 or 9 */
  kMalformed,    /* a request refused with result 1 and error 1: it did not decode or make sense */
  kIndication,   /* a state change sent to one listener (status 0), or not sent */
  kOther,
};
VESK_TESTING_EXPORT const char* what_name(What what) noexcept;

struct Seen {
  What what = What::kOther;
  uint32_t life = 0;           /* 1 while first served, 2 after the first come_back(), ... */
  uint32_t conn = 0;           /* the connection, numbered from 1 in each life */
  std::string service;         /* the service the request or indication named */
  uint32_t state = 0;          /* the state answered, announced or acknowledged */
  bool state_valid = false;    /* whether the answer or indication carried the state */
  uint16_t transaction_id = 0; /* of an indication, or of the one an acknowledgement names */
  bool matched = false;        /* an acknowledgement that matched an unacknowledged one */
  uint32_t result = 0;         /* the answer's common response */
  uint32_t error = 0;
  int32_t status = 0; /* 0, or why an indication or an answer could not be sent */
};

class VESK_TESTING_EXPORT RemoteSide {
 public:
  /* Makes the runtime directory, points libvesk in this process at it and, with
   * options.serving, starts serving.
   * A failure to start is reported, and every verb fails afterwards. */
  explicit RemoteSide(Options options, Where where = Where());
  /* Ends the remote side's process (hung or not) and waits for it, removes the directory and
   * points libvesk back at the environment's. A process that ended of itself with an error is
   * reported. */
  ~RemoteSide();
  RemoteSide(const RemoteSide&) = delete;
  RemoteSide& operator=(const RemoteSide&) = delete;

  const std::string& runtime_dir() const;
  uint32_t instance() const;
  bool serving() const; /* true from the start or come_back() to crash(), hung or not */
  bool hung() const;

  /* Stores the state and announces it to every listener of the service, each indication with a
   * fresh transaction id, also when the state does not change. Returns once it has been sent.
   * While the remote side is down it is only stored, for come_back(); while it is hung it is
   * announced at resume(). */
  bool set_state(const std::string& service, uint32_t state, Where where = Where());
  /* false: register and query answers for the service leave the optional state out (libvesk
   * then reports SERVREG_STATE_UNINIT). */
  bool set_state_reported(const std::string& service, bool reported, Where where = Where());
  /* Restart requests for the service are accepted: it goes down at once and up again after
   * down_for, both announced. The delay is the remote side's, for every accepting service: the
   * last call sets it. This is the policy of every service until set otherwise. */
  bool accept_restarts(const std::string& service,
                       std::chrono::milliseconds down_for = std::chrono::milliseconds(500),
                       Where where = Where());
  /* Restart requests for the service are refused with result 1 and the given error; libvesk's
   * vesk_restart_pd then returns VESK_FAILURE. */
  bool refuse_restarts(const std::string& service, Refusal why, Where where = Where());

  /* Waits until the service has exactly n listeners. */
  bool wait_for_listeners(const std::string& service, size_t n, Where where = Where());
  /* Waits until no indication waits for its acknowledgement. It fails when one is lost
   * instead: its connection closed, or the remote side crashed. While the remote side is down
   * nothing waits. */
  bool wait_until_acknowledged(Where where = Where());
  /* Waits until the service has seen at least n events of this kind for this service (any
   * service when empty), across every life. */
  bool wait_for(What what, const std::string& service, size_t n, Where where = Where());

  /* Kills the remote side's process: every connection is lost at once, as when the remote
   * processor crashes, and no listener is left. States and policies are kept for come_back(). */
  bool crash(Where where = Where());
  /* Starts the remote side again (or for the first time, without options.serving) with every
   * service in the state it had when it crashed, or was set to since. Returns once it serves. */
  bool come_back(Where where = Where());
  /* Stops the remote side's process, as SIGSTOP does: clients still connect and send, but
   * nothing is answered, acknowledged or announced until resume(). A SIGCONT from anywhere else
   * does not end the hang: the service answers nothing in the moment before the kit stops the
   * process again, and what the test asked meanwhile still waits for resume(). */
  bool hang(Where where = Where());
  /* Continues a hung remote side; it answers what came while it was stopped, in order, and
   * returns once what the test asked meanwhile has been done. */
  bool resume(Where where = Where());

  /* Listeners of the service now (what it had when it hung, while hung; 0 while down). */
  size_t listeners(const std::string& service, Where where = Where()) const;
  /* The state the service is in (or will come back in). */
  uint32_t state(const std::string& service, Where where = Where()) const;
  /* Everything the service saw and did so far, in order, across every life; everything that a
   * verb caused is in it once the verb has returned. */
  std::vector<Seen> seen(Where where = Where()) const;
  /* How many of seen() are of this kind, for this service (any when empty). */
  size_t count(What what, const std::string& service = std::string(), Where where = Where()) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing
}  // namespace vesk

#endif /* VESK_TESTING_H */
