// vesk-watch: follows the state of one service from a shell, through the public interface of
// libvesk alone. The only other call is property_set, for --debug.
#include <cutils/properties.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "timestamp.h"
#include "vesk.h"

#ifndef VESK_VERSION
#define VESK_VERSION "unknown"
#endif

namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotDelivered = 3;
constexpr int kExitNoHandle = 4;

const char kUsage[] =
    "Usage: vesk-watch [OPTIONS] SERVICE\n"
    "Follows the state of SERVICE through libvesk: registers as a listener, prints the\n"
    "current state, then one line for every state the library reports (the changes the\n"
    "service announces, and the down and up of a recovery after the remote side was lost),\n"
    "until SIGINT or SIGTERM, which deregister and end the program with status 0. While the\n"
    "remote side is gone, deregistering waits for the library's reconnection attempt in\n"
    "progress (up to 10 s); a second SIGINT or SIGTERM ends the program at once.\n"
    "\n"
    "Options:\n"
    "  -c, --client NAME   the client name given to the library (default vesk-watch)\n"
    "  -i, --instance N    the service instance id (default 1)\n"
    "  -1, --once          print the current state and exit\n"
    "  -r, --restart       ask for a restart of the service's protection domain and exit;\n"
    "                      the exit status tells how it went\n"
    "  -j, --json          print one JSON object a line instead of text\n"
    "  -d, --debug         switch the library's debug log lines on for this process (the\n"
    "                      property persist.vendor.tarrow_debug), written to the Android log\n"
    "      --no-color      no colours, even on a terminal (NO_COLOR in the environment\n"
    "                      does the same)\n"
    "  -h, --help          print this help and exit\n"
    "  -V, --version       print the version and exit\n"
    "\n"
    "Text lines are the local time, the service, the state and its value, and the event;\n"
    "on a terminal the state is coloured (UP green, DOWN red, UNINIT yellow). A JSON line\n"
    "has the members\n"
    "  time     UTC, ISO 8601 with microseconds\n"
    "  service  the service name\n"
    "  state    UP, DOWN, UNINIT or OTHER (not in restart lines)\n"
    "  value    the state as a number (not in restart lines)\n"
    "  event    current (the state the registration answered), change (a state the library\n"
    "           reported), stopped (the last state, at the end), restart (with a member\n"
    "           result: accepted, refused or not-delivered)\n"
    "\n"
    "States: UP 0x1fffffff, DOWN 0x0fffffff, UNINIT 0x7fffffff (also: no state reported).\n"
    "\n"
    "Exit status:\n"
    "  0  watching ended by SIGINT or SIGTERM; --once printed the state; --restart accepted\n"
    "  1  --restart: the service refused the restart\n"
    "  2  usage error\n"
    "  3  the service could not be reached: registration or the restart request was not\n"
    "     delivered (no service instance, or the framework failed)\n"
    "  4  the library refused to create a handle\n"
    "\n"
    "The service is found in the zarn runtime directory (ZARN_RUNTIME_DIR, else\n"
    "/tmp/zarn-<uid>).\n";

struct Options {
  std::string service;
  std::string client = "vesk-watch";
  uint32_t instance = 1;
  bool once = false;
  bool restart = false;
  bool json = false;
  bool debug = false;
  bool color = true;
};

std::mutex g_out_mu;
Options g_opt;
bool g_color = false;
std::atomic<uint32_t> g_last_state{SERVREG_STATE_UNINIT};

const char* state_name(uint32_t state) {
  switch (state) {
    case SERVREG_STATE_UP:
      return "UP";
    case SERVREG_STATE_DOWN:
      return "DOWN";
    case SERVREG_STATE_UNINIT:
      return "UNINIT";
    default:
      return "OTHER";
  }
}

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

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string local_stamp(std::chrono::system_clock::time_point t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &tm);
  char buf[48];
  std::snprintf(buf, sizeof(buf), "%s.%03d", date, static_cast<int>(ms % 1000));
  return buf;
}

void write_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// One state line; the caller holds g_out_mu.
void print_state_locked(const char* event, uint32_t state) {
  const auto now = std::chrono::system_clock::now();
  char value[16];
  std::snprintf(value, sizeof(value), "0x%08x", static_cast<unsigned>(state));
  if (g_opt.json) {
    write_line("{\"time\":\"" + vesk_tools::utc_stamp(now) + "\",\"service\":" +
               json_string(g_opt.service) + ",\"state\":\"" + state_name(state) +
               "\",\"value\":" + std::to_string(state) + ",\"event\":\"" + event + "\"}");
    return;
  }
  char name[16];
  std::snprintf(name, sizeof(name), "%-6s", state_name(state));
  const std::string shown = g_color ? std::string(state_color(state)) + name + "\033[0m" : name;
  write_line(local_stamp(now) + "  " + g_opt.service + "  " + shown + " " + value + "  " + event);
}

void print_restart(const char* result) {
  const auto now = std::chrono::system_clock::now();
  std::lock_guard<std::mutex> lock(g_out_mu);
  if (g_opt.json) {
    write_line("{\"time\":\"" + vesk_tools::utc_stamp(now) +
               "\",\"service\":" + json_string(g_opt.service) +
               ",\"event\":\"restart\",\"result\":\"" + result + "\"}");
  } else {
    write_line(local_stamp(now) + "  " + g_opt.service + "  restart " + result);
  }
}

