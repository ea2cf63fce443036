// SPDX-License-Identifier: Apache-2.0
#include "commands.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "servreg_notif_v01.h"

namespace vesk_sim {
namespace {

// Turns one line of text into a checked Command. The line is split into words, the first word is
// looked up in a table that gives the verb and the allowed number of arguments, and a switch on
// the verb then checks the arguments and fills the fields that verb uses. The result is built in a
// local and moved to the caller only after everything has passed, so an error leaves the caller's
// Command as it was. The reference text for help is a separate literal, so a change to the table
// has to be made there too.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Splits at blanks, stopping at a word that starts with '#'. *starts gets, for each word, the
// offset in line where it starts, so that echo can keep the text as written.
std::vector<std::string> split(const std::string& line, std::vector<size_t>* starts) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // Trailing blanks can bring i to the end, so the size is tested before line[i] is read. A '#'
    // counts only here, at the start of a word: "echo a#b" keeps a#b, while "echo a #b" ends after
    // a.
    if (i >= line.size() || line[i] == '#') break;
    const size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    words.push_back(line.substr(start, i - start));
    starts->push_back(start);
  }
  return words;
}

// A plain unsigned number, decimal or 0x-hexadecimal, no sign, at most max.
bool parse_number(const std::string& word, uint64_t max, uint64_t* out) {
  // strtoull alone would skip leading blanks and accept a sign, turning "-1" into a huge value;
  // asking for a digit first rules both out.
  if (word.empty() || !std::isdigit(static_cast<unsigned char>(word[0]))) return false;
  // The base is chosen here instead of passing 0 to strtoull, so "010" is ten and not octal eight.
  // A bare "0x" stays decimal and fails below, where parsing stops at the x.
  const bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(word.c_str(), &end, hex ? 16 : 10);
  // errno reports a value beyond 64 bits, *end catches trailing text as in "12ms", and max lets
  // callers narrow the result without losing bits.
  if (errno != 0 || end == nullptr || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// A name that a request can carry as it is: a NUL would cut it short on the wire, and other
// control characters would garble the simulator's own output lines.
bool valid_service(const std::string& name) {
  // size() counts bytes, so a name with multi-byte characters reaches the limit with fewer
  // characters.
  if (name.empty() || name.size() > SERVREG_NOTIF_NAME_LENGTH_V01) return false;
  for (const char c : name) {
    if (std::iscntrl(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// One row per command word. The argument limits do not count the command word itself, and usage is
// the text quoted in error messages.
struct Spec {
  const char* name;
  Verb verb;
  size_t min_args;
  size_t max_args;
  const char* usage;
};

// Two words may share a verb, as quit and exit do. echo has SIZE_MAX as its upper limit, so its
// argument count is never too high.
const Spec kSpecs[] = {
    {"state", Verb::kState, 2, 2, "state SERVICE STATE"},
    {"policy", Verb::kPolicy, 2, 2, "policy SERVICE accept|disabled|invalid"},
    {"report-state", Verb::kReportState, 2, 2, "report-state SERVICE on|off"},
    {"restart-delay", Verb::kRestartDelay, 1, 1, "restart-delay MS"},
    {"pause", Verb::kPause, 1, 1, "pause MS"},
    {"wait-listeners", Verb::kWaitListeners, 2, 3, "wait-listeners SERVICE N [TIMEOUT_MS]"},
    {"wait-acks", Verb::kWaitAcks, 1, 2, "wait-acks N [TIMEOUT_MS]"},
    {"listeners", Verb::kListeners, 0, 1, "listeners [SERVICE]"},
    {"unacked", Verb::kUnacked, 0, 0, "unacked"},
    {"stats", Verb::kStats, 0, 0, "stats"},
    {"echo", Verb::kEcho, 0, SIZE_MAX, "echo TEXT"},
    {"crash", Verb::kCrash, 0, 0, "crash"},
    {"quit", Verb::kQuit, 0, 0, "quit"},
    {"exit", Verb::kQuit, 0, 0, "exit"},
    {"help", Verb::kHelp, 0, 0, "help"},
};

// This is 86,400,000, which also keeps a checked value well inside the signed range of the
// std::chrono::milliseconds it is later turned into.
constexpr uint64_t kMaxMs = 24ull * 3600 * 1000;  // a day: longer is surely a typing error

}  // namespace

bool parse_state(const std::string& word, uint32_t* out) {
  const std::string w = lower(word);
  if (w == "up") {
    *out = kStateUp;
  } else if (w == "down") {
    *out = kStateDown;
  } else if (w == "uninit") {
    *out = kStateUninit;
  } else {
    uint64_t v = 0;
    // The number is read into 64 bits and checked before narrowing, so 0x100000000 is refused
    // instead of becoming 0.
    if (!parse_number(word, UINT32_MAX, &v)) return false;
    *out = static_cast<uint32_t>(v);
  }
  return true;
}

ParseResult parse_command(const std::string& line, Command* out, std::string* error) {
  std::vector<size_t> starts;
  const std::vector<std::string> words = split(line, &starts);
  // A blank or comment-only line leaves both *out and *error untouched.
  if (words.empty()) return ParseResult::kEmpty;

  const Spec* spec = nullptr;
  for (const Spec& s : kSpecs) {
    // The match is exact and case-sensitive, unlike the state, policy and on/off words. The names
    // in the table are distinct, so going on after a match cannot change the result.
    if (words[0] == s.name) spec = &s;
  }
  if (spec == nullptr) {
    *error = "unknown command '" + words[0] + "' (try help)";
    return ParseResult::kError;
  }
  const size_t nargs = words.size() - 1;
  // The switch below indexes words[1] and words[2] without a test of its own, relying on the
  // minimum checked here. Optional arguments are tested through nargs.
  if (nargs < spec->min_args || nargs > spec->max_args) {
    *error = std::string("usage: ") + spec->usage;
    return ParseResult::kError;
  }

  Command c;
  c.verb = spec->verb;
  // Returning the result of fail() sets the message and leaves in one step; it needs spec, so it
  // can only be used once the command word is known.
  auto fail = [&](const std::string& why) {
    *error = why + " (usage: " + spec->usage + ")";
    return ParseResult::kError;
  };
  // Stores the name before checking it, which does no harm because c is discarded on failure.
  auto service_at = [&](size_t i) {
    c.service = words[i];
    return valid_service(c.service);
  };
  constexpr const char* kBadService = "a service name has 1 to 64 printable characters";
  constexpr const char* kBadMs = "milliseconds are a number up to a day";

  switch (c.verb) {
    case Verb::kState:
      if (!service_at(1)) return fail(kBadService);
      if (!parse_state(words[2], &c.state)) {
        return fail("'" + words[2] + "' is not up, down, uninit or a 32-bit number");
      }
      break;
    case Verb::kPolicy: {
      if (!service_at(1)) return fail(kBadService);
      const std::string p = lower(words[2]);
      if (p == "accept") {
        c.policy = RestartPolicy::kAccept;
      } else if (p == "disabled") {
        c.policy = RestartPolicy::kRefuseDisabled;
      } else if (p == "invalid") {
        c.policy = RestartPolicy::kRefuseInvalid;
      } else {
        return fail("'" + words[2] + "' is not a restart policy");
      }
      break;
    }
    case Verb::kReportState: {
      if (!service_at(1)) return fail(kBadService);
      const std::string v = lower(words[2]);
      if (v != "on" && v != "off") return fail("'" + words[2] + "' is neither on nor off");
      c.on = v == "on";
      break;
    }
    case Verb::kRestartDelay:
    case Verb::kPause:
      if (!parse_number(words[1], kMaxMs, &c.number)) return fail(kBadMs);
      break;
    case Verb::kWaitListeners:
      if (!service_at(1)) return fail(kBadService);
      if (!parse_number(words[2], UINT32_MAX, &c.number)) return fail("bad listener count");
      // With no third argument, timeout_ms keeps its default of 10000.
      if (nargs == 3 && !parse_number(words[3], kMaxMs, &c.timeout_ms)) return fail(kBadMs);
      break;
    case Verb::kWaitAcks:
      // The full 64-bit range is allowed because the counters this is compared with are 64-bit
      // too.
      if (!parse_number(words[1], UINT64_MAX, &c.number)) return fail("bad count");
      if (nargs == 2 && !parse_number(words[2], kMaxMs, &c.timeout_ms)) return fail(kBadMs);
      break;
    case Verb::kListeners:
      // An absent name leaves service empty, which run() takes as all services. A typed name
      // cannot be empty, so the two cases stay apart.
      if (nargs == 1 && !service_at(1)) return fail(kBadService);
      break;
    case Verb::kEcho: {
      if (nargs > 0) {
        // The text as written, from its first word to the end of its last.
        const size_t from = starts[1];
        // starts and words run in parallel, so this is the end of the last word before any
        // comment. For "echo  a  b # x" starts is {0, 6, 9}, from is 6 and to is 10, which gives
        // "a  b" with its inner blanks.
        const size_t to = starts.back() + words.back().size();
        c.text = line.substr(from, to - from);
      }
      break;
    }
    // Listing these verbs instead of using a default lets a compiler with switch warnings point
    // out a new verb that has no case here.
    case Verb::kUnacked:
    case Verb::kStats:
    case Verb::kCrash:
    case Verb::kQuit:
    case Verb::kHelp:
      break;
  }
  *out = std::move(c);
  return ParseResult::kCommand;
}

// Returns a literal, valid for the life of the process. The defaults in it are written by hand:
// the 10000 ms repeat kDefaultWaitMs and have to change with it.
const char* command_reference() {
  return "Commands (one a line; blank lines and text after a word starting with # are "
         "ignored):\n"
         "  state SERVICE STATE     store STATE and announce it to every listener of SERVICE\n"
         "                          (an indication with a fresh transaction id each); STATE is\n"
         "                          up, down, uninit or a number (decimal or 0x-hexadecimal)\n"
         "  policy SERVICE POLICY   how a restart request for SERVICE is answered: accept\n"
         "                          (down now, up after the restart delay), disabled (refused,\n"
         "                          error 69) or invalid (refused, error 9); accept by default\n"
         "  report-state SERVICE on|off\n"
         "                          off: register and query answers leave the state out\n"
         "  restart-delay MS        time between the down and the up of an accepted restart\n"
         "                          (500 by default)\n"
         "  pause MS                wait before reading the next command\n"
         "  wait-listeners SERVICE N [TIMEOUT_MS]\n"
         "                          wait until SERVICE has exactly N listeners (10000 ms by\n"
         "                          default); prints whether they came, and ends the\n"
         "                          simulator with status 4 when they did not\n"
         "  wait-acks N [TIMEOUT_MS]\n"
         "                          wait until N state changes sent in all have settled: an\n"
         "                          acknowledgement matched each, or it was coalesced away\n"
         "                          (10000 ms by default); status 4 when they did not\n"
         "  listeners [SERVICE]     list the registered listeners (of SERVICE, or all)\n"
         "  unacked                 list the indications not yet acknowledged\n"
         "  stats                   print the counts of indications sent, acknowledgements\n"
         "                          (matched and stray), indications unacknowledged, changes\n"
         "                          held and coalesced, abandoned ones and listeners\n"
         "  echo TEXT               print TEXT as a timestamped line\n"
         "  crash                   cut every client off at once, as a lost remote processor\n"
         "                          would, and end the process immediately (status 0)\n"
         "  quit, exit              close the service and end (status 0)\n"
         "  help                    print this list\n";
}

}  // namespace vesk_sim
