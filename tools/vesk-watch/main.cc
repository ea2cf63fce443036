// SPDX-License-Identifier: Apache-2.0
// vesk-watch: follows the state of one service from a shell, through the public interface of
// libvesk alone. The only other calls are property_set and property_get, for --debug.
//
// The library's calls can take seconds (a connect waits up to its time-out for a service that
// is not there), so each runs on a thread of its own while the main thread waits in its loop
// (loop.h) for the call, for SIGINT or SIGTERM, and for standard output to close. After a
// signal the call has Loop::kStopGrace to finish; the program then dies by the signal whether
// the call is done or not, and standard error says when it was not.
#include <cutils/properties.h>
#include <dlfcn.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cli.h"
#include "escape.h"
#include "json_line.h"
#include "loop.h"
#include "timestamp.h"
#include "vesk.h"
#include "vesk/follow.h"

#ifndef VESK_VERSION
#define VESK_VERSION "unknown"
#endif

namespace {

using vesk_watch::Clock;
using vesk_watch::loop;

// The exit statuses, as the table in kUsage gives them.
constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitDown = 3;
constexpr int kExitOtherState = 4;
constexpr int kExitUnreachable = 5;
constexpr int kExitNoAnswer = 6;
constexpr int kExitNoHandle = 7;
constexpr int kExitOutputClosed = 8;
// 9 was a signal before the call under way was done; such a signal now ends the program by
// that signal, as any other does.

// The longest service name a handle holds (its field has room for a terminator too).
constexpr size_t kMaxServiceName = 63;

// The pause between two registrations of --wait.
constexpr auto kWaitRetry = std::chrono::seconds(1);

const char kDebugProperty[] = "persist.vendor.tarrow_debug";

const char kUsage[] =
    "Usage: vesk-watch [OPTIONS] SERVICE...\n"
    "Follows the state of SERVICE through libvesk: registers as a listener, prints the\n"
    "current state, then one line for every state the library reports (the changes the\n"
    "service announces, and the down and up of a recovery after the remote side was lost),\n"
    "until SIGINT or SIGTERM: the program deregisters, then dies by that signal, as shells\n"
    "and supervisors expect (Ctrl-C also stops a shell loop around it). A signal ends it\n"
    "within 0.1 s also while a registration, a restart request or the deregistration is\n"
    "under way (standard error says when the call was not done). A closed standard output\n"
    "(the reader of a pipe has gone, a terminal hung up) is noticed at once, also while no\n"
    "state changes: the state being printed is still acknowledged, then the program\n"
    "deregisters and ends.\n"
    "\n"
    "Options:\n"
    "  -c, --client NAME   the client name given to the library (default vesk-watch)\n"
    "  -i, --instance N    the service instance id (default 1): decimal, or hexadecimal\n"
    "                      after 0x\n"
    "  -1, --once          print the current state and exit; the exit status tells the\n"
    "                      state, as systemctl is-active does\n"
    "  -w, --wait          while the service cannot be reached, register again once a\n"
    "                      second (saying so once on standard error) instead of failing\n"
    "  -r, --restart       ask for a restart of the service's protection domain and exit;\n"
    "                      the exit status tells how it went\n"
    "  -q, --quiet         with --once or --restart: print nothing on standard output, the\n"
    "                      exit status alone tells (errors still go to standard error)\n"
    "  -j, --json          print one JSON object a line instead of text\n"
#if defined(__ANDROID__)
    "  -d, --debug         use the library's debug log lines (logcat -s vesk). The property\n"
    "                      persist.vendor.tarrow_debug that switches them on is device-wide\n"
    "                      and kept across reboots, so this changes no property: it goes on\n"
    "                      when the property is already true, and else refuses with status\n"
    "                      2, naming the setprop commands\n"
#else
    "  -d, --debug         switch the library's debug log lines on for this process: it\n"
    "                      sets the property persist.vendor.tarrow_debug in the property\n"
    "                      stand-in of this process alone; the lines go to standard error\n"
#endif
    "      --no-color      no colours, even on a terminal (NO_COLOR in the environment\n"
    "                      does the same)\n"
    "  -h, --help          print this help and exit\n"
    "  -V, --version       print the version and exit\n"
    "\n"
    "Text lines are the time (UTC, ISO 8601 with microseconds, as vesk-sim prints it), the\n"
    "service, the state and its value, and the event; on a terminal the state is coloured\n"
    "(UP green, DOWN red, UNINIT yellow). The service name is printed as vesk-sim prints\n"
    "names: the characters ! to ~ as they are, a backslash doubled, any other byte (a\n"
    "blank, a control character, a byte past ASCII) as \\xHH. A JSON line has the members\n"
    "  time      UTC, ISO 8601 with microseconds\n"
    "  time_us   the same time in microseconds since the epoch\n"
    "  service   the service name (JSON escapes; a byte that is not UTF-8 shows as U+FFFD)\n"
    "  instance  the instance id\n"
    "  client    the client name\n"
    "  state     UP, DOWN, UNINIT or OTHER (not in restart lines)\n"
    "  value     the state as a number (not in restart lines)\n"
    "  event     current (the state the registration answered), change (a state the\n"
    "            library reported), stopped (the last state, at the end), restart (with a\n"
    "            member result: accepted, refused or no-answer)\n"
    "vesk-sim --json gives the members that mean the same thing the same names.\n"
    "\n"
    "States: UP 0x1fffffff, DOWN 0x0fffffff, UNINIT 0x7fffffff (also: no state reported).\n"
    "\n"
    "Several services (SERVICE SERVICE...) are followed at once through libvesk_follow, all\n"
    "on the instance of -i, in the same loop: each line names its service; a service that\n"
    "cannot be reached yet prints one line with the event unreachable and is registered\n"
    "again once a second, as --wait does for one; JSON lines add the member downs (the down\n"
    "reports heard for the service so far) and name the client vesk-follow. --restart and\n"
    "--client take one service. --once waits for every service's first line and exits with\n"
    "the worst: 5 when one cannot be reached, else 3 when one is DOWN, else 4 when one is\n"
    "UNINIT or in another state, else 0 (every one UP).\n"
    "\n"
    "Exit status:\n"
    "  0    --once: the service is UP; --restart: the service accepted the restart\n"
    "  1    --restart: the service refused the restart\n"
    "  2    usage error\n"
    "  3    --once: the service is DOWN\n"
    "  4    --once: the service is UNINIT or in another state\n"
    "  5    the registration failed: the service could not be reached\n"
    "  6    --restart: no answer; the request may have been sent without an answer within\n"
    "       the time-out, so the restart may still happen\n"
    "  7    no handle: the library refused to create one (a service name over 63\n"
    "       characters), or the program could not set up its loop\n"
    "  8    the standard output was closed: watching ended, deregistered (with --wait,\n"
    "       before the service could be reached: nothing was registered)\n"
    "  9    no longer used; it was a signal that came before the call under way was done,\n"
    "       which now ends the program by the signal like any other (130 or 143)\n"
    "  130  SIGINT: the program died by the signal (a shell shows 128+2) after\n"
    "       deregistering, or, when standard error says so, before the call under way was\n"
    "       done: a registration (nothing is registered), a restart request (its outcome\n"
    "       is unknown) or the deregistration (the connection closes as the program ends,\n"
    "       which ends the registration too); also with --once, --wait and --restart\n"
    "  143  SIGTERM: the same (128+15)\n"
    "\n"
#if defined(__ANDROID__)
    "The service is reached through the platform's zarn framework; the library's log lines\n"
    "are in logcat -s vesk.\n";
#else
    "The service is found in the zarn runtime directory (ZARN_RUNTIME_DIR, else\n"
    "/tmp/zarn-<uid>).\n";
#endif

struct Options {
  std::string service;
  std::string client = "vesk-watch";
  uint32_t instance = 1;
  bool once = false;
  bool wait = false;
  bool restart = false;
  bool json = false;
  bool quiet = false;
  bool debug = false;
  bool color = true;
};

Options g_opt;
// Every SERVICE given; g_opt.service is the first. Several are followed through libvesk_follow.
std::vector<std::string> g_services;
bool g_color = false;
// The client name of the lines: the follower's with several services.
const char kFollowerClient[] = "vesk-follow";

// Guards standard output and the last state; held while a line is written.
std::mutex g_out_mu;
uint32_t g_last_state = SERVREG_STATE_UNINIT;

const char* state_color(uint32_t state) {
  switch (state) {
    case SERVREG_STATE_UP:
      return "\033[1;32m";
    case SERVREG_STATE_DOWN:
      return "\033[1;31m";
    case SERVREG_STATE_UNINIT:
      return "\033[1;33m";
    default:
      return "\033[1;35m";
  }
}

// Writes one line; false once the output is closed (SIGPIPE is ignored, so a write to a pipe
// nobody reads fails with EPIPE instead of ending the program). A failure tells the loop.
bool write_line(const std::string& line) {
  const bool ok = std::fputs(line.c_str(), stdout) >= 0 && std::fputc('\n', stdout) != EOF &&
                  std::fflush(stdout) == 0;
  if (!ok) {
    std::clearerr(stdout);
    loop().output_failed();
  }
  return ok;
}

vesk_tools::JsonLine json_line(const char* event, const std::string& service = g_opt.service) {
  vesk_tools::JsonLine line(std::chrono::system_clock::now(), event);
  line.str("service", service)
      .num("instance", g_opt.instance)
      .str("client", g_services.size() > 1 ? kFollowerClient : g_opt.client);
  return line;
}

// The time and the service, as a text line begins.
std::string text_start(const std::string& service = g_opt.service) {
  return vesk_tools::utc_stamp(std::chrono::system_clock::now()) + "  " +
         vesk_tools::text_escaped(service) + "  ";
}

// One state line, of g_opt.service or of one of several services, with the downs heard for it
// in JSON when given; the caller holds g_out_mu.
void print_state_locked(const std::string& service, const char* event, uint32_t state,
                        const uint32_t* downs) {
  if (g_opt.quiet) return;
  if (g_opt.json) {
    vesk_tools::JsonLine line = json_line(event, service);
    line.state(state);
    if (downs != nullptr) line.num("downs", *downs);
    write_line(line.text());
    return;
  }
  char value[16];
  std::snprintf(value, sizeof(value), "0x%08x", static_cast<unsigned>(state));
  char name[16];
  std::snprintf(name, sizeof(name), "%-6s", vesk_tools::state_word(state));
  const std::string shown = g_color ? std::string(state_color(state)) + name + "\033[0m" : name;
  write_line(text_start(service) + shown + " " + value + "  " + event);
}

void print_state_locked(const char* event, uint32_t state) {
  print_state_locked(g_opt.service, event, state, nullptr);
}

void print_restart(const char* result) {
  if (g_opt.quiet) return;
  std::lock_guard<std::mutex> lock(g_out_mu);
  if (g_opt.json) {
    write_line(json_line("restart").str("result", result).text());
  } else {
    write_line(text_start() + "restart " + result);
  }
}

// Runs on a thread of the framework or of the library's recovery. It returns also when the
// output is closed, so that the library acknowledges the change all the same.
void on_state(void* /*cb_data*/, uint32_t state) {
  std::lock_guard<std::mutex> lock(g_out_mu);
  g_last_state = state;
  print_state_locked("change", state);
}

// A signal came before the call under way was done: says so and ends by the signal.
[[noreturn]] void stopped_during(const std::string& what) {
  std::fprintf(stderr, "vesk-watch: stopped %s\n", what.c_str());
  loop().die_by_signal();
}

// The service name as messages on standard error show it.
std::string shown_service() { return vesk_tools::text_escaped(g_opt.service); }

int usage_error(const std::string& message) {
  return vesk_tools::usage_error("vesk-watch", message, kExitUsage);
}

// The option that getopt_long just refused, as the user wrote it: a long option by its name
// (without any "=value"), a short one by its letter, also inside a group such as -1x.
std::string refused_option(char** argv, int index) {
  const char* arg = index > 0 ? argv[index - 1] : "";
  if (std::strncmp(arg, "--", 2) == 0) return std::string(arg, std::strcspn(arg, "="));
  return std::string("-") + static_cast<char>(optopt);
}

bool g_client_given = false;

// Parses the command line into g_opt; returns -1 to go on, else the exit status.
int parse_options(int argc, char** argv) {
  enum { kOptNoColor = 1000 };
  const option options[] = {
      {"client", required_argument, nullptr, 'c'},
      {"instance", required_argument, nullptr, 'i'},
      {"once", no_argument, nullptr, '1'},
      {"wait", no_argument, nullptr, 'w'},
      {"restart", no_argument, nullptr, 'r'},
      {"quiet", no_argument, nullptr, 'q'},
      {"json", no_argument, nullptr, 'j'},
      {"debug", no_argument, nullptr, 'd'},
      {"no-color", no_argument, nullptr, kOptNoColor},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  for (;;) {
    // A refused short option inside a group leaves optind on that group, a refused last one
    // moves it past: the refused argument is told apart by where optind was before.
    const int before = optind;
    const int opt = getopt_long(argc, argv, ":c:i:1wrqjdhV", options, nullptr);
    if (opt == -1) break;
    const int index = optind > before ? optind : before + 1;
    switch (opt) {
      case 'c':
        g_opt.client = optarg;
        g_client_given = true;
        break;
      case 'i':
        if (!vesk_tools::parse_u32(optarg, &g_opt.instance)) {
          return usage_error(std::string("bad instance id: ") + optarg);
        }
        break;
      case '1':
        g_opt.once = true;
        break;
      case 'w':
        g_opt.wait = true;
        break;
      case 'r':
        g_opt.restart = true;
        break;
      case 'q':
        g_opt.quiet = true;
        break;
      case 'j':
        g_opt.json = true;
        break;
      case 'd':
        g_opt.debug = true;
        break;
      case kOptNoColor:
        g_opt.color = false;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        return kExitOk;
      case 'V':
        std::printf("vesk-watch %s\n", VESK_VERSION);
        return kExitOk;
      case ':':
        return usage_error("option " + refused_option(argv, index) + " needs a value");
      default: {
        const std::string name = refused_option(argv, index);
        const char* arg = argv[index - 1];
        if (std::strncmp(arg, "--", 2) == 0 && std::strchr(arg, '=') != nullptr && optopt != 0) {
          return usage_error("option " + name + " takes no value");
        }
        return usage_error("unknown option " + name);
      }
    }
  }
  if (optind == argc) return usage_error("no SERVICE given");
  g_services.assign(argv + optind, argv + argc);
  g_opt.service = g_services.front();
  for (size_t i = 0; i < g_services.size(); ++i) {
    if (g_services[i].empty()) return usage_error("a SERVICE name is empty");
    for (size_t j = 0; j < i; ++j) {
      if (g_services[j] == g_services[i]) {
        return usage_error("the SERVICE " + vesk_tools::text_escaped(g_services[i]) +
                           " is given twice");
      }
    }
  }
  if (g_services.size() > 1 && g_opt.restart) return usage_error("--restart takes one SERVICE");
  if (g_services.size() > 1 && g_client_given) {
    return usage_error("--client takes one SERVICE: several are followed as vesk-follow");
  }
  if (g_opt.once && g_opt.restart) return usage_error("--once and --restart exclude each other");
  if (g_opt.wait && g_opt.restart) return usage_error("--wait and --restart exclude each other");
  if (g_opt.quiet && !g_opt.once && !g_opt.restart) {
    return usage_error("--quiet goes with --once or --restart");
  }
  return -1;
}

// --debug. On the host the property stand-in is this process's own table, so setting the
// property there switches on the debug lines of this process alone. On a device the property
// is the system's: device-wide, kept across reboots and read by every later handle of every
// client, and a shell may not be allowed to set it; so the watcher only reads it.
int switch_debug_on() {
#if defined(__ANDROID__)
  char value[PROPERTY_VALUE_MAX] = {};
  property_get(kDebugProperty, value, "");
  if (std::strcmp(value, "true") == 0) {
    std::fprintf(stderr,
                 "vesk-watch: %s is true: the library's debug lines are in logcat -s vesk\n",
                 kDebugProperty);
    return -1;
  }
  std::fprintf(stderr,
               "vesk-watch: --debug changes no property on a device. %s switches debug on for\n"
               "every client's later handles, device-wide and across reboots; to use it, as root:\n"
               "  setprop %s true     (then run vesk-watch again; logcat -s vesk)\n"
               "  setprop %s ''       (afterwards, to switch it off again)\n",
               kDebugProperty, kDebugProperty, kDebugProperty);
  return kExitUsage;
#else
  if (property_set(kDebugProperty, "true") != 0) {
    std::fprintf(stderr, "vesk-watch: cannot set the debug property\n");
  }
  return -1;
#endif
}

const char* status_text(vesk_status status) {
  switch (status) {
    case VESK_SUCCESS:
      return "success";
    case VESK_FAILURE:
      return "refused by the service";
    case VESK_INVALID_HANDLE:
      return "invalid handle";
    case VESK_FRAMEWORK_ERROR:
      return "the service could not be reached";
    default:
      return "unknown status";
  }
}

#if !defined(__ANDROID__)
// Why the framework stand-in cannot connect to the instance, when it is the stand-in: it looks
// once by the same rules as the library's connect. Looked up at run time, so that the watcher
// also runs against a framework that has no such call. Null when there is no reason to give.
const char* connect_refusal() {
  using Probe = int32_t (*)(uint32_t, uint32_t, uint32_t);
  using Text = const char* (*)(int32_t);
  const auto probe = reinterpret_cast<Probe>(dlsym(RTLD_DEFAULT, "zarn_host_probe_instance"));
  const auto text = reinterpret_cast<Text>(dlsym(RTLD_DEFAULT, "zarn_host_error_text"));
  if (probe == nullptr || text == nullptr) return nullptr;
  constexpr uint32_t kServiceId = 0x42, kMajorVersion = 1;  // the notifier service's
  const int32_t rc = probe(kServiceId, kMajorVersion, g_opt.instance);
  return rc == 0 ? nullptr : text(rc);
}
#endif

// What to check when a registration failed. The framework's own rules stay in its
// documentation; the library tells its reason in its debug lines, and on the host the
// framework stand-in tells it to the watcher too.
void explain_register_failure(vesk_status status) {
  std::fprintf(stderr, "vesk-watch: cannot register for %s on instance %u: %s (status %d)\n",
               shown_service().c_str(), static_cast<unsigned>(g_opt.instance), status_text(status),
               static_cast<int>(status));
#if !defined(__ANDROID__)
  const char* reason = status == VESK_FRAMEWORK_ERROR ? connect_refusal() : nullptr;
  if (reason != nullptr) {
    std::fprintf(stderr, "vesk-watch: the framework's reason: %s\n", reason);
    return;
  }
#endif
#if defined(__ANDROID__)
  std::fprintf(stderr,
               "vesk-watch: check that the notifier service runs and serves this instance, and\n"
               "that this process may reach it; with the debug property on, the library logs\n"
               "its reason (vesk-watch --debug says how; logcat -s vesk)\n");
#else
  std::fprintf(stderr,
               "vesk-watch: check that a service (vesk-sim) serves this instance, and that the\n"
               "runtime directory (ZARN_RUNTIME_DIR, else /tmp/zarn-<uid>) and its socket meet\n"
               "the framework's rule for them (README, Tools); --debug shows the library's\n"
               "reason on standard error\n");
#endif
}

int restart(vesk_handle* h) {
  vesk_status status = VESK_FRAMEWORK_ERROR;
  if (!loop().run_call([h, &status] { status = vesk_restart_pd(h); })) {
    stopped_during("while the restart request of " + shown_service() +
                   " was under way: its outcome is unknown");
  }
  vesk_free(h);
  int code = kExitOk;
  switch (status) {
    case VESK_SUCCESS:
      print_restart("accepted");
      break;
    case VESK_FAILURE:
      print_restart("refused");
      code = kExitRefused;
      break;
    default:
      print_restart("no-answer");
      std::fprintf(stderr,
                   "vesk-watch: restart of %s: no answer (status %d): the request may not have\n"
                   "reached the service, or reached it without an answer within the time-out;\n"
                   "the restart may still happen\n",
                   shown_service().c_str(), static_cast<int>(status));
      code = kExitNoAnswer;
      break;
  }
  if (loop().signal() != 0) loop().die_by_signal();
  return code;
}

// Registers, once or (--wait) until the service can be reached; prints the current state.
// Returns -1 when registered, else the exit status.
int register_handle(vesk_handle* h) {
  bool said_waiting = false;
  for (;;) {
    vesk_status status = VESK_FRAMEWORK_ERROR;
    const bool done = loop().run_call([h, &status] {
      // Held across the registration, so that a change reported meanwhile is printed after
      // the current state.
      std::lock_guard<std::mutex> lock(g_out_mu);
      uint32_t state = SERVREG_STATE_UNINIT;
      status = vesk_register(h, &state);
      if (status == VESK_SUCCESS) {
        g_last_state = state;
        print_state_locked("current", state);
      }
    });
    if (!done) stopped_during("before the registration for " + shown_service() + " was done");
    if (status == VESK_SUCCESS) return -1;
    if (!g_opt.wait || status != VESK_FRAMEWORK_ERROR) {
      explain_register_failure(status);
      vesk_free(h);
      if (loop().signal() != 0) loop().die_by_signal();
      return kExitUnreachable;
    }
    if (!said_waiting) {
      std::fprintf(stderr,
                   "vesk-watch: %s on instance %u cannot be reached yet; registering again once "
                   "a second\n",
                   shown_service().c_str(), static_cast<unsigned>(g_opt.instance));
      said_waiting = true;
    }
    loop().wait(Clock::now() + kWaitRetry);
    if (loop().signal() != 0) stopped_during("while waiting for " + shown_service());
    if (loop().output_closed()) {
      vesk_free(h);
      return kExitOutputClosed;
    }
  }
}

int once_status() {
  std::lock_guard<std::mutex> lock(g_out_mu);
  switch (g_last_state) {
    case SERVREG_STATE_UP:
      return kExitOk;
    case SERVREG_STATE_DOWN:
      return kExitDown;
    default:
      return kExitOtherState;
  }
}

// Watches until a signal or a closed output, then deregisters and frees the handle.
int watch(vesk_handle* h) {
  loop().wait();
  // The deregistration goes out before the program ends (vesk_free alone would leave it to
  // the library's thread, which the end cuts short); while the remote side is gone it cannot,
  // and the grace after the signal ends the wait. vesk_free first waits for a callback still
  // running, which the library then acknowledges.
  if (!loop().run_call([h] {
        (void)vesk_deregister(h);
        vesk_free(h);
      })) {
    stopped_during("before the deregistration was done; the connection closes");
  }
  if (loop().signal() == 0) return kExitOutputClosed;
  {
    std::lock_guard<std::mutex> lock(g_out_mu);
    print_state_locked("stopped", g_last_state);
  }
  loop().die_by_signal();
}

// --- Several services, through the follower ---------------------------------------------------

// The services' standing for --once, worst last, and the exit status of each.
int once_rank(const vesk_follow_event& e) {
  if (e.kind == VESK_FOLLOW_UNREACHABLE) return 3;
  if (e.state == SERVREG_STATE_DOWN) return 2;
  return e.state == SERVREG_STATE_UP ? 0 : 1;
}
constexpr int kRankExit[] = {kExitOk, kExitOtherState, kExitDown, kExitUnreachable};

void print_event(const std::string& service, const vesk_follow_event& e, bool first) {
  if (g_opt.quiet) return;
  std::lock_guard<std::mutex> lock(g_out_mu);
  const char* event = e.kind == VESK_FOLLOW_UNREACHABLE ? "unreachable"
                      : first                           ? "current"
                                                        : "change";
  print_state_locked(service, event, e.state, &e.downs);
}

// Follows every service in one follower: the follower's descriptor is one more source of the
// loop, so a signal and a closed output end the watch as they do for one service.
int watch_many() {
  vesk_follower* f = nullptr;
  if (vesk_follow_open(&f) != VESK_FOLLOW_OK) {
    std::fprintf(stderr, "vesk-watch: cannot open a follower\n");
    return kExitNoHandle;
  }
  std::map<int32_t, size_t> index;  // service id -> position in g_services
  for (size_t i = 0; i < g_services.size(); ++i) {
    int32_t id = 0;
    const vesk_follow_status rc = vesk_follow_add(f, g_services[i].c_str(), g_opt.instance, &id);
    if (rc != VESK_FOLLOW_OK) {
      std::fprintf(stderr, "vesk-watch: cannot follow %s: %s\n",
                   vesk_tools::text_escaped(g_services[i]).c_str(),
                   rc == VESK_FOLLOW_EXISTS    ? "it is given twice"
                   : rc == VESK_FOLLOW_INVALID ? "the library refuses the name (over 63 characters)"
                                               : "out of resources");
      vesk_follow_close(f);
      return rc == VESK_FOLLOW_EXISTS ? kExitUsage : kExitNoHandle;
    }
    index[id] = i;
  }
  loop().watch_input(vesk_follow_fd(f));
  std::vector<vesk_follow_event> last(g_services.size());
  std::vector<bool> heard(g_services.size(), false);
  size_t answered = 0;
  while (loop().signal() == 0 && !loop().output_closed()) {
    vesk_follow_event e;
    while (vesk_follow_next(f, &e) == VESK_FOLLOW_OK) {
      const size_t i = index.at(e.id);
      print_event(g_services[i], e, !heard[i]);
      answered += !heard[i];
      heard[i] = true;
      last[i] = e;
    }
    if (g_opt.once && answered == g_services.size()) break;
    loop().wait();
  }
  loop().watch_input(-1);
  // Closing deregisters every service before it returns; its bound is the follower's, and the
  // grace after a signal ends the wait as for one service.
  if (!loop().run_call([f] { vesk_follow_close(f); })) {
    stopped_during("before the deregistrations were done; the connections close");
  }
  if (g_opt.once) {
    if (loop().signal() != 0) loop().die_by_signal();
    int worst = 0;
    for (const vesk_follow_event& e : last) worst = std::max(worst, once_rank(e));
    return kRankExit[worst];
  }
  if (loop().signal() == 0) return kExitOutputClosed;
  for (size_t i = 0; i < g_services.size(); ++i) {
    if (!heard[i] || g_opt.quiet) continue;
    std::lock_guard<std::mutex> lock(g_out_mu);
    print_state_locked(g_services[i], "stopped", last[i].state, &last[i].downs);
  }
  loop().die_by_signal();
}

}  // namespace

int main(int argc, char** argv) {
  const bool output_open = vesk_tools::hold_standard_descriptors();
  const int parsed = parse_options(argc, argv);
  if (parsed >= 0) return parsed;
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  g_color = g_opt.color && !g_opt.json && isatty(STDOUT_FILENO) == 1 &&
            (no_color == nullptr || *no_color == '\0') &&
            (term == nullptr || std::strcmp(term, "dumb") != 0);

  // Before the library starts any thread: every thread inherits the blocked signals, and only
  // the loop takes them.
  signal(SIGPIPE, SIG_IGN);
  if (!loop().open()) {
    std::fprintf(stderr, "vesk-watch: cannot set up its loop: %s\n", std::strerror(errno));
    return kExitNoHandle;
  }
  if (!output_open) loop().output_failed();

  if (g_opt.debug) {
    const int refused = switch_debug_on();
    if (refused >= 0) return refused;
  }
  if (g_services.size() > 1) return watch_many();
  vesk_handle* h =
      vesk_alloc(g_opt.service.c_str(), g_opt.client.c_str(), g_opt.instance, on_state, nullptr);
  if (h == nullptr) {
    if (g_opt.service.size() > kMaxServiceName) {
      std::fprintf(stderr,
                   "vesk-watch: the library refused to create a handle: the service name has "
                   "%zu characters, a handle holds at most %zu\n",
                   g_opt.service.size(), kMaxServiceName);
    } else {
      std::fprintf(stderr, "vesk-watch: the library refused to create a handle\n");
    }
    return kExitNoHandle;
  }
  if (g_opt.restart) return restart(h);
  const int failed = register_handle(h);
  if (failed >= 0) return failed;
  if (g_opt.once) {
    // vesk_free waits only for a callback running on another thread; a signal meanwhile
    // ends the program by it all the same.
    if (!loop().run_call([h] { vesk_free(h); }) || loop().signal() != 0) loop().die_by_signal();
    return once_status();
  }
  return watch(h);
}
