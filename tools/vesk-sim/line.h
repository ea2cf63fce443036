/* SPDX-License-Identifier: Apache-2.0 */
// One output line of the simulator, built once for both of its forms: text
// ("TIME WHAT key=value ...") and a JSON object whose members carry the same facts under the
// same names (json_line.h). A name that came from outside is escaped by the rule of each form.
#ifndef VESK_SIM_LINE_H
#define VESK_SIM_LINE_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "escape.h"
#include "json_line.h"
#include "notifier_service.h"
#include "timestamp.h"

namespace vesk_sim {

class Line {
 public:
  Line(std::chrono::system_clock::time_point t, const char* what, uint32_t instance)
      : text_(vesk_tools::utc_stamp(t) + " " + what), json_(t, what) {
    json_.num("instance", instance);
  }

  // key=N in both forms.
  Line& num(const char* key, uint64_t v) {
    text_ += std::string(" ") + key + "=" + std::to_string(v);
    json_.num(key, v);
    return *this;
  }
  Line& signed_num(const char* key, int64_t v) {
    text_ += std::string(" ") + key + "=" + std::to_string(v);
    json_.signed_num(key, v);
    return *this;
  }
  // key=0xNN in text, a number in JSON.
  Line& hex(const char* key, uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%02x", static_cast<unsigned>(v));
    text_ += std::string(" ") + key + "=" + buf;
    json_.num(key, v);
    return *this;
  }
  // A name from outside: key=NAME escaped for text, a JSON string.
  Line& name(const char* key, const std::string& s) {
    text_ += std::string(" ") + key + "=" + vesk_tools::text_escaped(s);
    json_.str(key, s);
    return *this;
  }
  // A string the simulator itself made, or the user's own input: as it is in text.
  Line& str(const char* key, const std::string& s) {
    text_ += std::string(" ") + key + "=" + s;
    json_.str(key, s);
    return *this;
  }
  // prefix + "state=UP(0x1fffffff)" (a known state's name and number, else the number) in
  // text; prefix + "state" with its word and prefix + "value" with its number in JSON.
  Line& state(uint32_t v, const std::string& prefix = "") {
    const std::string shown = state_name(v);
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%08x", static_cast<unsigned>(v));
    text_ += " " + prefix + "state=" + (shown == hex ? shown : shown + "(" + hex + ")");
    json_.str((prefix + "state").c_str(), vesk_tools::state_word(v));
    json_.num((prefix + "value").c_str(), v);
    return *this;
  }
  // Words for the text form alone ("answered", "matched"); the JSON form says the same with
  // members of its own, through json().
  Line& words(const std::string& w) {
    text_ += " " + w;
    return *this;
  }
  // The rest of the line as free text in the text form, and the member key in JSON.
  Line& rest(const char* key, const std::string& s) {
    if (!s.empty()) text_ += " " + s;
    json_.str(key, s);
    return *this;
  }
  vesk_tools::JsonLine& json() { return json_; }

  std::string text(bool json) const { return json ? json_.text() : text_; }

 private:
  std::string text_;
  vesk_tools::JsonLine json_;
};

}  // namespace vesk_sim

#endif  // VESK_SIM_LINE_H
