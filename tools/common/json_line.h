/* SPDX-License-Identifier: Apache-2.0 */
// One JSON object a line, as both tools print them. The members that mean the same thing have
// the same name in both: time and time_us (when it happened), event (what the line is),
// service, instance, client, state and value.
#ifndef VESK_TOOLS_JSON_LINE_H
#define VESK_TOOLS_JSON_LINE_H

#include <chrono>
#include <cstdint>
#include <string>

#include "escape.h"
#include "timestamp.h"
#include "vesk.h"

namespace vesk_tools {

// "UP", "DOWN", "UNINIT", or "OTHER" for any other value, which goes with it as a number.
inline const char* state_word(uint32_t state) {
  switch (state) {
    case SERVREG_STATE_UP:
      return "UP";
    case SERVREG_STATE_DOWN:
      return "DOWN";
    case SERVREG_STATE_UNINIT:
      return "UNINIT";
    default:
      return "OTHER";
  }
}

class JsonLine {
 public:
  // Starts with time (UTC, ISO 8601 with microseconds, as the text lines show it) and time_us
  // (microseconds since the epoch, for arithmetic), then event.
  JsonLine(std::chrono::system_clock::time_point t, const char* event) {
    text_ = "{\"time\":\"" + utc_stamp(t) + "\",\"time_us\":" + std::to_string(epoch_us(t));
    str("event", event);
  }
  JsonLine& str(const char* key, const std::string& value) { return raw(key, json_string(value)); }
  JsonLine& num(const char* key, uint64_t value) { return raw(key, std::to_string(value)); }
  JsonLine& signed_num(const char* key, int64_t value) { return raw(key, std::to_string(value)); }
  JsonLine& flag(const char* key, bool value) { return raw(key, value ? "true" : "false"); }
  // state (its word) and value (its number).
  JsonLine& state(uint32_t state) { return str("state", state_word(state)).num("value", state); }
  // The line, without its newline.
  std::string text() const { return text_ + "}"; }

 private:
  JsonLine& raw(const char* key, const std::string& json) {
    text_ += ",\"";
    text_ += key;
    text_ += "\":";
    text_ += json;
    return *this;
  }
  std::string text_;
};

}  // namespace vesk_tools

#endif  // VESK_TOOLS_JSON_LINE_H
