// SPDX-License-Identifier: Apache-2.0
// vesk-sim: the remote side of the notifier service, simulated. Serves one instance over the
// zarn stand-in and follows commands from script files and standard input; prints a
// timestamped line for every request, answer and indication.
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bounded_line.h"
#include "cli.h"
#include "commands.h"
#include "notifier_service.h"
#include "timestamp.h"
#include "zarn/zarn_error.h"
#include "zarn/zarn_host.h"

#ifndef VESK_VERSION
#define VESK_VERSION "unknown"
#endif

namespace {

using vesk_sim::Command;
using vesk_sim::Event;
using vesk_sim::EventKind;
using vesk_sim::NotifierService;
using vesk_sim::ParseResult;
using vesk_sim::Verb;

constexpr int kExitOk = 0;
constexpr int kExitScript = 1;
constexpr int kExitUsage = 2;
constexpr int kExitOpen = 3;
constexpr int kExitWait = 4;

const char kUsage[] =
    "Usage: vesk-sim [OPTIONS]\n"
    "Serves the notifier service (servreg_notif, service id 0x42) for one instance over the\n"
    "zarn framework stand-in, in the runtime directory named by ZARN_RUNTIME_DIR (else\n"
    "/tmp/zarn-<uid>). Runs the commands of each script file in turn, then those read from\n"
    "standard input, one a line. Prints one timestamped line (UTC) for every request, its\n"
    "answer and every indication sent, in the form\n"
    "  2026-01-31T12:00:00.000000Z WHAT key=value ...\n"
    "\n"
    "Options:\n"
    "  -i, --instance N         the instance id to serve (default 1): decimal, or hexadecimal\n"
    "                           after 0x, as every number in a command\n"
    "  -s, --script FILE        run the commands of FILE (may be given more than once); every\n"
    "                           file is read and checked before the service opens, and one\n"
    "                           that cannot be read to its end (a directory, say) or holds a\n"
    "                           line over 4096 bytes is an error\n"
    "      --state SERVICE=STATE\n"
    "                           the state of SERVICE before the first client can connect\n"
    "                           (may be given more than once)\n"
    "      --no-stdin           read no commands from standard input\n"
    "      --stay               when the commands end, keep serving until SIGINT or SIGTERM\n"
    "  -h, --help               print this help and exit\n"
    "  -V, --version            print the version and exit\n"
    "\n"
    "The first word after the time says what the line is: ready (serving), command (a\n"
    "command taken up), error (a line of standard input that is not a command; it is\n"
    "skipped), connected, disconnected, register, deregister, query, ack (matched or stray),\n"
    "restart (accepted or refused), malformed (a request refused as malformed: result 1,\n"
    "error 1), indication (sent, with its transaction id; send-error=N when it could not\n"
    "be), held and coalesced (see below), the answers of the commands (wait-listeners,\n"
    "wait-acks, listener, listeners, unacked, stats, echo) and exit (the last line; a stats\n"
    "line comes before it unless the end is a crash). A service name is printed as it is\n"
    "when it has only the characters ! to ~; a backslash shows as \\\\ and any other byte\n"
    "(a blank, a control character) as \\xHH.\n"
    "\n"
    "A listener that does not keep up: a connection may leave 256 indications\n"
    "unacknowledged. A state change beyond that is held for it (a held line) and sent, with\n"
    "a transaction id of its own, as the listener acknowledges. A newer change of the same\n"
    "service replaces the one still held (a coalesced line, replaced=the state that will\n"
    "never be sent): latest wins, so a slow listener always ends on the last state. No\n"
    "state change is dropped unreported. The stats line counts the changes held now\n"
    "(held=) and those replaced (coalesced=); wait-acks counts a replaced change as settled,\n"
    "since it can never be acknowledged.\n"
    "\n"
    "Without --stay the simulator ends when its commands end (end of input, quit or exit).\n"
    "SIGINT and SIGTERM end it at any time. Ending closes the service: clients see the loss.\n"
    "\n"
    "Exit status: 0 normal end (also after crash), 1 a script file could not be read (or is\n"
    "a directory) or holds a line that is not a command or is longer than 4096 bytes, 2 usage\n"
    "error, 3 the instance could not be served (the message says why), 4 a wait-listeners or\n"
    "wait-acks timed out (the commands end there, from a script file or standard input alike,\n"
    "with --stay too). A line of standard input longer than 4096 bytes is an error line and\n"
    "is skipped.\n"
    "\n";

// Output: every line goes out whole and at once, whichever thread writes it.
std::mutex g_out_mu;
// Taken once by whoever ends the process, and never given back.
std::mutex g_exit_mu;
NotifierService* g_service = nullptr;

void emit(std::chrono::system_clock::time_point t, const std::string& body) {
  const std::string text = vesk_tools::utc_stamp(t) + " " + body + "\n";
  std::lock_guard<std::mutex> lock(g_out_mu);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void emit(const std::string& body) { emit(std::chrono::system_clock::now(), body); }

std::string state_text(uint32_t state) {
  char hex[16];
  std::snprintf(hex, sizeof(hex), "0x%08x", static_cast<unsigned>(state));
  const std::string name = vesk_sim::state_name(state);
  return name == hex ? name : name + "(" + hex + ")";
}

std::string hex_id(uint32_t id) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%02x", static_cast<unsigned>(id));
  return buf;
}

const char* refusal_reason(uint32_t error) {
  switch (error) {
    case vesk_sim::kErrorDisabled:
      return "disabled";
    case vesk_sim::kErrorInvalid:
      return "invalid";
    case vesk_sim::kErrorMalformed:
      return "malformed";
    default:
      return "other";
  }
}

std::string describe(const Event& e) {
  std::string s = vesk_sim::event_kind_name(e.kind);
  s += " conn=" + std::to_string(e.conn_id);
  if (e.msg_id != 0) s += " msg=" + hex_id(e.msg_id);
  if (!e.service.empty()) s += " service=" + vesk_sim::escaped(e.service);
  switch (e.kind) {
    case EventKind::kConnected:
    case EventKind::kDisconnected:
      break;
    case EventKind::kRegister:
    case EventKind::kDeregister:
    case EventKind::kQueryState:
      s += " answered state=" + (e.state_valid ? state_text(e.state) : std::string("none"));
      break;
    case EventKind::kAck:
      s += " txn=" + std::to_string(e.transaction_id);
      s += e.matched ? " matched" : " stray";
      if (e.state_valid) s += " state=" + state_text(e.state);
      break;
    case EventKind::kRestart:
      if (e.result == 0) {
        s += " accepted";
      } else {
        s += " refused error=" + std::to_string(e.error) + "(" + refusal_reason(e.error) + ")";
      }
      break;
    case EventKind::kMalformed:
      s += " reason=\"" + e.detail + "\" answered result=" + std::to_string(e.result) +
           " error=" + std::to_string(e.error);
      break;
    case EventKind::kIndication:
      s += " state=" + state_text(e.state) + " txn=" + std::to_string(e.transaction_id);
      break;
    case EventKind::kHeld:
      s += " state=" + state_text(e.state) + " unacked=" + std::to_string(e.unacked);
      break;
    case EventKind::kCoalesced:
      s += " state=" + state_text(e.state) + " replaced=" + state_text(e.replaced_state) +
           " unacked=" + std::to_string(e.unacked);
      break;
  }
  if (e.status != 0 && e.kind != EventKind::kMalformed) {
    s += " send-error=" + std::to_string(e.status);
  }
  return s;
}

std::string stats_line(const NotifierService& svc) {
  return "stats indications=" + std::to_string(svc.indications_sent()) +
         " acks=" + std::to_string(svc.acks()) + " stray=" + std::to_string(svc.stray_acks()) +
         " unacked=" + std::to_string(svc.unacked().size()) +
         " held=" + std::to_string(svc.held()) + " coalesced=" + std::to_string(svc.coalesced()) +
         " abandoned=" + std::to_string(svc.abandoned()) +
         " listeners=" + std::to_string(svc.listener_list().size());
}

// Ends the process: closes the service (every client sees the loss) and leaves at once. The
// first caller wins; any other thread that calls it waits here until the process is gone.
[[noreturn]] void finish(int status, const std::string& why, bool with_stats) {
  g_exit_mu.lock();
  if (g_service != nullptr) {
    if (with_stats) emit(stats_line(*g_service));
    g_service->crash();
  }
  emit("exit " + why + " status=" + std::to_string(status));
  std::fflush(stdout);
  _exit(status);
}

void signal_main(sigset_t set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  finish(kExitOk, std::string("signal=") + (sig == SIGINT ? "INT" : "TERM"), true);
}

// Runs one command. Returns false when the commands end here.
bool run(const Command& c, NotifierService& svc) {
  using std::chrono::milliseconds;
  switch (c.verb) {
    case Verb::kState:
      svc.set_state(c.service, c.state);
      break;
    case Verb::kPolicy:
      svc.set_restart_policy(c.service, c.policy);
      break;
    case Verb::kReportState:
      svc.set_state_reported(c.service, c.on);
      break;
    case Verb::kRestartDelay:
      svc.set_restart_delay(milliseconds(c.number));
      break;
    case Verb::kPause:
      std::this_thread::sleep_for(milliseconds(c.number));
      break;
    case Verb::kWaitListeners: {
      const bool ok = svc.wait_for_listeners(c.service, c.number, milliseconds(c.timeout_ms));
      emit("wait-listeners service=" + c.service + " n=" + std::to_string(c.number) +
           (ok ? " ok" : " timeout have=" + std::to_string(svc.listeners(c.service))));
      if (!ok) finish(kExitWait, "wait-listeners timeout", true);
      break;
    }
    case Verb::kWaitAcks: {
      const bool ok = svc.wait_for_acks(c.number, milliseconds(c.timeout_ms));
      emit("wait-acks n=" + std::to_string(c.number) +
           (ok ? " ok" : " timeout have=" + std::to_string(svc.acks() + svc.coalesced())));
      if (!ok) finish(kExitWait, "wait-acks timeout", true);
      break;
    }
    case Verb::kListeners: {
      size_t count = 0;
      for (const auto& [name, conn] : svc.listener_list()) {
        if (!c.service.empty() && name != c.service) continue;
        emit("listener service=" + vesk_sim::escaped(name) + " conn=" + std::to_string(conn));
        ++count;
      }
      emit("listeners count=" + std::to_string(count));
      break;
    }
    case Verb::kUnacked: {
      const auto pending = svc.unacked();
      for (const auto& i : pending) {
        emit("unacked conn=" + std::to_string(i.conn_id) + " service=" +
             vesk_sim::escaped(i.service) + " txn=" + std::to_string(i.transaction_id) +
             " state=" + state_text(i.state) + " sent=" + vesk_tools::utc_stamp(i.sent));
      }
      emit("unacked count=" + std::to_string(pending.size()));
      break;
    }
    case Verb::kStats:
      emit(stats_line(svc));
      break;
    case Verb::kEcho:
      emit("echo " + c.text);
      break;
    case Verb::kCrash:
      finish(kExitOk, "crash", false);
    case Verb::kQuit:
      return false;
    case Verb::kHelp: {
      std::lock_guard<std::mutex> lock(g_out_mu);
      std::fputs(vesk_sim::command_reference(), stdout);
      std::fflush(stdout);
      break;
    }
  }
  return true;
}

struct ScriptLine {
  std::string where;  // file:line
  std::string text;
  Command command;
};

// Reads and checks a whole script file; false (with a message printed) on any fault: a file
// that cannot be opened or read to its end, a directory, a line longer than
// vesk_tools::kMaxLineBytes, or a line that is not a command.
bool load_script(const std::string& path, std::vector<ScriptLine>* out) {
  FILE* in = std::fopen(path.c_str(), "re");
  struct stat st {};
  int err = in == nullptr ? errno : fstat(fileno(in), &st) != 0 ? errno : 0;
  if (err == 0 && S_ISDIR(st.st_mode)) err = EISDIR;
  bool ok = err == 0;
  std::string text;
  for (size_t n = 1; ok; ++n) {
    errno = 0;
    const vesk_tools::LineRead r = vesk_tools::read_bounded_line(in, &text);
    if (r == vesk_tools::LineRead::kEnd) break;
    if (r == vesk_tools::LineRead::kError) {
      err = errno != 0 ? errno : EIO;
      break;
    }
    ScriptLine line{path + ":" + std::to_string(n), text, {}};
    if (r == vesk_tools::LineRead::kTooLong) {
      std::fprintf(stderr, "vesk-sim: %s: the line is longer than %zu bytes\n", line.where.c_str(),
                   vesk_tools::kMaxLineBytes);
      ok = false;
      break;
    }
    std::string error;
    switch (vesk_sim::parse_command(text, &line.command, &error)) {
      case ParseResult::kEmpty:
        break;
      case ParseResult::kError:
        std::fprintf(stderr, "vesk-sim: %s: %s\n", line.where.c_str(), error.c_str());
        ok = false;
        break;
      case ParseResult::kCommand:
        out->push_back(std::move(line));
        break;
    }
  }
  if (in != nullptr) std::fclose(in);
  if (err != 0) {
    std::fprintf(stderr, "vesk-sim: cannot read %s: %s\n", path.c_str(), std::strerror(err));
    return false;
  }
  return ok;
}

std::string trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// The runtime directory the service uses, as the framework finds it.
std::string runtime_dir_text() {
  const char* dir = std::getenv("ZARN_RUNTIME_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp/zarn-" + std::to_string(geteuid());
}

int usage_error(const std::string& message) {
  return vesk_tools::usage_error("vesk-sim", message, kExitUsage);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t instance = 1;
  std::vector<std::string> scripts;
  std::vector<std::pair<std::string, uint32_t>> presets;
  bool read_stdin = true;
  bool stay = false;

  enum { kOptState = 1000, kOptNoStdin, kOptStay };
  const option options[] = {
      {"instance", required_argument, nullptr, 'i'},
      {"script", required_argument, nullptr, 's'},
      {"state", required_argument, nullptr, kOptState},
      {"no-stdin", no_argument, nullptr, kOptNoStdin},
      {"stay", no_argument, nullptr, kOptStay},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  for (;;) {
    const int opt = getopt_long(argc, argv, ":i:s:hV", options, nullptr);
    if (opt == -1) break;
    switch (opt) {
      case 'i':
        if (!vesk_tools::parse_u32(optarg, &instance))
          return usage_error("bad instance id: " + std::string(optarg));
        break;
      case 's':
        scripts.emplace_back(optarg);
        break;
      case kOptState: {
        // The same rules as the state command, so that every preset service can also be
        // named in a command.
        const std::string arg = optarg;
        const size_t eq = arg.rfind('=');
        Command c;
        std::string why;
        if (eq == std::string::npos ||
            vesk_sim::parse_command("state " + arg.substr(0, eq) + " " + arg.substr(eq + 1), &c,
                                    &why) != ParseResult::kCommand ||
            c.service != arg.substr(0, eq)) {
          return usage_error("--state wants SERVICE=STATE, not " + arg);
        }
        presets.emplace_back(c.service, c.state);
        break;
      }
      case kOptNoStdin:
        read_stdin = false;
        break;
      case kOptStay:
        stay = true;
        break;
      case 'h':
        std::fputs(kUsage, stdout);
        std::fputs(vesk_sim::command_reference(), stdout);
        return kExitOk;
      case 'V':
        std::printf("vesk-sim %s\n", VESK_VERSION);
        return kExitOk;
      case ':':
        return usage_error(std::string("option ") + argv[optind - 1] + " needs a value");
      default:
        return usage_error(std::string("unknown option ") + argv[optind - 1]);
    }
  }
  if (optind != argc) return usage_error(std::string("unexpected argument ") + argv[optind]);

  std::vector<ScriptLine> script;
  for (const std::string& path : scripts) {
    if (!load_script(path, &script)) return kExitScript;
  }

  // Every thread started from here on inherits the blocked signals; one thread takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The presets are in place before the socket appears, so that no client, not even one that
  // has been waiting for the instance, sees a state that was not meant.
  std::unique_ptr<NotifierService> svc = NotifierService::create(instance);
  if (svc == nullptr) {
    std::fprintf(stderr, "vesk-sim: cannot start\n");
    return kExitOpen;
  }
  for (const auto& [name, state] : presets) svc->set_state(name, state);
  svc->set_event_hook([](const Event& e) { emit(e.time, describe(e)); });
  const int32_t error = svc->reopen();
  if (error != ZARN_NO_ERR) {
    std::fprintf(stderr, "vesk-sim: cannot serve instance %u in %s: %s (zarn error %d)\n",
                 static_cast<unsigned>(instance), runtime_dir_text().c_str(),
                 zarn_host_error_text(error), static_cast<int>(error));
    return kExitOpen;
  }
  g_service = svc.get();
  std::thread(signal_main, set).detach();

  emit("ready instance=" + std::to_string(instance) + " pid=" + std::to_string(getpid()) +
       " dir=" + runtime_dir_text());

  bool go_on = true;
  for (const ScriptLine& line : script) {
    emit("command " + trimmed(line.text));
    if (!run(line.command, *svc)) {
      go_on = false;
      break;
    }
  }
  if (go_on && read_stdin) {
    std::string text;
    for (size_t n = 1;; ++n) {
      const vesk_tools::LineRead read = vesk_tools::read_bounded_line(stdin, &text);
      if (read == vesk_tools::LineRead::kEnd || read == vesk_tools::LineRead::kError) break;
      if (read == vesk_tools::LineRead::kTooLong) {
        vesk_tools::skip_line(stdin);
        emit("error stdin:" + std::to_string(n) + " the line is longer than " +
             std::to_string(vesk_tools::kMaxLineBytes) + " bytes");
        continue;
      }
      Command c;
      std::string why;
      const ParseResult r = vesk_sim::parse_command(text, &c, &why);
      if (r == ParseResult::kEmpty) continue;
      if (r == ParseResult::kError) {
        emit("error stdin:" + std::to_string(n) + " " + why);
        continue;
      }
      emit("command " + trimmed(text));
      if (!run(c, *svc)) {
        go_on = false;
        break;
      }
    }
  }
  if (go_on && stay) {
    for (;;) pause();  // until the signal thread ends the process
  }
  finish(kExitOk, "end", true);
}
