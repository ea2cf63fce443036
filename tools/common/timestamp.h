/* SPDX-License-Identifier: Apache-2.0 */
// Timestamps as the tools print them.
#ifndef VESK_TOOLS_TIMESTAMP_H
#define VESK_TOOLS_TIMESTAMP_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace vesk_tools {

// Microseconds since the epoch.
inline int64_t epoch_us(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// UTC with microseconds, e.g. 2026-12-22T17:45:01.123456Z.
inline std::string utc_stamp(std::chrono::system_clock::time_point t) {
  const int64_t us = epoch_us(t);
  const time_t secs = static_cast<time_t>(us / 1000000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &tm);
  char buf[48];
  std::snprintf(buf, sizeof(buf), "%s.%06dZ", date, static_cast<int>(us % 1000000));
  return buf;
}

}  // namespace vesk_tools

#endif  // VESK_TOOLS_TIMESTAMP_H
