// SPDX-License-Identifier: Apache-2.0
// The process's property table: a map from key to value behind one mutex, filled once from the
// file that VESK_PROPERTY_FILE names and changed afterwards only by property_set.
#include <cutils/properties.h>
#include <stdio.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <string_view>

#include "vesk_sync.h"

namespace {

using vesk_sync::Mutex;
using vesk_sync::MutexLock;

constexpr std::size_t kKeyMax = 256;
constexpr std::size_t kValueMax = PROPERTY_VALUE_MAX - 1;
constexpr const char kFileVariable[] = "VESK_PROPERTY_FILE";

// Returns 0 when key can be stored, else the negative errno that property_set reports. Keys
// with '=' or a line break could not be written back as a line of a property file.
int check_key(std::string_view key) {
  if (key.empty()) return -EINVAL;
  if (key.size() > kKeyMax) return -ENAMETOOLONG;
  if (key.find_first_of("=\r\n") != std::string_view::npos) return -EINVAL;
  return 0;
}

// Copies at most kValueMax characters of src into dst and terminates it.
int copy_value(const char* src, char* dst) {
  const std::size_t n = strnlen(src, kValueMax);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
  return static_cast<int>(n);
}

std::string_view trim_blanks(std::string_view s) {
  const std::size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

class Table {
 public:
  Table() { seed(std::getenv(kFileVariable)); }

  // Copies the value of key into value_out and returns its length; 0 when the key is unset.
  int get(std::string_view key, char* value_out) {
    MutexLock lock(mu_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return 0;
    return copy_value(it->second.c_str(), value_out);
  }

  // Stores a checked key and value; an empty value removes the key.
  int set(std::string_view key, std::string_view value) {
    MutexLock lock(mu_);
    if (value.empty()) {
      const auto it = entries_.find(key);
      if (it != entries_.end()) entries_.erase(it);
      return 0;
    }
    try {
      const auto it = entries_.find(key);
      if (it != entries_.end()) {
        it->second.assign(value);
      } else {
        entries_.emplace(std::string(key), std::string(value));
      }
    } catch (const std::bad_alloc&) {
      return -ENOMEM;
    }
    return 0;
  }

 private:
  // Reads the lines of a property file. A line that property_set would refuse (no '=', an
  // empty or unusable key, a value that is too long) is skipped; a later line for the same key
  // replaces an earlier one. A missing or unreadable file leaves the table empty.
  void seed(const char* path) {
    if (path == nullptr || path[0] == '\0') return;
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) return;
    char* line = nullptr;
    std::size_t capacity = 0;
    ssize_t len;
    while ((len = getline(&line, &capacity, file)) >= 0) {
      std::string_view text(line, static_cast<std::size_t>(len));
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      const std::string_view content = trim_blanks(text);
      if (content.empty() || content.front() == '#') continue;
      const std::size_t eq = text.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = trim_blanks(text.substr(0, eq));
      const std::string_view value = text.substr(eq + 1);
      if (check_key(key) != 0 || value.size() > kValueMax) continue;
      if (set(key, value) == -ENOMEM) break;
    }
    std::free(line);
    std::fclose(file);
  }

  Mutex mu_;
  std::map<std::string, std::string, std::less<>> entries_ VESK_GUARDED_BY(mu_);
};

// The table is built at the first call from any thread and never destroyed, so that a thread
// still running while the process exits finds it intact.
Table& table() {
  alignas(Table) static unsigned char storage[sizeof(Table)];
  static Table* const instance = new (storage) Table();
  return *instance;
}

int get_property(const char* key, char* value, const char* default_value) noexcept {
  if (value == nullptr) return -1;
  if (key == nullptr) {
    value[0] = '\0';
    return -1;
  }
  const int len = table().get(key, value);
  if (len > 0) return len;
  return copy_value(default_value != nullptr ? default_value : "", value);
}

int set_property(const char* key, const char* value) noexcept {
  if (key == nullptr || value == nullptr) return -EINVAL;
  const int key_status = check_key(std::string_view(key, strnlen(key, kKeyMax + 1)));
  if (key_status != 0) return key_status;
  const std::size_t value_len = strnlen(value, kValueMax + 1);
  if (value_len > kValueMax) return -E2BIG;
  return table().set(key, std::string_view(value, value_len));
}

}  // namespace

// The declarations in the header carry no exception specification, as on the platform; the
// work is done in noexcept functions, so nothing unwinds into a C caller.
extern "C" int property_get(const char* key, char* value, const char* default_value) {
  return get_property(key, value, default_value);
}

extern "C" int property_set(const char* key, const char* value) { return set_property(key, value); }
