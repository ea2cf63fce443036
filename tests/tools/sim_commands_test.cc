// SPDX-License-Identifier: Apache-2.0
// The simulator's command language: what each line becomes, and the lines it must refuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "commands.h"

namespace {

using vesk_sim::Command;
using vesk_sim::ParseResult;
using vesk_sim::RestartPolicy;
using vesk_sim::Verb;

// Tables of input lines are run through parse_command, whose three results are covered in turn: a
// command with its fields filled in, an empty line, and an error with a message. Each row gets a
// fresh Command and error string, so nothing carries over from one line to the next. This name
// serves both sides of the length limit: as it stands it is accepted, and with one more character
// it is refused.
const std::string kLongest(64, 'n');  // the longest name a request can carry

// Each row gives a value for every field checked, including those its verb does not use, so a
// parser that fills a stray field fails too. The values for unused fields are an empty service and
// text, state 0, kAccept, on, number 0 and the default wait.
TEST(SimCommands, ParsesEveryCommand) {
  struct Case {
    const char* line;
    Verb verb;
    std::string service;
    uint32_t state;
    RestartPolicy policy;
    // True unless the line says otherwise; "report-state audio off" is the one row that turns it
    // false.
    bool on;
    // Holds the delay, the pause or the count, depending on the verb. Hexadecimal is taken here as
    // well: "restart-delay 0x10" gives 16.
    uint64_t number;
    uint64_t timeout_ms;
    // What echo prints. Blanks at both ends are dropped and those inside are kept. A # starts a
    // comment only at the beginning of a word, so "echo a#b" keeps it and "echo done # not
    // printed" gives "done".
    std::string text;
  };
  constexpr auto kAccept = RestartPolicy::kAccept;
  constexpr uint64_t kDef = vesk_sim::kDefaultWaitMs;
  // Needs a name of its own because the row stores only the pointer from c_str(), which must stay
  // valid while the loop runs.
  const std::string longest_line = "state " + kLongest + " up";
  // State words and arguments such as ON match in any letter case, and the hex prefix may be 0x or
  // 0X, so 0XfF is 255. The trailing carriage return stands for a line from a file with CRLF
  // endings. Largest values are included: 4294967295 for a state and 86400000 for a pause.
  const Case cases[] = {
      {"state audio up", Verb::kState, "audio", vesk_sim::kStateUp, kAccept, true, 0, kDef, ""},
      {"state audio DOWN", Verb::kState, "audio", vesk_sim::kStateDown, kAccept, true, 0, kDef, ""},
      {"state a/b Uninit", Verb::kState, "a/b", vesk_sim::kStateUninit, kAccept, true, 0, kDef, ""},
      {"state audio 0x12345678", Verb::kState, "audio", 0x12345678, kAccept, true, 0, kDef, ""},
      {"state audio 0XfF", Verb::kState, "audio", 0xff, kAccept, true, 0, kDef, ""},
      {"state audio 4294967295", Verb::kState, "audio", UINT32_MAX, kAccept, true, 0, kDef, ""},
      {"state audio 0", Verb::kState, "audio", 0, kAccept, true, 0, kDef, ""},
      {longest_line.c_str(), Verb::kState, kLongest, vesk_sim::kStateUp, kAccept, true, 0, kDef,
       ""},
      {" \t state  audio   up  # a comment", Verb::kState, "audio", vesk_sim::kStateUp, kAccept,
       true, 0, kDef, ""},
      {"state audio up\r", Verb::kState, "audio", vesk_sim::kStateUp, kAccept, true, 0, kDef, ""},
      {"policy audio accept", Verb::kPolicy, "audio", 0, kAccept, true, 0, kDef, ""},
      {"policy audio Disabled", Verb::kPolicy, "audio", 0, RestartPolicy::kRefuseDisabled, true, 0,
       kDef, ""},
      {"policy audio invalid", Verb::kPolicy, "audio", 0, RestartPolicy::kRefuseInvalid, true, 0,
       kDef, ""},
      {"report-state audio off", Verb::kReportState, "audio", 0, kAccept, false, 0, kDef, ""},
      {"report-state audio ON", Verb::kReportState, "audio", 0, kAccept, true, 0, kDef, ""},
      {"restart-delay 0", Verb::kRestartDelay, "", 0, kAccept, true, 0, kDef, ""},
      {"restart-delay 0x10", Verb::kRestartDelay, "", 0, kAccept, true, 16, kDef, ""},
      {"pause 86400000", Verb::kPause, "", 0, kAccept, true, 86400000, kDef, ""},
      {"wait-listeners audio 2", Verb::kWaitListeners, "audio", 0, kAccept, true, 2, kDef, ""},
      {"wait-listeners audio 0 250", Verb::kWaitListeners, "audio", 0, kAccept, true, 0, 250, ""},
      {"wait-acks 18446744073709551615 1", Verb::kWaitAcks, "", 0, kAccept, true, UINT64_MAX, 1,
       ""},
      {"listeners", Verb::kListeners, "", 0, kAccept, true, 0, kDef, ""},
      {"listeners audio", Verb::kListeners, "audio", 0, kAccept, true, 0, kDef, ""},
      {"unacked", Verb::kUnacked, "", 0, kAccept, true, 0, kDef, ""},
      {"stats", Verb::kStats, "", 0, kAccept, true, 0, kDef, ""},
      {"echo", Verb::kEcho, "", 0, kAccept, true, 0, kDef, ""},
      {"echo  step 1:\tthe  crash  ", Verb::kEcho, "", 0, kAccept, true, 0, kDef,
       "step 1:\tthe  crash"},
      {"echo done # not printed", Verb::kEcho, "", 0, kAccept, true, 0, kDef, "done"},
      {"echo a#b", Verb::kEcho, "", 0, kAccept, true, 0, kDef, "a#b"},
      {"crash", Verb::kCrash, "", 0, kAccept, true, 0, kDef, ""},
      {"quit", Verb::kQuit, "", 0, kAccept, true, 0, kDef, ""},
      {"exit", Verb::kQuit, "", 0, kAccept, true, 0, kDef, ""},
      {"help", Verb::kHelp, "", 0, kAccept, true, 0, kDef, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Command out;
    std::string error;
    // The fields mean nothing unless a command was parsed, so a failure here ends the test, with
    // the parser's own message shown.
    ASSERT_EQ(vesk_sim::parse_command(c.line, &out, &error), ParseResult::kCommand) << error;
    EXPECT_EQ(out.verb, c.verb);
    EXPECT_EQ(out.service, c.service);
    EXPECT_EQ(out.state, c.state);
    EXPECT_EQ(out.policy, c.policy);
    EXPECT_EQ(out.on, c.on);
    EXPECT_EQ(out.number, c.number);
    EXPECT_EQ(out.timeout_ms, c.timeout_ms);
    EXPECT_EQ(out.text, c.text);
  }
}

TEST(SimCommands, BlankAndCommentLinesAreEmpty) {
  // A carriage return counts as blank, and the last line shows that a valid command behind a # is
  // not parsed.
  for (const char* line : {"", "   ", "\t\r", "# a comment", "  #state audio up"}) {
    SCOPED_TRACE(line);
    Command out;
    std::string error;
    EXPECT_EQ(vesk_sim::parse_command(line, &out, &error), ParseResult::kEmpty);
    // An empty line is not an error, so no text may be left for a caller to print.
    EXPECT_TRUE(error.empty());
  }
}

TEST(SimCommands, RefusesBadLinesAndLeavesTheCommandAlone) {
  struct Case {
    const char* why;
    // A std::string, not a const char*, because two rows contain a NUL. They pass their length
    // explicitly, 16 and 12, since the constructor would otherwise stop at the NUL and the line
    // would look valid.
    std::string line;
    const char* message;  // a part of the error text
  };
  // The numeric rows use the first value past each limit: 0x100000000 and 4294967296 for 32 bits,
  // 18446744073709551616 for 64 bits, and 86400001 for a day in milliseconds. Numbers must also be
  // whole words, so "12abc", "1s" and a bare "0x" are refused.
  const Case cases[] = {
      {"unknown command", "bogus 1", "unknown command 'bogus'"},
      {"commands are lower case", "STATE audio up", "unknown command"},
      {"a state without its value", "state audio", "usage: state SERVICE STATE"},
      {"a comment cuts the arguments short", "state audio # up", "usage: state"},
      {"one word too many", "state audio up now", "usage: state"},
      {"a state word that is none", "state audio sideways", "'sideways' is not up"},
      {"a state past 32 bits", "state audio 0x100000000", "32-bit"},
      {"a signed state", "state audio -1", "32-bit"},
      {"a state with trailing garbage", "state audio 12abc", "32-bit"},
      {"a bare hex prefix", "state audio 0x", "32-bit"},
      {"a state with a NUL inside", std::string("state audio up\0x", 16), "32-bit"},
      {"a service name longer than a request carries", "state " + kLongest + "x up", "1 to 64"},
      {"a service name with a NUL inside", std::string("state a\0b up", 12), "1 to 64"},
      {"a service name with a control character", "state a\x1b[0m up", "1 to 64"},
      {"an unknown restart policy", "policy audio maybe", "not a restart policy"},
      {"report-state wants on or off", "report-state audio yes", "neither on nor off"},
      {"a delay over a day", "restart-delay 86400001", "up to a day"},
      {"a negative pause", "pause -5", "up to a day"},
      {"a pause in seconds", "pause 1s", "up to a day"},
      {"a listener count that is no number", "wait-listeners audio many", "bad listener count"},
      {"a listener count past 32 bits", "wait-listeners audio 4294967296", "bad listener count"},
      {"a wait longer than a day", "wait-listeners audio 1 86400001", "up to a day"},
      {"wait-acks without a count", "wait-acks", "usage: wait-acks"},
      {"an acknowledgement count past 64 bits", "wait-acks 18446744073709551616", "bad count"},
      {"wait-acks with too many words", "wait-acks 1 2 3", "usage: wait-acks"},
      {"listeners of a name too long", "listeners " + kLongest + "x", "1 to 64"},
      {"words after a command that takes none", "unacked now", "usage: unacked"},
      {"quit with an argument", "quit 0", "usage: quit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Command out;
    // Marker values that no row would produce, set beforehand so that any write by the parser
    // becomes visible.
    out.verb = Verb::kPause;
    out.service = "untouched";
    out.number = 42;
    std::string error;
    ASSERT_EQ(vesk_sim::parse_command(c.line, &out, &error), ParseResult::kError);
    // Only a part of the text is compared, so the rest of the message can be reworded without
    // touching the table.
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // This matters most where the fault comes late in the line: in "wait-listeners audio 1
    // 86400001" the service and count are good, yet neither may reach the caller's command.
    EXPECT_EQ(out.verb, Verb::kPause);
    EXPECT_EQ(out.service, "untouched");
    EXPECT_EQ(out.number, 42u);
  }
}

}  // namespace
