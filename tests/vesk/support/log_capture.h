/* SPDX-License-Identifier: Apache-2.0 */
// Captures the library's log lines through liblog's own logger hook.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct LogLine {
  int prio;
  std::string tag;
  std::string text;
  bool operator==(const LogLine& o) const {
    return prio == o.prio && tag == o.tag && text == o.text;
  }
};

class LogCapture {
 public:
  LogCapture();  // installs the hook and starts empty
  ~LogCapture();
  std::vector<LogLine> lines() const;
  std::vector<std::string> texts() const;  // the texts alone, in order
  void clear();
  // Waits until a line with this text has been written (true), or a generous deadline.
  bool wait_for(const std::string& text, int count = 1) const;
  int count(const std::string& text) const;
};

}  // namespace testing_support
