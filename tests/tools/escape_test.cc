// SPDX-License-Identifier: Apache-2.0
// What the tools print of a name from outside: nothing in it can end a line, split a
// key=value pair or a JSON string, or send a control sequence to a terminal.
#include "escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ToolsEscape, EachFormHasOneRule) {
  struct Case {
    const char* why;
    std::string name;
    const char* text;
    const char* json;
  };
  const Case cases[] = {
      {"a plain name", "audio/pd_1", "audio/pd_1", "\"audio/pd_1\""},
      {"the ends of the printable range and a quote", "!~\"#", "!~\"#", "\"!~\\\"#\""},
      {"a backslash", "a\\b", "a\\\\b", "\"a\\\\b\""},
      {"a terminal escape", "a\x1b[31mb", "a\\x1b[31mb", "\"a\\u001b[31mb\""},
      {"a line break and a tab", "a\nb\tc", "a\\x0ab\\x09c", "\"a\\u000ab\\u0009c\""},
      {"a blank", "a b", "a\\x20b", "\"a b\""},
      {"a NUL and DEL", std::string("a\0\x7f", 3), "a\\x00\\x7f", "\"a\\u0000\x7f\""},
      {"UTF-8 past ASCII", "\xc3\xa9", "\\xc3\\xa9", "\"\xc3\xa9\""},
      {"bytes that are not UTF-8: a stray continuation, a cut sequence, an overlong form, a "
       "surrogate",
       "\x80|\xc3|\xc0\xaf|\xed\xa0\x80", "\\x80|\\xc3|\\xc0\\xaf|\\xed\\xa0\\x80",
       "\"\\ufffd|\\ufffd|\\ufffd\\ufffd|\\ufffd\\ufffd\\ufffd\""},
      {"nothing", "", "", "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(vesk_tools::text_escaped(c.name), c.text);
    EXPECT_EQ(vesk_tools::json_string(c.name), c.json);
  }
}

}  // namespace
