// SPDX-License-Identifier: Apache-2.0
// vesk-sim: the remote side of the notifier service, simulated. Serves one instance over the
// zarn stand-in and follows commands from script files and standard input; prints a
// timestamped line (text, or JSON) for every request, answer and indication.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
#include "line.h"
#include "notifier_service.h"
#include "timestamp.h"
#include "zarn/zarn_error.h"
#include "zarn/zarn_host.h"

#ifndef VESK_VERSION
// Runs the simulator program: main() reads the options, checks every script file, presets states,
// starts serving, and then runs script and standard input commands on the main thread through
// run(). Lines about requests and indications come from the service's event hook, possibly on
// other threads, so emit_text() writes each line under one mutex. A detached thread watches for
// signals and for a closed output. Once it has started, the process ends through finish(), which
// only the first caller gets past. Signals have to be blocked before any thread starts, and the
// globals set before the hook or that thread reads them.
#define VESK_VERSION "unknown"
#endif

namespace {

using vesk_sim::Command;
using vesk_sim::Event;
using vesk_sim::EventKind;
using vesk_sim::Line;
using vesk_sim::NotifierService;
using vesk_sim::ParseResult;
using vesk_sim::Verb;

// These values are spelled out in the exit status paragraph of kUsage, and callers of the program
// may test for them, so both change together.
constexpr int kExitOk = 0;
constexpr int kExitScript = 1;
constexpr int kExitUsage = 2;
// Also returned when the signal descriptor, the pipe or the service object cannot be created,
// before serving is tried.
constexpr int kExitOpen = 3;
constexpr int kExitWait = 4;
constexpr int kExitOutputClosed = 5;

// --help prints the command reference right after this text, which is why it ends with a blank
// line.
const char kUsage[] =
    "Usage: vesk-sim [OPTIONS]\n"
    "Serves the notifier service (servreg_notif, service id 0x42) for one instance over the\n"
    "zarn framework stand-in, in the runtime directory named by ZARN_RUNTIME_DIR (else\n"
    "/tmp/zarn-<uid>). Runs the commands of each script file in turn, then those read from\n"
    "standard input, one a line. Prints one timestamped line (UTC) for every request, its\n"
    "answer and every indication sent, in the form\n"
    "  2026-01-31T12:00:00.000000Z WHAT key=value ...\n"
    "or, with --json, as one JSON object a line (see JSON lines below).\n"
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
    "  -j, --json               print JSON lines instead of text\n"
    "  -h, --help               print this help and exit\n"
    "  -V, --version            print the version and exit\n"
    "\n"
    "The first word after the time says what the line is: ready (serving), command (a\n"
    "command taken up), error (a line of standard input that is not a command: skipped\n"
    "when standard input is a terminal, else the end, as in a script file), connected,\n"
    "disconnected, register, deregister, query, ack (matched or stray), restart (accepted\n"
    "or refused), malformed (a request refused as malformed: result 1,\n"
    "error 1), indication (sent, with its transaction id; send-error=N when it could not\n"
    "be), held and coalesced (see below), the answers of the commands (wait-listeners,\n"
    "wait-acks, listener, listeners, unacked, stats, echo) and exit (the last line; a stats\n"
    "line comes before it unless the end is a crash). A service name is printed as it is\n"
    "when it has only the characters ! to ~; a backslash shows as \\\\ and any other byte\n"
    "(a blank, a control character) as \\xHH.\n"
    "\n"
    "JSON lines: the members time (UTC, ISO 8601 with microseconds), time_us (the same in\n"
    "microseconds since the epoch), event (the first word of the text line) and instance,\n"
    "then each key=value of the text line under its key (send-error as send_error),\n"
    "numbers as numbers (msg too); a state as state (UP, DOWN, UNINIT or OTHER; none for\n"
    "an answer that left it out) with value (the number), replaced as replaced_state with\n"
    "replaced_value, and sent with sent_us. The words of a text line become members:\n"
    "matched (true for matched, false for stray), result (accepted or refused) with\n"
    "reason, ok (true or false), text (of a command, an echo, the help), where and message\n"
    "(of an error), reason (of an exit). Names use JSON escapes (a byte that is not UTF-8\n"
    "shows as U+FFFD). vesk-watch --json gives the members that mean the same thing the\n"
    "same names.\n"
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
    "SIGINT and SIGTERM end it at any time, and so does a closed standard output (the\n"
    "reader of a pipe has gone, a terminal hung up), noticed at once. Ending closes the\n"
    "service: clients see the loss.\n"
    "\n"
    "Exit status: 0 normal end (also after crash), 1 a script file could not be read (or is\n"
    "a directory) or holds a line that is not a command or is longer than 4096 bytes, or so\n"
    "does standard input when it is not a terminal, 2 usage error, 3 the instance could not\n"
    "be served (the message says why), 4 a wait-listeners or wait-acks timed out (the\n"
    "commands end there, from a script file or standard input alike, with --stay too), 5\n"
    "the standard output was closed. A line of standard input longer than 4096 bytes is an\n"
    "error line and is skipped.\n"
    "\n";

// Output: every line goes out whole and at once, whichever thread writes it.
std::mutex g_out_mu;
// Taken once by whoever ends the process, and never given back.
std::mutex g_exit_mu;
// Null until reopen() has succeeded. It does not own the service: main() does, and since the
// process then leaves through _exit(), the pointer stays valid to the end.
NotifierService* g_service = nullptr;
// Set in main() before the event hook is installed and not changed afterwards, so other threads
// read it without a lock; the same goes for g_json.
uint32_t g_instance = 1;
bool g_json = false;
// Written when a line could not be written: the end thread takes it as a closed output.
int g_output_failed_fd = -1;

// Takes the time from the caller so that an event's line shows when it happened, not when it was
// delivered and printed.
Line line(std::chrono::system_clock::time_point t, const char* what) {
  return Line(t, what, g_instance);
}
Line line(const char* what) { return line(std::chrono::system_clock::now(), what); }

// Writes a line. A failure (SIGPIPE is ignored: EPIPE once the reader has gone) is left to the
// end thread, since this may run inside the service's event hook, which must not wait for the
// end of the process.
void emit_text(const std::string& text) {
  // The lock covers both the write and the flush, so lines of different threads cannot mix.
  // Without the flush, output to a pipe or a file would sit in the stdio buffer.
  std::lock_guard<std::mutex> lock(g_out_mu);
  if (std::fputs(text.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    std::clearerr(stdout);
    // The value does not matter: the end thread only polls the pipe for readability and never
    // reads it. The pipe is non-blocking, so a full one makes write() fail instead of blocking
    // with g_out_mu held, and a full pipe has already raised the alarm.
    const char byte = 1;
    (void)!write(g_output_failed_fd, &byte, 1);
  }
}

// The newline is added here, so a Line never contains its own. The plain help text brings its
// newlines along and goes to emit_text() directly.
void emit(const Line& l) { emit_text(l.text(g_json) + "\n"); }

// The word appears in both output forms: error 69 shows as "error=69(disabled)" in text and as a
// reason member in JSON. An unexpected code gives "other", so the result is never null.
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

// Uses only the event and g_instance, so it can run on whichever thread delivers the event.
// Members common to the kinds come first, then those of the kind. Where text and JSON differ,
// words() writes the text form alone and json() adds the matching members.
Line describe(const Event& e) {
  Line l = line(e.time, vesk_sim::event_kind_name(e.kind));
  l.num("conn", e.conn_id);
  // A zero id or an empty service leaves its key out, instead of printing msg=0x00 or an empty
  // name.
  if (e.msg_id != 0) l.hex("msg", e.msg_id);
  if (!e.service.empty()) l.name("service", e.service);
  switch (e.kind) {
    case EventKind::kConnected:
    case EventKind::kDisconnected:
      break;
    case EventKind::kRegister:
    case EventKind::kDeregister:
    case EventKind::kQueryState:
      l.words("answered");
      if (e.state_valid) {
        l.state(e.state);
      } else {
        // JSON gets the string "none" and no value member, so an answer that left the state out
        // cannot be taken for one that carried a number.
        l.words("state=none").json().str("state", "none");
      }
      break;
    case EventKind::kAck:
      l.num("txn", e.transaction_id).words(e.matched ? "matched" : "stray");
      l.json().flag("matched", e.matched);
      if (e.state_valid) l.state(e.state);
      break;
    case EventKind::kRestart:
      if (e.result == 0) {
        l.words("accepted").json().str("result", "accepted");
      } else {
        // Text packs the code and its word into one token, while JSON keeps them as separate error
        // and reason members.
        l.words("refused error=" + std::to_string(e.error) + "(" + refusal_reason(e.error) + ")");
        l.json()
            .str("result", "refused")
            .num("error", e.error)
            .str("reason", refusal_reason(e.error));
      }
      break;
    case EventKind::kMalformed:
      // The quotes keep a reason that contains blanks recognisable as one value in the text form.
      l.words("reason=\"" + e.detail + "\" answered").json().str("reason", e.detail);
      l.num("result", e.result).num("error", e.error);
      break;
    case EventKind::kIndication:
      l.state(e.state).num("txn", e.transaction_id);
      break;
    case EventKind::kHeld:
      l.state(e.state).num("unacked", e.unacked);
      break;
    case EventKind::kCoalesced:
      // The prefix keeps the two states apart: the dropped one becomes
      // replaced_state=DOWN(0x0fffffff) in text, and replaced_state with replaced_value in JSON.
      // Without it both would use the same keys.
      l.state(e.state).state(e.replaced_state, "replaced_").num("unacked", e.unacked);
      break;
  }
  // The key is spelled send-error in text and send_error in JSON, so signed_num() on the line
  // itself, which uses one key for both, does not fit here.
  if (e.status != 0 && e.kind != EventKind::kMalformed) {
    l.words("send-error=" + std::to_string(e.status)).json().signed_num("send_error", e.status);
  }
  return l;
}

// Each count is a separate call into the service, so while clients are active the numbers can come
// from slightly different moments and need not add up exactly.
Line stats_line(const NotifierService& svc) {
  Line l = line("stats");
  l.num("indications", svc.indications_sent())
      .num("acks", svc.acks())
      .num("stray", svc.stray_acks())
      .num("unacked", svc.unacked().size())
      .num("held", svc.held())
      .num("coalesced", svc.coalesced())
      .num("abandoned", svc.abandoned())
      .num("listeners", svc.listener_list().size());
  return l;
}

// Ends the process: closes the service (every client sees the loss) and leaves at once. The
// first caller wins; any other thread that calls it waits here until the process is gone.
[[noreturn]] void finish(int status, const std::string& why, bool with_stats) {
  // Never unlocked: _exit() ends the process while it is held, so a second caller cannot print
  // another exit line or change the status.
  g_exit_mu.lock();
  if (g_service != nullptr) {
    // Taken before crash(), which removes the listeners and turns unacknowledged indications into
    // abandoned ones; afterwards the line would no longer show how things stood.
    if (with_stats) emit(stats_line(*g_service));
    // Needed explicitly because _exit() runs no destructors, so the service's own would not close
    // it.
    g_service->crash();
  }
  Line l = line("exit");
  emit(l.rest("reason", why).num("status", static_cast<uint64_t>(status)));
  std::fflush(stdout);
  // exit() would run static destructors while the service and end threads may still be using those
  // objects. _exit() does not flush stdio either, hence the fflush() above.
  _exit(status);
}

// The end thread: waits for SIGINT or SIGTERM (blocked in every thread, taken through a
// signalfd), for standard output to close, and for a line that could not be written.
// Standard output is polled for no event, so that only its hang-up or error shows: a pipe
// whose reader has gone reports POLLERR, and a regular file or /dev/null nothing at all.
void end_main(int signal_fd, int failed_fd) {
  pollfd fds[3] = {{signal_fd, POLLIN, 0}, {failed_fd, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
  for (;;) {
    // There is no time-out, so a failure such as an interrupted call is simply tried again;
    // revents is not looked at in that case.
    if (poll(fds, 3, -1) < 0) continue;
    if (fds[0].revents != 0) {
      signalfd_siginfo info;
      // Reading takes the pending signal off the descriptor, and info is used only when a whole
      // record has arrived.
      if (read(signal_fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        // The mask holds just the two signals, so whatever is not SIGINT is SIGTERM. Signals are
        // looked at before the output, so when both are ready the end is a normal one with status
        // 0.
        finish(kExitOk, std::string("signal=") + (info.ssi_signo == SIGINT ? "INT" : "TERM"), true);
      }
    }
    // finish() does not return, so the byte in the pipe need not be read. No stats line is asked
    // for, as the output is taken to be gone.
    if (fds[1].revents != 0 || (fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      finish(kExitOutputClosed, "output-closed", false);
    }
  }
}

// Runs one command. Returns false when the commands end here.
bool run(const Command& c, NotifierService& svc) {
  using std::chrono::milliseconds;
  // state, policy, report-state and restart-delay print nothing here; indications caused by a
  // state change show up through the event hook.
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
      // Only the command thread sleeps. Requests are still answered meanwhile, unlike with
      // NotifierService::pause().
      std::this_thread::sleep_for(milliseconds(c.number));
      break;
    case Verb::kWaitListeners: {
      const bool ok = svc.wait_for_listeners(c.service, c.number, milliseconds(c.timeout_ms));
      Line l = line("wait-listeners");
      l.name("service", c.service).num("n", c.number).words(ok ? "ok" : "timeout");
      l.json().flag("ok", ok);
      // Read after the wait has given up, so with listeners coming and going it can differ from
      // what the wait last saw, and may even equal n.
      if (!ok) l.num("have", svc.listeners(c.service));
      emit(l);
      // Does not return, so the break is reached only after a successful wait, and --stay has no
      // effect on a time-out.
      if (!ok) finish(kExitWait, "wait-listeners timeout", true);
      break;
    }
    case Verb::kWaitAcks: {
      const bool ok = svc.wait_for_acks(c.number, milliseconds(c.timeout_ms));
      Line l = line("wait-acks");
      l.num("n", c.number).words(ok ? "ok" : "timeout").json().flag("ok", ok);
      // The same sum that the wait counts as settled: matched acknowledgements plus changes
      // coalesced away.
      if (!ok) l.num("have", svc.acks() + svc.coalesced());
      emit(l);
      if (!ok) finish(kExitWait, "wait-acks timeout", true);
      break;
    }
    case Verb::kListeners: {
      size_t count = 0;
      // The list is a copy, so listeners may come and go while it is printed. A service nobody
      // listens to gives only the final line with count=0.
      for (const auto& [name, conn] : svc.listener_list()) {
        if (!c.service.empty() && name != c.service) continue;
        emit(line("listener").name("service", name).num("conn", conn));
        ++count;
      }
      emit(line("listeners").num("count", count));
      break;
    }
    case Verb::kUnacked: {
      // Fetched once, so the closing count agrees with the lines printed even when
      // acknowledgements arrive in between.
      const auto pending = svc.unacked();
      for (const auto& i : pending) {
        Line l = line("unacked");
        l.num("conn", i.conn_id).name("service", i.service).num("txn", i.transaction_id);
        l.state(i.state).str("sent", vesk_tools::utc_stamp(i.sent));
        l.json().signed_num("sent_us", vesk_tools::epoch_us(i.sent));
        emit(l);
      }
      // Shares its first word with the lines of single indications; a reader tells it apart by the
      // count member.
      emit(line("unacked").num("count", pending.size()));
      break;
    }
    case Verb::kStats:
      emit(stats_line(svc));
      break;
    case Verb::kEcho:
      emit(line("echo").rest("text", c.text));
      break;
    case Verb::kCrash:
      // finish() is declared noreturn, so control does not fall into the next case.
      finish(kExitOk, "crash", false);
    case Verb::kQuit:
      // main() then skips the remaining script lines, standard input and --stay alike.
      return false;
    case Verb::kHelp:
      // The reference spans many lines, so in JSON it goes out as one escaped string to keep one
      // object a line. In text it is printed as it is, without a time stamp.
      if (g_json) {
        emit(line("help").rest("text", vesk_sim::command_reference()));
      } else {
        emit_text(vesk_sim::command_reference());
      }
      break;
  }
  return true;
}

// A checked script line. The parsed command is kept so that it runs later without a second parse,
// and the text so that it can be printed when its turn comes.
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
  // Keeps the errno of the first step that failed, fopen() or fstat(), and 0 when both worked.
  int err = in == nullptr ? errno : fstat(fileno(in), &st) != 0 ? errno : 0;
  // On Linux, opening a directory for reading succeeds, so it has to be recognised by its type.
  if (err == 0 && S_ISDIR(st.st_mode)) err = EISDIR;
  bool ok = err == 0;
  std::string text;
  // n counts blank and comment lines too, so the reported number is the one an editor shows. The
  // first fault ends the loop, which gives one message per file.
  for (size_t n = 1; ok; ++n) {
    // Cleared so that an old value is not reported as the cause of a read error; if the reader
    // leaves it at 0, EIO stands in.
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
        // The break below leaves only the switch; it is ok being false that ends the loop.
        ok = false;
        break;
      case ParseResult::kCommand:
        // Lines before a fault stay in *out, so a caller has to discard the whole list when false
        // is returned, as main() does by exiting.
        out->push_back(std::move(line));
        break;
    }
  }
  if (in != nullptr) std::fclose(in);
  // A read error leaves ok true and is reported here, from the copy in err that fclose() cannot
  // overwrite.
  if (err != 0) {
    std::fprintf(stderr, "vesk-sim: cannot read %s: %s\n", path.c_str(), std::strerror(err));
    return false;
  }
  return ok;
}

// Drops blanks and the carriage return of a CRLF file. For "  stats \r" b is 2 and the last kept
// position is 6, so 5 characters remain: "stats". The early return covers text of blanks alone,
// where there is no such position.
std::string trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// The runtime directory the service uses, as the framework finds it.
std::string runtime_dir_text() {
  // An empty variable counts as unset. The result is used only in messages; it does not choose the
  // directory.
  const char* dir = std::getenv("ZARN_RUNTIME_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp/zarn-" + std::to_string(geteuid());
}

int usage_error(const std::string& message) {
  return vesk_tools::usage_error("vesk-sim", message, kExitUsage);
}

}  // namespace

int main(int argc, char** argv) {
  const bool output_open = vesk_tools::hold_standard_descriptors();
  uint32_t instance = 1;
  std::vector<std::string> scripts;
  std::vector<std::pair<std::string, uint32_t>> presets;
  bool read_stdin = true;
  bool stay = false;

  // Values from 1000 up cannot collide with the character codes that getopt_long returns for the
  // short options.
  enum { kOptState = 1000, kOptNoStdin, kOptStay };
  const option options[] = {
      {"instance", required_argument, nullptr, 'i'},
      {"script", required_argument, nullptr, 's'},
      {"state", required_argument, nullptr, kOptState},
      {"no-stdin", no_argument, nullptr, kOptNoStdin},
      {"stay", no_argument, nullptr, kOptStay},
      {"json", no_argument, nullptr, 'j'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  // Together with the leading ':' in the option string this keeps getopt_long silent and makes it
  // return ':' for a missing value, so the messages below are the program's own.
  opterr = 0;
  for (;;) {
    const int opt = getopt_long(argc, argv, ":i:s:jhV", options, nullptr);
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
        // The last '=' separates, so a service name may contain one: "a=b=up" presets service a=b
        // to up.
        const size_t eq = arg.rfind('=');
        Command c;
        std::string why;
        // The argument is rebuilt as a state command and parsed. Comparing the name afterwards
        // catches what splitting at blanks would hide: " a=up" parses as service a, which differs
        // from " a", and is refused. The comparison comes last because c is filled only on
        // success.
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
      case 'j':
        g_json = true;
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
    // All files are checked before anything is served, so a mistake in the last one shows before a
    // client has seen the service.
    if (!load_script(path, &script)) return kExitScript;
  }

  // Every thread started from here on inherits the blocked signals; the end thread takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A signalfd delivers only signals that are blocked; otherwise their default action would end
  // the process without finish(). Up to this point SIGINT still has that default effect, which is
  // harmless as nothing is served yet.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  g_instance = instance;
  int failed[2];
  const int signal_fd = signalfd(-1, &set, SFD_CLOEXEC);
  // The end thread polls failed[0] and emit_text() writes to failed[1]. Neither end is closed
  // before the process ends.
  if (signal_fd < 0 || pipe2(failed, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "vesk-sim: cannot start: %s\n", std::strerror(errno));
    return kExitOpen;
  }
  // Has to be in place before the hook is installed, since the first event line may already fail
  // to be written.
  g_output_failed_fd = failed[1];

  // The presets are in place before the socket appears, so that no client, not even one that
  // has been waiting for the instance, sees a state that was not meant.
  std::unique_ptr<NotifierService> svc = NotifierService::create(instance);
  if (svc == nullptr) {
    std::fprintf(stderr, "vesk-sim: cannot start\n");
    return kExitOpen;
  }
  // Applied in the order given, so the last --state for a service wins.
  for (const auto& [name, state] : presets) svc->set_state(name, state);
  // Installed before serving starts, so that the first connection is reported too. Its lines can
  // therefore come out ahead of the ready line.
  svc->set_event_hook([](const Event& e) { emit(describe(e)); });
  const int32_t error = svc->reopen();
  // The end thread is not running yet, so a plain return is enough here and svc is destroyed
  // normally.
  if (error != ZARN_NO_ERR) {
    std::fprintf(stderr, "vesk-sim: cannot serve instance %u in %s: %s (zarn error %d)\n",
                 static_cast<unsigned>(instance), runtime_dir_text().c_str(),
                 zarn_host_error_text(error), static_cast<int>(error));
    return kExitOpen;
  }
  // Set before the end thread starts, so a signal arriving at once still closes the service
  // through finish().
  g_service = svc.get();
  // Detached because nobody could join it: it either ends the process itself or disappears with
  // it.
  std::thread(end_main, signal_fd, failed[0]).detach();
  // An output that was not open at the start is reported the same way as a failed write, which
  // makes the end thread finish with status 5.
  if (!output_open) (void)!write(g_output_failed_fd, "", 1);

  Line ready = line("ready");
  // The instance goes through words() because Line already puts it into the JSON form; num() would
  // add the member twice.
  ready.words("instance=" + std::to_string(instance)).num("pid", static_cast<uint64_t>(getpid()));
  emit(ready.str("dir", runtime_dir_text()));

  bool go_on = true;
  for (const ScriptLine& step : script) {
    // Printed before the command runs, so it comes ahead of the lines that the command causes.
    emit(line("command").rest("text", trimmed(step.text)));
    if (!run(step.command, *svc)) {
      go_on = false;
      break;
    }
  }
  if (go_on && read_stdin) {
    // Typed at a terminal, a bad line is said and skipped; from a pipe or a file it ends the
    // commands with the status of a bad script line.
    const bool interactive = isatty(STDIN_FILENO) == 1;
    std::string text;
    for (size_t n = 1;; ++n) {
      const vesk_tools::LineRead read = vesk_tools::read_bounded_line(stdin, &text);
      if (read == vesk_tools::LineRead::kEnd || read == vesk_tools::LineRead::kError) break;
      if (read == vesk_tools::LineRead::kTooLong) {
        // Drops the rest of the long line, which would otherwise be read as further commands and
        // shift the line numbers.
        vesk_tools::skip_line(stdin);
        const std::string where_n = "stdin:" + std::to_string(n);
        Line l = line("error");
        l.words(where_n).json().str("where", where_n);
        emit(l.rest("message", "the line is longer than " +
                                   std::to_string(vesk_tools::kMaxLineBytes) + " bytes"));
        continue;
      }
      Command c;
      std::string why;
      const ParseResult r = vesk_sim::parse_command(text, &c, &why);
      if (r == ParseResult::kEmpty) continue;
      if (r == ParseResult::kError) {
        const std::string where_n = "stdin:" + std::to_string(n);
        Line l = line("error");
        l.words(where_n).json().str("where", where_n);
        emit(l.rest("message", why));
        if (interactive) continue;
        // Repeated on standard error, where the faults of a script file are reported too, so it is
        // seen even when standard output goes to another program.
        std::fprintf(stderr, "vesk-sim: %s: %s\n", where_n.c_str(), why.c_str());
        finish(kExitScript, "error " + where_n, true);
      }
      emit(line("command").rest("text", trimmed(text)));
      if (!run(c, *svc)) {
        go_on = false;
        break;
      }
    }
  }
  // Reached only when the commands ran out; a quit has cleared go_on. pause() here is the POSIX
  // call, and the loop covers its return after a signal handler has run.
  if (go_on && stay) {
    for (;;) pause();  // until the end thread ends the process
  }
  // Used instead of a return so that the service is closed and the exit line printed. If the end
  // thread got there first, this call waits on the lock and the other status stands.
  finish(kExitOk, "end", true);
}