// Runs on a thread of the framework or of the library's recovery.
void on_state(void* /*cb_data*/, uint32_t state) {
  std::lock_guard<std::mutex> lock(g_out_mu);
  g_last_state.store(state);
  print_state_locked("change", state);
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "vesk-watch: %s\nTry 'vesk-watch --help'.\n", message.c_str());
  return kExitUsage;
}

bool parse_u32(const char* text, uint32_t* out) {
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Parses the command line into g_opt; returns -1 to go on, else the exit status.
int parse_options(int argc, char** argv) {
  enum { kOptNoColor = 1000 };
  const option options[] = {
      {"client", required_argument, nullptr, 'c'},
      {"instance", required_argument, nullptr, 'i'},
      {"once", no_argument, nullptr, '1'},
      {"restart", no_argument, nullptr, 'r'},
      {"json", no_argument, nullptr, 'j'},
      {"debug", no_argument, nullptr, 'd'},
      {"no-color", no_argument, nullptr, kOptNoColor},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  for (;;) {
    const int opt = getopt_long(argc, argv, ":c:i:1rjdhV", options, nullptr);
    if (opt == -1) break;
    switch (opt) {
      case 'c':
        g_opt.client = optarg;
        break;
      case 'i':
        if (!parse_u32(optarg, &g_opt.instance)) {
          return usage_error(std::string("bad instance id: ") + optarg);
        }
        break;
      case '1':
        g_opt.once = true;
        break;
      case 'r':
        g_opt.restart = true;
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
        return usage_error(std::string("option ") + argv[optind - 1] + " needs a value");
      default:
        return usage_error(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  if (optind + 1 != argc) {
    return usage_error(optind == argc ? "no SERVICE given" : "more than one SERVICE given");
  }
  g_opt.service = argv[optind];
  if (g_opt.service.empty()) return usage_error("the SERVICE name is empty");
  if (g_opt.once && g_opt.restart) return usage_error("--once and --restart exclude each other");
  return -1;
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

int restart(vesk_handle* h) {
  const vesk_status status = vesk_restart_pd(h);
  vesk_free(h);
  switch (status) {
    case VESK_SUCCESS:
      print_restart("accepted");
      return kExitOk;
    case VESK_FAILURE:
      print_restart("refused");
      return kExitRefused;
    default:
      print_restart("not-delivered");
      std::fprintf(stderr, "vesk-watch: restart of %s: %s (status %d)\n", g_opt.service.c_str(),
                   status_text(status), static_cast<int>(status));
      return kExitNotDelivered;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int parsed = parse_options(argc, argv);
  if (parsed >= 0) return parsed;
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  g_color = g_opt.color && !g_opt.json && isatty(STDOUT_FILENO) == 1 &&
            (no_color == nullptr || *no_color == '\0') &&
            (term == nullptr || std::strcmp(term, "dumb") != 0);

  // Watching ends by a signal taken with sigwait: blocked before the library starts any
  // thread, every thread inherits the mask and only this one takes the signal.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  const bool watching = !g_opt.once && !g_opt.restart;
  if (watching) pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (g_opt.debug && property_set("persist.vendor.tarrow_debug", "true") != 0) {
    std::fprintf(stderr, "vesk-watch: cannot set the debug property\n");
  }
  vesk_handle* h =
      vesk_alloc(g_opt.service.c_str(), g_opt.client.c_str(), g_opt.instance, on_state, nullptr);
  if (h == nullptr) {
    std::fprintf(stderr, "vesk-watch: the library refused to create a handle\n");
    return kExitNoHandle;
  }
  if (g_opt.restart) return restart(h);

  uint32_t state = SERVREG_STATE_UNINIT;
  vesk_status status;
  {
    // Held across the registration, so that a change reported meanwhile is printed after the
    // current state.
    std::lock_guard<std::mutex> lock(g_out_mu);
    status = vesk_register(h, &state);
    if (status == VESK_SUCCESS) {
      g_last_state.store(state);
      print_state_locked("current", state);
    }
  }
  if (status != VESK_SUCCESS) {
    std::fprintf(stderr, "vesk-watch: cannot register for %s on instance %u: %s (status %d)\n",
                 g_opt.service.c_str(), static_cast<unsigned>(g_opt.instance), status_text(status),
                 static_cast<int>(status));
    vesk_free(h);
    return kExitNotDelivered;
  }
  if (watching) {
    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    // vesk_free can take a while: while the remote side is gone, it waits for the library's
    // reconnection attempt in progress (a connect of up to 5 s) before it deregisters. A
    // second signal meanwhile ends the program at once; the service sees the connection go.
    std::thread([stop_signals] {
      int again = 0;
      while (sigwait(&stop_signals, &again) != 0) {
      }
      static const char kNote[] = "vesk-watch: stopped at once, without deregistering\n";
      (void)!write(STDERR_FILENO, kNote, sizeof(kNote) - 1);
      _exit(kExitOk);
    }).detach();
  }
  vesk_free(h);  // deregisters; no callback runs once it has returned
  if (watching) {
    std::lock_guard<std::mutex> lock(g_out_mu);
    print_state_locked("stopped", g_last_state.load());
  }
  return kExitOk;
}
