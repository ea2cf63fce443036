// SPDX-License-Identifier: Apache-2.0
// The table's first contents, read from the file that VESK_PROPERTY_FILE names (the test sets
// it to fixture.prop beside this file).
#include <cutils/properties.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Since "unset" is passed as the default, a missing key and a key whose value is empty both read
// as "unset"; the cases below use that for empty, cleared and skipped entries.
std::string get(const char* key) {
  char buf[PROPERTY_VALUE_MAX];
  property_get(key, buf, "unset");
  return buf;
}

TEST(PropertySeed, ReadsEachLineOfThePropertyFile) {
  struct Case {
    const char* why;
    const char* key;
    std::string want;
  };
  // Comment lines are looked up with their '#', the name they would be stored under if they were
  // parsed as entries. The indented one is asked for without its indent, because blanks around a
  // key are dropped.
  const Case cases[] = {
      {"a plain key=value line", "persist.vendor.tarrow_debug", "true"},
      {"blanks around the key are dropped", "spaced.key", "kept as is"},
      {"blanks at the start of the value stay", "lead.blank", "  two blanks before"},
      {"a blank at the end of the value stays", "trailing.blank", "true "},
      {"only the first '=' ends the key", "equals.in.value", "a=b=c"},
      {"'#' inside a value is not a comment", "hash.in.value", "#not a comment"},
      {"an empty value counts as unset", "empty.value", "unset"},
      {"a later empty value clears the key", "cleared", "unset"},
      {"a later line for the same key wins", "repeated", "second"},
      {"a value of 91 characters is kept", "at.limit", std::string(91, 'y')},
      {"a value of 92 characters is skipped, not cut", "too.long", "unset"},
      {"the last line needs no newline", "last.line", "no newline at the end"},
      {"a comment line is no entry", "# commented.out", "unset"},
      {"an indented comment line is no entry", "# indented.out", "unset"},
      {"a line without '=' is no entry", "no equals sign here", "unset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(get(c.key), c.want);
  }
}

// This changes the table of the whole process, so the test above, which expects "second" for the
// same key, has to run first, as it does in gtest's default order.
TEST(PropertySeed, SetReplacesASeededValue) {
  ASSERT_EQ(get("repeated"), "second");
  ASSERT_EQ(property_set("repeated", "third"), 0);
  EXPECT_EQ(get("repeated"), "third");
}

}  // namespace
