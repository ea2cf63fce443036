/* SPDX-License-Identifier: Apache-2.0 */
// Reading a text line of bounded length: input without a newline (a device file, a binary)
// must not grow a line without end.
#ifndef VESK_TOOLS_BOUNDED_LINE_H
#define VESK_TOOLS_BOUNDED_LINE_H

#include <stdio.h>

#include <cstddef>
#include <string>

namespace vesk_tools {

// The longest line a command file or the standard input may hold, without its newline.
constexpr size_t kMaxLineBytes = 4096;

enum class LineRead {
  kLine,     // *out holds the line, without its newline
  kTooLong,  // more than kMaxLineBytes before a newline: *out holds the first kMaxLineBytes
  kEnd,      // the end of the input, nothing read
  kError,    // a read error (errno says which)
};

// Reads one line of at most kMaxLineBytes. A last line without a newline counts as a line.
// After kTooLong the rest of that line has not been read.
inline LineRead read_bounded_line(FILE* in, std::string* out) {
  out->clear();
  for (;;) {
    const int c = getc(in);
    if (c == EOF) {
      if (ferror(in)) return LineRead::kError;
      return out->empty() ? LineRead::kEnd : LineRead::kLine;
    }
    if (c == '\n') return LineRead::kLine;
    if (out->size() == kMaxLineBytes) {
      ungetc(c, in);
      return LineRead::kTooLong;
    }
    out->push_back(static_cast<char>(c));
  }
}

// Reads and drops the rest of a line that was too long, up to its newline or the end.
inline void skip_line(FILE* in) {
  for (int c; (c = getc(in)) != EOF && c != '\n';) {
  }
}

}  // namespace vesk_tools

#endif  // VESK_TOOLS_BOUNDED_LINE_H
