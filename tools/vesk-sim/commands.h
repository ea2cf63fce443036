/* SPDX-License-Identifier: Apache-2.0 */
// The simulator's command language: one command a line, words separated by blanks, "#" at the
// start of a word begins a comment that runs to the end of the line.
#ifndef VESK_SIM_COMMANDS_H
#define VESK_SIM_COMMANDS_H

#include <cstdint>
#include <string>

#include "notifier_service.h"

namespace vesk_sim {

enum class Verb {
  kState,          // state SERVICE STATE
  kPolicy,         // policy SERVICE accept|disabled|invalid
  kReportState,    // report-state SERVICE on|off
  kRestartDelay,   // restart-delay MS
  kPause,          // pause MS
  kWaitListeners,  // wait-listeners SERVICE N [TIMEOUT_MS]
  kWaitAcks,       // wait-acks N [TIMEOUT_MS]
  kListeners,      // listeners [SERVICE]
  kUnacked,        // unacked
  kStats,          // stats
  kEcho,           // echo TEXT...
  kCrash,          // crash
  kQuit,           // quit | exit
  kHelp,           // help
};

constexpr uint64_t kDefaultWaitMs = 10000;

struct Command {
  Verb verb = Verb::kHelp;
  std::string service;  // kState, kPolicy, kReportState, kWaitListeners, kListeners (may be empty)
  uint32_t state = 0;   // kState
  RestartPolicy policy = RestartPolicy::kAccept;  // kPolicy
  bool on = true;                                 // kReportState
  uint64_t number = 0;  // milliseconds of kRestartDelay and kPause; the count of the waits
  uint64_t timeout_ms = kDefaultWaitMs;  // the waits
  std::string text;                      // kEcho: the rest of the line, blanks kept as given
};

enum class ParseResult { kCommand, kEmpty, kError };

// Parses one line. kEmpty for a blank or comment-only line; kError with *error set (and *out
// untouched) for anything else that is not a command.
ParseResult parse_command(const std::string& line, Command* out, std::string* error);

// "up", "down", "uninit" (any case) or a number, decimal or 0x-hexadecimal, up to 0xffffffff.
bool parse_state(const std::string& word, uint32_t* out);

// The command reference, as printed by --help and by the help command.
const char* command_reference();

}  // namespace vesk_sim

#endif  // VESK_SIM_COMMANDS_H
